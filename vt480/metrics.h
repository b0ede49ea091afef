// SPDX-License-Identifier: MIT
#pragma once

#include "link.h"
#include "poller.h"
#include "record.h"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QString>
#include <QVector>

#include <map>
#include <mutex>
#include <vector>

// The state of the meters on one line as Prometheus metrics, fed by the polling's events on
// the polling thread; the HTTP server's threads collect a consistent snapshot at each scrape.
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
    // Upper bounds of the exchange duration buckets, in seconds: an answered read takes about
    // 20 ms at 9600 baud and 150 ms at 1200; one that times out, 200 ms and its wire time more.
    static const std::vector<double> &durationBuckets();

    MeterMetrics(const QString &port, const QVector<int> &ids);

    // The polling's events that feed these metrics (the object must outlive the polling).
    PollEvents events();

    void passSucceeded(const Record &record);
    void passFailed(int unitId);
    // The port failed: every meter is unreachable until the next exchange. The passes it
    // prevents come as passFailed().
    void portLost();
    // One request and its outcome; a port error is no exchange with the meter (portLost()
    // reports it).
    void exchanged(const Exchange &exchange);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    struct Meter
    {
        bool up = false;
        bool answered = false; // a serial number is known
        Record last;           // the last good pass
        // Unix time of the last good pass; until the first, when polling began, so that a
        // meter that never answers ages as one that stopped does (and alerts on its age).
        double lastSuccess = 0;
        double passes = 0;
        double failedPasses = 0;
        double timeouts = 0;
        std::vector<std::uint64_t> buckets; // per bucket, not cumulative; the last is +Inf
        std::uint64_t exchanges = 0;
        double durationSum = 0;
    };

    static prometheus::ClientMetric histogram(const Meter &meter);

    const std::string m_port;
    const QVector<int> m_ids;
    mutable std::mutex m_mutex;
    std::map<int, Meter> m_meters; // by unit id
    bool m_portUp = false; // an exchange went through since the port last failed
};

} // namespace vt480
