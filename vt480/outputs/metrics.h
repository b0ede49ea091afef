// SPDX-License-Identifier: MIT
#pragma once

// vt480/outputs: what the polling's results become for the world outside: record formats,
// Prometheus metrics, MQTT with Home Assistant's discovery, and the status board's JSON. Each
// reads the line state; none feeds it.
#include "linestate.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

// The state of the meters on one line as Prometheus metrics: each scrape renders a snapshot
// of the line state.
//
// Every series of a meter is keyed by `port` and `id` alone, so that a meter's first answer
// starts no new series; its serial number is in vt480_meter_info. A meter whose last pass
// failed shows `up` 0 and no reading: a value that was not read in this pass is not presented
// as a current one. Prometheus then marks those series stale at once and keeps their history
// (last_over_time() finds the last values); the time of the last good pass stays exposed.
namespace vt480 {

class MeterMetrics : public prometheus::Collectable
{
public:
    // `line` outlives this object.
    explicit MeterMetrics(const LineState &line);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    const LineState &m_line;
};

// What Collect() serves, from one snapshot of the line.
std::vector<prometheus::MetricFamily> lineMetrics(const LineSnapshot &line);

} // namespace vt480
