// SPDX-License-Identifier: MIT
#include "snifffeed.h"

#include "matcher.h"
#include "pcapwriter.h"
#include "rtuframes.h"
#include "sniffevidence.h"
#include "sniffformat.h"
#include "sniffstats.h"

#include <vector>

namespace snifffeed {

namespace {

using namespace vt480::sniff;

struct Checked
{
    Matcher matcher{200000};
    SniffStats stats;
    SniffEvidence evidence{1, 200};
    qint64 lastStart = -1;
    std::size_t frameBytes = 0;
    bool cut = false;

    std::string take(const std::vector<RawFrame> &frames)
    {
        for (const RawFrame &f : frames) {
            if (f.bytes.isEmpty() || f.bytes.size() > FrameSplitter::maxFrameBytes)
                return "a frame of " + std::to_string(f.bytes.size()) + " bytes";
            if (f.startUs < lastStart || f.endUs < f.startUs)
                return "frame times go back";
            lastStart = f.startUs;
            frameBytes += std::size_t(f.bytes.size());
            cut = cut || f.overlong;
            for (const Observation &o : matcher.take(f)) {
                if (std::string problem = check(o); !problem.empty())
                    return problem;
            }
            if (pcap::record(f.bytes, Direction::Unknown, f.startUs).size() != 44 + f.bytes.size())
                return "a capture record of the wrong size";
        }
        return {};
    }

    std::string check(const Observation &o)
    {
        stats.add(o);
        evidence.add(o);
        if (evidence.records().size() > SniffEvidence::kept)
            return "more records than the doctor keeps";
        if (textLine(o).isEmpty() || jsonLine(o).isEmpty())
            return "an empty line";
        if (o.direction == Direction::Reply && o.failure == Failure::None &&
            (o.turnaroundUs < 0 || o.count < 0))
            return "a reply paired with no request";
        if (o.values.size() > 20)
            return "more values than the meter has registers";
        return {};
    }
};

} // namespace

std::string feed(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return {};
    static const int bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    FrameSplitter splitter(bauds[data[0] % 8]);
    Checked checked;
    qint64 now = 1;
    std::size_t fed = 0;
    for (std::size_t at = 1; at + 3 <= size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 3);
        now += (data[at + 1] << 8 | data[at + 2]) + 1;
        at += 3;
        std::string problem = checked.take(splitter.idle(now));
        if (problem.empty())
            problem = checked.take(splitter.feed(data + at, length, now));
        if (!problem.empty())
            return problem;
        fed += length;
        at += length;
    }
    if (std::string problem = checked.take(splitter.finish()); !problem.empty())
        return problem;
    for (const Observation &o : checked.matcher.finish()) {
        if (std::string problem = checked.check(o); !problem.empty())
            return problem;
    }
    if (checked.frameBytes != fed && !checked.cut)
        return std::to_string(fed) + " bytes read, " + std::to_string(checked.frameBytes) +
               " in frames";
    (void)checked.stats.text(); // made for its own checks (sizes, percentiles); not compared
    (void)checked.stats.json();
    for (const vt480::Finding &f : checked.evidence.findings()) {
        if (f.rule.isEmpty() || f.text.isEmpty() || f.advice.isEmpty())
            return "a finding without its rule, text or advice";
    }
    return {};
}

} // namespace snifffeed
