// SPDX-License-Identifier: MIT
// bench_flap: meters on a noisy line stay up. Three simulated meters (ids 1, 2, 7) on one line
// paced at 9600 baud, each garbling 0.3 % of the bytes it sends, polled by vt480's poller with
// serve's defaults (a pause of 0.5 s, one retry, offline after three failed passes) into the
// line state, whose metrics are scraped once a second as Prometheus would. Run by hand; prints
// each figure beside its goal. Exit status 0 unless a goal was missed or polling failed.
//
//   offline marks   meters marked offline (their silence said), and scrapes that showed
//                   vt480_up 0 for a meter: goal 0, as every meter answers
//   wrong values    records and scraped readings that differ from the meter's own (read
//                   before the noise began): goal 0
//   retries         vt480_retries_total against the retries the exchanges show (every failed
//                   exchange that did not fail its pass): goal equal, and more than 0
//
// usage: bench_flap [minutes [seed]]   (10 minutes and seed 1 by default)

#include "benchstats.h"
#include "linestate.h"
#include "meter.h"
#include "metrics.h"
#include "poller.h"
#include "stopflag.h"

#include <prometheus/metric_family.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr double noiseShare = 0.003;
const QVector<int> ids{1, 2, 7};

// What the polling reported of one meter.
struct Counts
{
    int records = 0;
    int wrongRecords = 0;
    int failedPasses = 0;
    int longestFailedRun = 0;
    int failedRun = 0;
    int exchanges = 0;
    int failedExchanges = 0; // no answer, a CRC error, an invalid reply
    int retries = 0;
    int savedPasses = 0; // a retry was needed and the pass read the meter all the same
    bool retriedInPass = false;
    int offlineMarks = 0;
};

// The events, counted per meter; records compared with the meter's own.
class Tally
{
public:
    explicit Tally(std::map<int, vt480::Record> meant) : m_meant(std::move(meant)) {}

    vt480::PollEvents events()
    {
        vt480::PollEvents e;
        e.record = [this](const vt480::Record &r) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Counts &c = m_counts[r.unitId];
            ++c.records;
            const vt480::Record &m = m_meant.at(r.unitId);
            if (r.serial != m.serial || r.values != m.values)
                ++c.wrongRecords;
            c.savedPasses += c.retriedInPass ? 1 : 0;
            c.retriedInPass = false;
            c.failedRun = 0;
        };
        e.passFailed = [this](const QDateTime &, int id, const vt480::Failure &) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Counts &c = m_counts[id];
            ++c.failedPasses;
            c.retriedInPass = false;
            c.longestFailedRun = std::max(c.longestFailedRun, ++c.failedRun);
        };
        e.exchange = [this](const vt480::Exchange &x) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Counts &c = m_counts[x.unitId];
            ++c.exchanges;
            if (!x.portFailed && exchangeoutcome::leavesLineDirty(x.outcome))
                ++c.failedExchanges;
        };
        e.retry = [this](const vt480::Exchange &x) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Counts &c = m_counts[x.unitId];
            ++c.retries;
            c.retriedInPass = true;
        };
        e.meterSilent = [this](const vt480::MeterSilent &x) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[x.unitId].offlineMarks;
        };
        return e;
    }

    std::map<int, Counts> counts() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    const std::map<int, vt480::Record> m_meant;
    mutable std::mutex m_mutex;
    std::map<int, Counts> m_counts;
};

// One scrape's samples: family name and id to value.
using Samples = std::map<std::pair<std::string, std::string>, double>;

Samples scrape(const vt480::MeterMetrics &metrics)
{
    Samples s;
    for (const prometheus::MetricFamily &f : metrics.Collect()) {
        for (const prometheus::ClientMetric &m : f.metric) {
            std::string id;
            for (const auto &label : m.label) {
                if (label.name == "id")
                    id = label.value;
            }
            if (f.type == prometheus::MetricType::Counter)
                s[{f.name, id}] = m.counter.value;
            else if (f.type == prometheus::MetricType::Gauge)
                s[{f.name, id}] = m.gauge.value;
        }
    }
    return s;
}

bool isReading(const std::string &name)
{
    for (const vt480::Quantity &q : vt480::quantities) {
        if (name == q.metric)
            return true;
    }
    return false;
}

// Polls `ids` on `device` until every meter has answered once; their records.
std::map<int, vt480::Record> firstRecords(const QString &device)
{
    std::map<int, vt480::Record> first;
    vt480::PollSettings settings;
    settings.port = device;
    settings.ids = ids;
    settings.intervalMs = 0;
    settings.passes = 1;
    vt480::PollEvents e;
    e.record = [&first](const vt480::Record &r) { first[r.unitId] = r; };
    const vt480::StopFlag stop;
    if (const vt480::Failure f = vt480::poll(settings, e, stop))
        std::fprintf(stderr, "bench_flap: %s\n", qPrintable(f.what));
    return first;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const quint32 seed = argc > 2 ? quint32(std::strtoul(argv[2], nullptr, 10)) : 1;
    if (minutes < 1) {
        std::fprintf(stderr, "usage: bench_flap [minutes>=1 [seed]]\n");
        return 2;
    }
    const auto sim = startMeter(quietMeter(ids, 9600, true));
    if (!sim)
        return 1;
    // The meters' own values, before any noise.
    const std::map<int, vt480::Record> meant = firstRecords(sim->devicePath());
    if (meant.size() != size_t(ids.size())) {
        std::fprintf(stderr, "bench_flap: not every meter answered without noise\n");
        return 1;
    }
    for (int id : ids) {
        SimMeter::Faults noise;
        noise.noiseShare = noiseShare;
        noise.noiseSeed = seed + quint32(id);
        sim->setFaults(noise, id);
    }

    vt480::PollSettings settings; // serve's defaults
    settings.port = sim->devicePath();
    settings.ids = ids;
    vt480::LineState line(settings.port, ids);
    const vt480::MeterMetrics metrics(line);
    Tally tally(meant);
    vt480::StopFlag stop;
    vt480::Failure failure;
    std::thread poller([&] {
        failure = vt480::poll(settings, vt480::combine({line.events(), tally.events()}), stop);
    });

    // What the metrics show for the meters' own records, on a line state of their own: every
    // reading scraped must be that.
    vt480::LineState clean(settings.port, ids);
    for (const auto &entry : meant)
        clean.passSucceeded(entry.second);
    const Samples reference = scrape(vt480::MeterMetrics(clean));
    // The scrapes, once a second. A meter counts as up once it has answered under the noise.
    int scrapes = 0, downScrapes = 0, wrongReadings = 0, readingsSeen = 0;
    std::map<std::string, bool> answered;
    QElapsedTimer clock;
    clock.start();
    const qint64 endMs = qint64(minutes) * 60 * 1000;
    while (!stop.waitFor(1000) && clock.elapsed() < endMs) {
        const Samples s = scrape(metrics);
        ++scrapes;
        for (const auto &[key, value] : s) {
            const auto &[name, id] = key;
            if (name == "vt480_up") {
                if (value == 1)
                    answered[id] = true;
                else if (answered[id])
                    ++downScrapes;
            } else if (isReading(name)) {
                ++readingsSeen;
                const auto want = reference.find(key);
                if (want == reference.end() || want->second != value)
                    ++wrongReadings;
            }
        }
    }
    stop.request();
    poller.join();
    if (failure) {
        std::fprintf(stderr, "polling failed: %s\n", qPrintable(failure.what));
        return 1;
    }
    const Samples last = scrape(metrics);
    const std::map<int, Counts> counts = tally.counts();

    std::printf("bench_flap: ids 1, 2, 7 on one line paced at 9600 baud, %.1f %% of the reply "
                "bytes garbled (seed %u), %d min, serve's defaults (--interval 0.5 --retries 1 "
                "--offline-after 3)\n",
                noiseShare * 100, seed, minutes);
    int marks = 0, wrongRecords = 0, retriesSeen = 0, retriesMetric = 0;
    bool retriesMatch = true;
    for (int id : ids) {
        const Counts c = counts.count(id) ? counts.at(id) : Counts{};
        const auto metric = last.find({"vt480_retries_total", std::to_string(id)});
        const int inMetric = metric == last.end() ? -1 : int(metric->second);
        // Every failed exchange was tried again, or it failed its pass.
        const int shown = c.failedExchanges - c.failedPasses;
        std::printf("  id %d: %d records, %d failed passes (longest run %d), %d exchanges of "
                    "which %d failed, %d retries (%d passes saved by one), "
                    "vt480_retries_total %d, %d offline marks\n",
                    id, c.records, c.failedPasses, c.longestFailedRun, c.exchanges,
                    c.failedExchanges, c.retries, c.savedPasses, inMetric, c.offlineMarks);
        marks += c.offlineMarks;
        wrongRecords += c.wrongRecords;
        retriesSeen += shown;
        retriesMetric += inMetric;
        retriesMatch = retriesMatch && inMetric == shown && inMetric == c.retries;
    }
    std::printf("  %d replies garbled by the noise; %d scrapes, %d readings scraped\n",
                int(sim->corruptedReplies().size()), scrapes, readingsSeen);
    std::printf("offline marks of meters that answer: %d (goal 0) %s\n", marks,
                verdict(marks == 0));
    std::printf("scrapes that showed vt480_up 0 for a meter that had answered: %d (goal 0) %s\n",
                downScrapes, verdict(downScrapes == 0));
    std::printf("wrong values: %d in the records, %d on /metrics (goal 0) %s\n", wrongRecords,
                wrongReadings, verdict(wrongRecords == 0 && wrongReadings == 0 && readingsSeen > 0));
    std::printf("retries in vt480_retries_total: %d of %d that the exchanges show (goal: every "
                "one, and some) %s\n",
                retriesMetric, retriesSeen, verdict(retriesMatch && retriesSeen > 0));
    return missedGoals() == 0 ? 0 : 1;
}
