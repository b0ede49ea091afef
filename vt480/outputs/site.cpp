// SPDX-License-Identifier: MIT
#include "site.h"

#include "metrics.h"

#include <prometheus/metric_type.h>

#include <map>

namespace vt480 {

void Site::setLines(std::vector<SiteLine> lines)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.swap(lines);
}

std::vector<SiteLine> Site::lines() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void Site::mqttPublishing(const QString &broker)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_mqtt.broker = broker;
}

void Site::mqttConnected(bool connected)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_mqtt.connected = connected;
}

MqttStatus Site::mqtt() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_mqtt;
}

namespace {

// The families of all lines, each once, in the order they first come.
class Merged
{
public:
    void add(std::vector<prometheus::MetricFamily> families, const std::string &portLabel = {})
    {
        for (prometheus::MetricFamily &f : families) {
            if (!portLabel.empty()) {
                for (prometheus::ClientMetric &m : f.metric)
                    m.label.push_back({"port", portLabel});
            }
            const auto [it, added] = m_index.emplace(f.name, m_families.size());
            if (added) {
                m_families.push_back(std::move(f));
                continue;
            }
            auto &into = m_families[it->second].metric;
            into.insert(into.end(), std::make_move_iterator(f.metric.begin()),
                        std::make_move_iterator(f.metric.end()));
        }
    }
    std::vector<prometheus::MetricFamily> take() && { return std::move(m_families); }

private:
    std::vector<prometheus::MetricFamily> m_families;
    std::map<std::string, size_t> m_index;
};

} // namespace

std::vector<prometheus::MetricFamily> SiteMetrics::Collect() const
{
    Merged merged;
    const std::vector<SiteLine> lines = m_site.lines();
    // Which line a port is, by the name the site file gave it: a dashboard joins on `port`
    // to show "board A" where the series have a by-id path.
    prometheus::MetricFamily info{"vt480_line_info",
                                  "The line at this port, by its name in the site file (its "
                                  "port when it has none); always 1.",
                                  prometheus::MetricType::Gauge,
                                  {}};
    for (const SiteLine &line : lines) {
        prometheus::ClientMetric metric;
        metric.label = {{"name", line.name.toStdString()}, {"port", line.state->port().toStdString()}};
        metric.gauge.value = 1;
        info.metric.push_back(std::move(metric));
    }
    if (!info.metric.empty())
        merged.add({std::move(info)});
    for (const SiteLine &line : lines)
        merged.add(MeterMetrics(*line.state).Collect());
    for (const SiteLine &line : lines) {
        if (line.gateway)
            merged.add(line.gateway->Collect(),
                       m_gatewayPorts ? line.state->port().toStdString() : std::string());
    }
    return std::move(merged).take();
}

} // namespace vt480
