// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "formats.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <limits>
#include <utility>

namespace vt480 {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Keeps counters and the last good reading of each meter, and turns them into Prometheus families
// at a scrape. The polling's callbacks update m_meters under m_mutex, and Collect() holds the same
// lock while it reads, so one scrape sees one state. The constructor creates the entries;
// callbacks for an id without one are dropped, so the map does not grow later. Families supplies
// the empty families, to which add() and histogram() contribute the series.
MetricFamily family(const char *name, const char *help, MetricType type)
{
    return MetricFamily{name, help, type, {}};
}

// Keeps the milliseconds as a fraction: 1500 ms becomes 1.5 s.
double unixSeconds(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

// A reading in the metric's unit: the decimal the meter meant, or for the energies its exact
// product with 3.6e6.
double metricValue(const Quantity &q, float reading)
{
    return q.toBase == 1 ? formats::decimalValue(reading) : double(reading) * q.toBase;
}

} // namespace

const std::vector<double> &MeterMetrics::durationBuckets()
{
    // Must stay in ascending order: exchanged() stops at the first bound that is not below the
    // duration, and histogram() adds the counts up in this order.
    static const std::vector<double> bounds{0.01, 0.02,  0.025, 0.03, 0.04, 0.05, 0.075,
                                            0.1,  0.15, 0.2,   0.25, 0.3,  0.5,  1.0};
    return bounds;
}

MeterMetrics::MeterMetrics(const QString &port, const QVector<int> &ids)
    : m_port(port.toStdString()), m_ids(ids)
{
    const double start = unixSeconds(QDateTime::currentDateTimeUtc());
    for (int id : ids) {
        // One slot more than there are bounds, for +Inf: 14 bounds give 15 slots.
        m_meters[id].buckets.assign(durationBuckets().size() + 1, 0);
        m_meters[id].lastSuccess = start;
    }
}

PollEvents MeterMetrics::events()
{
    PollEvents e;
    e.record = [this](const Record &r) { passSucceeded(r); };
    e.exchange = [this](const Exchange &x) { exchanged(x); };
    e.passFailed = [this](const QDateTime &, int id, const Failure &) { passFailed(id); };
    e.portLost = [this](const QDateTime &, const QString &) { portLost(); };
    return e;
}

void MeterMetrics::passSucceeded(const Record &record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_meters.find(record.unitId);
    if (it == m_meters.end())
        return;
    Meter &m = it->second;
    m.up = true;
    // Not taken back by a later failure, so the info series stays, with the last serial number
    // read.
    m.answered = true;
    m.last = record;
    m.lastSuccess = unixSeconds(record.time);
    ++m.passes;
}

void MeterMetrics::passFailed(int unitId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_meters.find(unitId);
    if (it == m_meters.end())
        return;
    // The last record is kept, but Collect() serves no reading from it while `up` is false.
    it->second.up = false;
    ++it->second.passes;
    ++it->second.failedPasses;
}

void MeterMetrics::portLost()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_portUp = false;
    for (auto &entry : m_meters)
        entry.second.up = false;
}

void MeterMetrics::exchanged(const Exchange &exchange)
{
    // Leaves m_portUp as portLost() set it.
    if (exchange.outcome == Exchange::Outcome::PortError)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the lookup and for a timeout too: the request went out through the port,
    // whichever id it was for.
    m_portUp = true;
    const auto it = m_meters.find(exchange.unitId);
    if (it == m_meters.end())
        return;
    Meter &m = it->second;
    const auto &bounds = durationBuckets();
    size_t bucket = 0;
    // Bounds are inclusive: 0.02 s stops at index 1, 0.022 s goes on to index 2 (up to 0.025), and
    // 3 s passes all 14 bounds and lands in the +Inf slot.
    while (bucket < bounds.size() && exchange.seconds > bounds[bucket])
        ++bucket;
    ++m.buckets[bucket];
    ++m.exchanges;
    m.durationSum += exchange.seconds;
    if (exchange.outcome == Exchange::Outcome::Timeout)
        ++m.timeouts;
}

namespace {

// The families of one scrape, in the order they are served; each meter adds its series.
struct Families
{
    std::vector<MetricFamily> readings; // in the order of `quantities`
    MetricFamily info = family("vt480_meter_info",
                               "The meter at this port and id, by its serial number; 1 once it "
                               "has answered.",
                               MetricType::Gauge);
    MetricFamily up = family("vt480_up", "1 when the last pass read the meter, 0 when it failed.",
                             MetricType::Gauge);
    MetricFamily lastSuccess =
        family("vt480_last_success_timestamp_seconds",
               "Unix time at which the last good pass over the meter began; before its first, "
               "when polling began.",
               MetricType::Gauge);
    MetricFamily passes =
        family("vt480_passes_total", "Passes over the meter, good or failed.", MetricType::Counter);
    MetricFamily failed = family("vt480_failed_passes_total",
                                 "Passes over the meter that failed: no answer, an exception, "
                                 "an invalid reply or a failed port.",
                                 MetricType::Counter);
    MetricFamily timeouts = family("vt480_timeouts_total",
                                   "Requests to the meter that got no answer in time.",
                                   MetricType::Counter);
    MetricFamily durations = family("vt480_exchange_duration_seconds",
                                    "Time from sending a request to the meter to its outcome.",
                                    MetricType::Histogram);
    MetricFamily portUp =
        family("vt480_port_up", "1 while the serial port is open, 0 while it has failed.",
               MetricType::Gauge);

    Families()
    {
        // Filled in the order of `quantities`, because Collect() pairs a reading with its family
        // by index alone.
        readings.reserve(quantities.size());
        for (const Quantity &q : quantities)
            readings.push_back(
                family(q.metric, q.help, q.counter ? MetricType::Counter : MetricType::Gauge));
    }

    // Moves the families out, so it can be called only on an object that is given up, as in
    // std::move(f).all().
    std::vector<MetricFamily> all() &&
    {
        std::vector<MetricFamily> out = std::move(readings);
        // Pointers, because a braced list of the families themselves would copy them.
        for (MetricFamily *f :
             {&info, &up, &lastSuccess, &passes, &failed, &timeouts, &durations, &portUp})
            out.push_back(std::move(*f));
        return out;
    }
};

void add(MetricFamily &f, const std::vector<ClientMetric::Label> &labels, double value)
{
    ClientMetric metric;
    metric.label = labels;
    // Sets both fields, since the family's type decides which one is served; the caller need not
    // tell them apart.
    metric.gauge.value = value;
    metric.counter.value = value;
    f.metric.push_back(std::move(metric));
}

} // namespace

ClientMetric MeterMetrics::histogram(const Meter &m)
{
    const auto &bounds = durationBuckets();
    ClientMetric h;
    // Prometheus expects each bucket to include the ones below it: slots of 2, 3 and 0 are served
    // as 2, 5 and 5.
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        cumulative += m.buckets[i];
        h.histogram.bucket.push_back({cumulative, bounds[i]});
    }
    // The total equals the sum of all slots, the +Inf one included, because exchanged() raises one
    // slot and `exchanges` together under the lock.
    h.histogram.bucket.push_back({m.exchanges, std::numeric_limits<double>::infinity()});
    h.histogram.sample_count = m.exchanges;
    h.histogram.sample_sum = m.durationSum;
    return h;
}

std::vector<MetricFamily> MeterMetrics::Collect() const
{
    // Needs no shared state, so it is built before the lock is taken and does not hold up the
    // polling.
    Families f;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int id : m_ids) {
        // at() finds an entry for each id, as the constructor made them from the same list.
        const Meter &m = m_meters.at(id);
        const std::vector<ClientMetric::Label> labels{{"id", std::to_string(id)},
                                                      {"port", m_port}};
        // Until the first good pass `last` holds no serial number that was read.
        if (m.answered) {
            auto withSerial = labels;
            withSerial.push_back({"serial", std::to_string(m.last.serial)});
            add(f.info, withSerial, 1);
        }
        add(f.lastSuccess, labels, m.lastSuccess);
        add(f.up, labels, m.up ? 1 : 0);
        add(f.passes, labels, m.passes);
        add(f.failed, labels, m.failedPasses);
        add(f.timeouts, labels, m.timeouts);
        if (m.up) {
            for (size_t i = 0; i < quantities.size(); ++i)
                add(f.readings[i], labels, metricValue(quantities[i], m.last.values[i]));
        }
        // histogram() leaves the labels empty; they are set on the stored copy.
        f.durations.metric.push_back(histogram(m));
        f.durations.metric.back().label = labels;
    }
    add(f.portUp, {{"port", m_port}}, m_portUp ? 1 : 0);
    return std::move(f).all();
}

} // namespace vt480
