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

MetricFamily family(const char *name, const char *help, MetricType type)
{
    return MetricFamily{name, help, type, {}};
}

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

MeterMetrics::MeterMetrics(const LineState &line) : m_line(line) {}

namespace {

// The families of one scrape, in the order they are served; each meter adds its series.
struct Families
{
    std::vector<MetricFamily> readings; // in the order of `quantities`
    MetricFamily info = family("vt480_meter_info",
                               "The meter at this port and id, by its serial number; 1 once it "
                               "has answered.",
                               MetricType::Gauge);
    MetricFamily up = family("vt480_up",
                             "1 while the meter answers, 0 once it is marked offline (failed "
                             "passes in a row, --offline-after) or the port has failed.",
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
    MetricFamily retries = family("vt480_retries_total",
                                  "Failed exchanges with the meter (no answer, a CRC error, an "
                                  "invalid reply) tried again within their pass.",
                                  MetricType::Counter);
    MetricFamily durations = family("vt480_exchange_duration_seconds",
                                    "Time from sending a request to the meter to its outcome.",
                                    MetricType::Histogram);
    MetricFamily portUp =
        family("vt480_port_up", "1 while the serial port is open, 0 while it has failed.",
               MetricType::Gauge);

    Families()
    {
        readings.reserve(quantities.size());
        for (const Quantity &q : quantities)
            readings.push_back(
                family(q.metric, q.help, q.counter ? MetricType::Counter : MetricType::Gauge));
    }

    std::vector<MetricFamily> all() &&
    {
        std::vector<MetricFamily> out = std::move(readings);
        for (MetricFamily *f :
             {&info, &up, &lastSuccess, &passes, &failed, &timeouts, &retries, &durations, &portUp})
            out.push_back(std::move(*f));
        return out;
    }
};

void add(MetricFamily &f, const std::vector<ClientMetric::Label> &labels, double value)
{
    ClientMetric metric;
    metric.label = labels;
    metric.gauge.value = value;
    metric.counter.value = value;
    f.metric.push_back(std::move(metric));
}

} // namespace

namespace {

ClientMetric histogram(const ExchangeTimes &times)
{
    const auto &bounds = ExchangeTimes::bounds();
    ClientMetric h;
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        cumulative += times.buckets[i];
        h.histogram.bucket.push_back({cumulative, bounds[i]});
    }
    h.histogram.bucket.push_back({times.count, std::numeric_limits<double>::infinity()});
    h.histogram.sample_count = times.count;
    h.histogram.sample_sum = times.sumSeconds;
    return h;
}

} // namespace

std::vector<MetricFamily> MeterMetrics::Collect() const
{
    const LineSnapshot line = m_line.snapshot();
    const std::string port = line.port.toStdString();
    // A meter that never answered ages from the polling's start, as one that stopped does, so
    // that an alert on the age of the last success catches both.
    const double pollingSince = unixSeconds(line.pollingSince);
    Families f;
    for (const MeterState &m : line.meters) {
        const std::vector<ClientMetric::Label> labels{{"id", std::to_string(m.unitId)},
                                                      {"port", port}};
        if (m.newest) {
            auto withSerial = labels;
            withSerial.push_back({"serial", std::to_string(m.newest->serial)});
            add(f.info, withSerial, 1);
        }
        add(f.lastSuccess, labels, m.newest ? unixSeconds(m.newest->time) : pollingSince);
        add(f.up, labels, m.up ? 1 : 0);
        add(f.passes, labels, double(m.passes));
        add(f.failed, labels, double(m.failedPasses));
        add(f.timeouts, labels, double(m.timeouts));
        add(f.retries, labels, double(m.retries));
        if (m.up && m.newest) {
            for (size_t i = 0; i < quantities.size(); ++i)
                add(f.readings[i], labels, metricValue(quantities[i], m.newest->values[i]));
        }
        f.durations.metric.push_back(histogram(m.exchanges));
        f.durations.metric.back().label = labels;
    }
    add(f.portUp, {{"port", port}}, line.portStatus.up ? 1 : 0);
    return std::move(f).all();
}

} // namespace vt480
