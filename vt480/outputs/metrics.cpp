// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "formats.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <limits>
#include <set>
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
    MetricFamily outcomes = family("vt480_exchanges_total",
                                   "Exchanges with the meter (the polling's and the gateway's), "
                                   "by how they ended: answered, no_answer, cut_short, crc_error, "
                                   "other_unit, wrong_shape, exception, echo, garbage, late.",
                                   MetricType::Counter);
    MetricFamily turnarounds = family("vt480_turnaround_seconds",
                                      "Time from the end of a request on the wire to the first "
                                      "byte of the meter's reply; exchanges that got no byte are "
                                      "not counted.",
                                      MetricType::Histogram);
    MetricFamily problem = family("vt480_meter_problem_info",
                                  "1 while something is wrong with the meter, with what: \"port "
                                  "down\", \"silent\" or its last failure's cause. No series "
                                  "while it answers.",
                                  MetricType::Gauge);
    MetricFamily portUp =
        family("vt480_port_up", "1 while the serial port is open, 0 while it has failed.",
               MetricType::Gauge);
    MetricFamily portDown = family("vt480_port_down_info",
                                   "1 while the serial port has failed, with the cause the "
                                   "system gave. No series while it is up.",
                                   MetricType::Gauge);
    MetricFamily portErrors = family("vt480_port_errors_total",
                                     "The serial driver's own error counters since the port was "
                                     "opened, by kind (framing, parity, overrun, break); only "
                                     "where the driver keeps them.",
                                     MetricType::Counter);
    MetricFamily findings = family("vt480_line_finding_info",
                                   "1 for each finding the line doctor names on the line now, "
                                   "by its rule; none on a healthy line.",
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
             {&info, &up, &lastSuccess, &passes, &failed, &timeouts, &retries, &durations,
              &outcomes, &turnarounds, &problem, &portUp, &portDown, &portErrors, &findings})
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

// ExchangeTimes or TurnaroundTimes: buckets that are not cumulative, the last above every bound.
template <typename Times>
ClientMetric histogram(const Times &times, const std::vector<ClientMetric::Label> &labels)
{
    const auto &bounds = Times::bounds();
    ClientMetric h;
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        cumulative += times.buckets[i];
        h.histogram.bucket.push_back({cumulative, bounds[i]});
    }
    h.histogram.bucket.push_back({times.count, std::numeric_limits<double>::infinity()});
    h.histogram.sample_count = times.count;
    h.histogram.sample_sum = times.sumSeconds;
    h.label = labels;
    return h;
}

// The meter's series of the line doctor: every outcome from the start (0 until it happens),
// so that a rate over any of them needs no series to appear first.
void addDiagnosis(Families &f, const MeterState &m, const std::vector<ClientMetric::Label> &labels)
{
    for (int i = 0; i < outcomeCount; ++i) {
        const std::vector<ClientMetric::Label> withOutcome{
            labels[0], {"outcome", outcomeLabel(outcomeAt(i))}, labels[1]};
        add(f.outcomes, withOutcome, double(m.outcomes[size_t(i)]));
    }
    f.turnarounds.metric.push_back(histogram(m.turnarounds, labels));
    if (!m.problem.isEmpty())
        add(f.problem, {labels[0], labels[1], {"problem", m.problem.toStdString()}}, 1);
}

// The port's state, its counters where the driver keeps them, and the line's findings.
void addLine(Families &f, const LineSnapshot &line, const std::string &port)
{
    const PortStatus &status = line.portStatus;
    add(f.portUp, {{"port", port}}, status.up ? 1 : 0);
    if (!status.up && !status.cause.isEmpty())
        add(f.portDown, {{"cause", status.cause.toStdString()}, {"port", port}}, 1);
    const PortErrors &e = line.portErrors;
    if (e.kept) {
        const std::pair<const char *, std::uint64_t> kinds[] = {{"break", e.breaks},
                                                                {"framing", e.framing},
                                                                {"overrun", e.overrun},
                                                                {"parity", e.parity}};
        for (const auto &[kind, count] : kinds)
            add(f.portErrors, {{"kind", kind}, {"port", port}}, double(count));
    }
    // One series a rule: a rule that names several meters is one finding.
    std::set<QString> rules;
    for (const Finding &finding : line.findings)
        rules.insert(finding.rule);
    for (const QString &rule : rules)
        add(f.findings, {{"port", port}, {"rule", rule.toStdString()}}, 1);
}

} // namespace

std::vector<MetricFamily> MeterMetrics::Collect() const
{
    return lineMetrics(m_line.snapshot());
}

std::vector<MetricFamily> lineMetrics(const LineSnapshot &line)
{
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
        f.durations.metric.push_back(histogram(m.exchanges, labels));
        addDiagnosis(f, m, labels);
    }
    addLine(f, line, port);
    return std::move(f).all();
}

} // namespace vt480
