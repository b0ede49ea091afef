// SPDX-License-Identifier: MIT
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace vt480 {

// The series that every exporter serves about itself, under the names, types and units that
// the dashboards and alerts written for exporters expect: the process's processor time,
// memory, start and descriptors (from /proc/self, read at each scrape), and the build's
// versions in vt480_build_info.
class ProcessMetrics : public prometheus::Collectable
{
public:
    // `build`: vt480_build_info's labels, such as buildLabels() and the web server's.
    explicit ProcessMetrics(std::vector<prometheus::ClientMetric::Label> build);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    const std::vector<prometheus::ClientMetric::Label> m_build;
};

// The versions this program runs with that the outputs know of: vt480's own, Qt's, libmodbus's
// and libmosquitto's, as the libraries loaded say (a library upgraded under a running serve
// shows at its restart).
std::vector<prometheus::ClientMetric::Label> buildLabels();

// What /proc/self/stat says, for the figures above; exposed for the tests that check it
// against the kernel's other words.
struct ProcessStat
{
    double cpuSeconds = 0;     // user and system time
    double startSeconds = 0;   // since the boot
    double virtualBytes = 0;
    double residentBytes = 0;
};
// The fields of one line of /proc/PID/stat after its command name (which may hold spaces
// and parentheses); false when the line is not of that form.
bool parseProcessStat(const char *line, long ticksPerSecond, long pageBytes, ProcessStat &out);

} // namespace vt480
