// SPDX-License-Identifier: MIT
#pragma once

// vt480/line: one line and what happens on it: the line owner that gives out turns of the
// connection, the poller and its typed events, and the line state that those events feed
// once for every output to read.
#include "diagnosis.h"
#include "link.h"
#include "record.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace vt480 {

// A meter is marked offline: it failed PollSettings::offlineAfter passes in a row since it
// last answered (or since the start). Said at the pass that makes the mark, before its
// passFailed.
struct MeterSilent
{
    QDateTime time; // the first of those failed passes
    int unitId = 0;
    Failure cause; // the failed pass: no answer, an exception, an invalid reply
};

// A silent meter answers again.
struct MeterBack
{
    QDateTime time;
    int unitId = 0;
    QDateTime silentSince; // its first failed pass
    qint64 silentMs = 0;
};

// The port failed (a dongle pulled out), or did not open at the start of a polling that
// waits for it.
struct PortLost
{
    QDateTime time;
    QString port;
    Failure cause;   // what failed, with its cause and the system's error number
    int retryMs = 0; // how often it is tried again
};

// The port works again.
struct PortBack
{
    QDateTime time;
    QString port;
    QDateTime downSince;
    qint64 downMs = 0;
};

// What the polling reports, as it happens. Each is called on the polling thread; any may be
// left empty.
struct PollEvents
{
    // A good pass over a meter.
    std::function<void(const Record &)> record;
    // A failed pass over a meter: it did not answer properly (polling goes on with the next
    // one), or the port was down. `failure` names the meter or the port and what failed.
    std::function<void(const QDateTime &, int unitId, const Failure &failure)> passFailed;
    // Once each, until the state changes back.
    std::function<void(const MeterSilent &)> meterSilent;
    std::function<void(const MeterBack &)> meterBack;
    // Each request to a meter and its outcome.
    ExchangeObserver exchange;
    // A failed exchange (given) that is tried again at once, within the same pass.
    ExchangeObserver retry;
    // Once each, until the state changes back. Every pass a lost port prevents is a failed
    // pass of each meter it did not reach.
    std::function<void(const PortLost &)> portLost;
    std::function<void(const PortBack &)> portBack;
    // The end of each pass over the line that the port did not cut short, with the UART's
    // error counters read then (PortErrors::kept false where the port has none).
    std::function<void(const PortErrors &)> passEnded;
};

// One set of events that passes each to every consumer, in the order given: the polling has
// several users (the line state, messages, a record writer), each a small unit fed by the
// events.
PollEvents combine(std::vector<PollEvents> consumers);

} // namespace vt480
