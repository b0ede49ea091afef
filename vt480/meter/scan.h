// SPDX-License-Identifier: MIT
#pragma once

#include "frametrace.h"
#include "link.h"
#include "rtuconnection.h"

#include <QString>
#include <QVector>

#include <array>
#include <functional>

namespace vt480 {

class StopFlag;

// The baud rates a scan tries when told none: the meter's own default first, then the rest
// from fast to slow.
inline constexpr std::array<int, 5> defaultScanBauds{9600, 19200, 4800, 2400, 1200};

struct ScanSettings
{
    QString port;
    QVector<int> bauds{defaultScanBauds.begin(), defaultScanBauds.end()}; // in the order tried
    QVector<int> ids;   // in the order tried at each baud rate
    bool all = false;   // every baud rate, not only up to the first one a meter answers at
    LineTiming timing;
    Rs485Wiring wiring;
    FrameTrace trace;
};

struct ScanHit
{
    int baud = 0; // 0 over a network
    int unitId = 0;
    qint32 serial = 0;
};

struct ScanProgress
{
    int done = 0; // attempts made
    int total = 0;
    int baud = 0; // of the attempt about to be made; 0 over a network
    int unitId = 0;
    bool finished = false; // the last call, once the scan has ended
    qint64 elapsedMs = 0;
    qint64 leftMs = 0; // at most: every attempt still to come costs one time-out
};

// The most a scan can take: each attempt that gets no answer costs the response time-out
// plus, on a serial line, the request's wire time at its baud rate.
qint64 scanBudgetUs(const ScanSettings &settings);

// The baud rates a scan of `settings` tries: none but a stand-in 0 over a network, where the
// gateway sets the rate, so that only the ids are tried.
QVector<int> scanBauds(const ScanSettings &settings);

// Reads the serial number at each baud rate and id. Meters on one line share a baud rate: once
// one answers, the rest of that rate's ids are tried, for the other meters on the line, and
// the scan ends there (with `all`, it tries every rate). `progress` is called before each
// attempt and once at the end. A failure is a port that cannot be opened or that fails during
// the scan.
Failure scan(const ScanSettings &settings, const std::function<void(const ScanHit &)> &found,
             const std::function<void(const ScanProgress &)> &progress, const StopFlag &stop);

} // namespace vt480
