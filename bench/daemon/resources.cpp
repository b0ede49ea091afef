// SPDX-License-Identifier: MIT
#include "resources.h"

#include "benchstats.h"
#include "procstats.h"

#include <algorithm>
#include <cstdio>

namespace soak {

bool ResourceLog::sample(qint64 pid, Ms at, bool quiet)
{
    const Sample s{at, procstats::residentKb(pid), procstats::threadCount(pid),
                   procstats::openFdsOf(pid), quiet};
    if (s.rssKb < 0 || s.threads < 0 || s.fds < 0)
        return false;
    m_samples.push_back(s);
    return true;
}

std::vector<ResourceLog::Baseline> ResourceLog::baselines(Ms from) const
{
    std::vector<Baseline> out;
    std::vector<Sample> stretch;
    const auto close = [&] {
        if (int(stretch.size()) >= minSamples) {
            Baseline b{stretch.front().at, stretch.front().rssKb, stretch.front().threads,
                       stretch.front().fds};
            for (const Sample &s : stretch) {
                b.rssKb = std::min(b.rssKb, s.rssKb);
                b.threads = std::min(b.threads, s.threads);
                b.fds = std::min(b.fds, s.fds);
            }
            out.push_back(b);
        }
        stretch.clear();
    };
    for (const Sample &s : m_samples) {
        if (s.at < from)
            continue;
        if (s.quiet)
            stretch.push_back(s);
        else
            close();
    }
    close();
    return out;
}

void ResourceLog::printSamples() const
{
    if (m_samples.empty())
        return;
    const Sample &first = m_samples.front();
    const Sample &mid = m_samples[m_samples.size() / 2];
    const Sample &last = m_samples.back();
    std::printf("  samples (every second, %zu): first %ld kB / %d threads / %d descriptors, mid "
                "%ld / %d / %d, last %ld / %d / %d\n",
                m_samples.size(), first.rssKb, first.threads, first.fds, mid.rssKb, mid.threads,
                mid.fds, last.rssKb, last.threads, last.fds);
}

void ResourceLog::report(Ms secondHalf) const
{
    std::printf("serve's resources (the baseline of a quiet stretch: its least sample; a stretch: "
                "%d s or more with no fault, from 10 s after the last one's recovery):\n",
                minSamples);
    printSamples();
    const std::vector<Baseline> b = baselines(secondHalf);
    if (b.size() < 2) {
        std::printf("  second half: %zu quiet stretch(es), too few to judge growth   goal 2 or "
                    "more: %s\n",
                    b.size(), verdict(false));
        return;
    }
    const auto range = [&b](auto field) {
        const auto [lo, hi] = std::minmax_element(
            b.begin(), b.end(), [&](const Baseline &x, const Baseline &y) { return field(x) < field(y); });
        return std::make_pair(field(*lo), field(*hi));
    };
    const auto rss = range([](const Baseline &x) { return x.rssKb; });
    const auto threads = range([](const Baseline &x) { return x.threads; });
    const auto fds = range([](const Baseline &x) { return x.fds; });
    long rssGrowth = 0;
    for (const Baseline &x : b)
        rssGrowth = std::max(rssGrowth, x.rssKb - b.front().rssKb);
    std::printf("  second half, %zu quiet stretches; VmRSS baselines in kB (from):", b.size());
    for (const Baseline &x : b)
        std::printf(" %ld (%s)", x.rssKb, qPrintable(clockText(x.from)));
    std::printf("\n");
    std::printf("    VmRSS baselines %ld .. %ld kB (first %ld, last %ld): growth %ld kB   goal <= "
                "%ld kB: %s\n",
                rss.first, rss.second, b.front().rssKb, b.back().rssKb, rssGrowth, rssGoalKb,
                verdict(rssGrowth <= rssGoalKb));
    std::printf("    threads baselines %d .. %d   goal flat: %s\n", threads.first, threads.second,
                verdict(threads.first == threads.second));
    std::printf("    open descriptors baselines %d .. %d   goal flat: %s\n", fds.first, fds.second,
                verdict(fds.first == fds.second));
}

} // namespace soak
