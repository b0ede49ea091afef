// SPDX-License-Identifier: MIT
#pragma once

// What `vt480 doctor` prints: per meter its exchanges by outcome and its turnaround
// percentiles, then the line's findings with their evidence and advice. Pure: built from plain
// values (a session's exchanges, or a serve's JSON faces), printed as text or JSON.
#include "diagnosis.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace vt480 {

// Turnarounds in microseconds, by nearest rank; none without a sample.
struct Percentiles
{
    qint64 p50 = 0;
    qint64 p90 = 0;
    qint64 p99 = 0;
    qint64 max = 0;
};
std::optional<Percentiles> percentiles(std::vector<qint64> samples);

struct MeterReport
{
    int unitId = 0;
    OutcomeCounts outcomes{};
    std::optional<Percentiles> turnaround;
    std::vector<qint64> turnaroundUs; // the samples of those percentiles, for --tune
    std::uint64_t exchanges() const;
};

struct DoctorReport
{
    QString line;      // "/dev/ttyUSB0 at 9600 baud", or the serve's address and its port
    QString portName;  // the port alone: "/dev/ttyUSB0", "rtu+tcp://gw:4001"
    double seconds = 0; // how long the exchanges were taken over
    // From a running serve: its counts since it started, the turnarounds of its ring.
    bool fromServe = false;
    PortStatus port;
    std::vector<MeterReport> meters; // in the polling's order
    std::vector<Finding> findings;
};

// The reports of each line of a serve's /exchanges.json; none, with `error` set, for a text
// that is not that JSON. Counts, ids and sizes are taken as far as they are sane: a meter id
// outside 1..247 or more lines, meters or findings than a site has are refused.
std::vector<DoctorReport> reportsFromServe(const QByteArray &json, const QString &source,
                                           QString &error);

QByteArray reportText(const DoctorReport &report);
QByteArray reportJson(const DoctorReport &report);

} // namespace vt480
