// SPDX-License-Identifier: MIT
#pragma once

#include "linestate.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace vt480 {

// One line of a site, as the outputs read it. The state is shared: an output that is reading
// a line keeps its state alive while the line is stopped and taken out.
struct SiteLine
{
    QString name; // as shown: the file's name for the line, or its port
    std::shared_ptr<const LineState> state;
    std::shared_ptr<prometheus::Collectable> gateway; // the gateway's metrics; null: none
};

// The one MQTT connection of a site, for the status page.
struct MqttStatus
{
    QString broker; // as --mqtt gave it; empty: no MQTT
    bool connected = false;
};

// The lines that one serve runs, in order, and what they share: lines come and go while the
// outputs read them, from any thread.
class Site
{
public:
    void setLines(std::vector<SiteLine> lines);
    std::vector<SiteLine> lines() const;

    void mqttPublishing(const QString &broker);
    void mqttConnected(bool connected);
    MqttStatus mqtt() const;

private:
    // Lock order: after MqttPublisher's and the web server's metrics lock; held only inside
    // these functions, which lock nothing else, so a LineState's is never taken under it.
    mutable std::mutex m_mutex;
    std::vector<SiteLine> m_lines;
    MqttStatus m_mqtt;
};

// Every line's metrics in one scrape: each family once, with the series of every line (the
// meters' are told apart by their port label already). With `gatewayPorts`, each gateway
// series gets its line's port as a label, as the gateways of several lines need.
class SiteMetrics : public prometheus::Collectable
{
public:
    // `site` outlives this object.
    SiteMetrics(const Site &site, bool gatewayPorts) : m_site(site), m_gatewayPorts(gatewayPorts) {}

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    const Site &m_site;
    const bool m_gatewayPorts;
};

} // namespace vt480
