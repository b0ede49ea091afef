// SPDX-License-Identifier: MIT
#pragma once

#include "frametrace.h"
#include "record.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <functional>

namespace vt480 {

class StopFlag;

struct PollSettings
{
    QString port;
    int baud = 9600;
    QVector<int> ids{1}; // meters on the line, polled in this order in each pass
    int intervalMs = 500; // pause between passes
    int passes = 0;       // 0: until stopped
    int retryMs = 2000;   // while the port is gone, try to open it again this often
    // A port that does not open at the start is waited for as one lost later, instead of
    // ending the polling with a failure.
    bool waitForPort = false;
    FrameTrace trace;
};

// What the polling reports, as it happens. Each is called on the polling thread; any may be
// left empty.
struct PollEvents
{
    // A good pass over a meter.
    std::function<void(const Record &)> record;
    // A meter that did not answer properly; polling goes on with the next one. `what` names
    // the meter and what failed.
    std::function<void(const QDateTime &, int unitId, const QString &what)> readFailed;
    // Each request to a meter and its outcome.
    ExchangeObserver exchange;
    // The port failed (a dongle pulled out), or did not open at the start with waitForPort:
    // once, until it works again. `unitId` is the meter whose pass it cut short, 0 for none;
    // `message` says what failed and how often it is tried again.
    std::function<void(const QDateTime &, int unitId, const QString &message)> portLost;
    // The port works again, once.
    std::function<void(const QDateTime &, const QString &message)> portBack;
};

// Polls the meters pass after pass: one record per meter per pass, a pause between passes.
// The port is kept open; when it fails it is closed and opened again every retryMs until it
// works. Ends after `passes` passes, or after the exchange under way when `stop` is
// requested. Returns a failure only when the port cannot be opened at the start and
// waitForPort is not set.
Failure poll(const PollSettings &settings, const PollEvents &events, const StopFlag &stop);

} // namespace vt480
