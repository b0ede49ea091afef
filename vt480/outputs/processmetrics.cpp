// SPDX-License-Identifier: MIT
#include "processmetrics.h"

#include <QtGlobal>

#include <modbus/modbus.h>
#include <mosquitto.h>

#include <prometheus/metric_type.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vt480 {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily one(const char *name, const char *help, MetricType type, double value,
                 std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    metric.counter.value = value;
    return MetricFamily{name, help, type, {std::move(metric)}};
}

// A small file of the kernel's, whole; empty when it cannot be read.
std::string readProc(const char *path)
{
    std::string text;
    std::FILE *file = std::fopen(path, "re");
    if (!file)
        return text;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() < 1u << 20)
        text.append(chunk, got);
    std::fclose(file); // read only: nothing to lose on close
    return text;
}

// The boot's Unix time, from /proc/stat's "btime" line; 0 when missing.
double bootTime()
{
    const std::string text = readProc("/proc/stat");
    const std::size_t at = text.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + 7, nullptr);
}

// The descriptors this process holds; -1 when they cannot be listed.
double openDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir); // read only
    return count - 1; // the listing's own descriptor is not the process's
}

double maxDescriptors()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    return limit.rlim_cur == RLIM_INFINITY ? -1 : double(limit.rlim_cur);
}

std::string versionText(int major, int minor, int micro)
{
    return std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(micro);
}

} // namespace

bool parseProcessStat(const char *line, long ticksPerSecond, long pageBytes, ProcessStat &out)
{
    // The command name is between the first '(' and the last ')'; it may hold either.
    const char *end = std::strrchr(line, ')');
    if (!end || ticksPerSecond <= 0 || pageBytes <= 0)
        return false;
    // Fields from the third (the state) on; the ones wanted are the 14th, 15th, 22nd, 23rd
    // and 24th of proc(5).
    constexpr int first = 3;
    constexpr int last = 24;
    double field[last + 1] = {};
    const char *at = end + 1;
    for (int n = first; n <= last; ++n) {
        while (*at == ' ')
            ++at;
        if (*at == '\0' || *at == '\n')
            return false;
        char *next = nullptr;
        field[n] = n == first ? 0 : std::strtod(at, &next);
        if (n != first && next == at)
            return false;
        at = n == first ? at + 1 : next;
    }
    const auto ticks = double(ticksPerSecond);
    out.cpuSeconds = (field[14] + field[15]) / ticks;
    out.startSeconds = field[22] / ticks;
    out.virtualBytes = field[23];
    out.residentBytes = field[24] * double(pageBytes);
    return true;
}

ProcessMetrics::ProcessMetrics(std::vector<ClientMetric::Label> build) : m_build(std::move(build))
{
}

std::vector<MetricFamily> ProcessMetrics::Collect() const
{
    std::vector<MetricFamily> out;
    out.push_back(one("vt480_build_info",
                      "The version of vt480 and of the libraries it runs with; always 1.",
                      MetricType::Gauge, 1, m_build));
    ProcessStat stat;
    if (parseProcessStat(readProc("/proc/self/stat").c_str(), sysconf(_SC_CLK_TCK),
                         sysconf(_SC_PAGESIZE), stat)) {
        out.push_back(one("process_cpu_seconds_total", "Processor time spent, user and system, in seconds.",
                          MetricType::Counter, stat.cpuSeconds));
        out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.",
                          MetricType::Gauge, stat.residentBytes));
        out.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          MetricType::Gauge, stat.virtualBytes));
        if (const double boot = bootTime(); boot > 0)
            out.push_back(one("process_start_time_seconds",
                              "Unix time at which the process started, in seconds.",
                              MetricType::Gauge, boot + stat.startSeconds));
    }
    if (const double open = openDescriptors(); open >= 0)
        out.push_back(one("process_open_fds", "Open file descriptors.", MetricType::Gauge, open));
    if (const double max = maxDescriptors(); max >= 0)
        out.push_back(one("process_max_fds", "The most file descriptors the process may open.",
                          MetricType::Gauge, max));
    return out;
}

std::vector<ClientMetric::Label> buildLabels()
{
    int major = 0;
    int minor = 0;
    int micro = 0;
    mosquitto_lib_version(&major, &minor, &micro);
    return {{"version", VT480_VERSION},
            {"qt", qVersion()},
            {"libmodbus", versionText(int(libmodbus_version_major), int(libmodbus_version_minor),
                                      int(libmodbus_version_micro))},
            {"libmosquitto", versionText(major, minor, micro)}};
}

} // namespace vt480
