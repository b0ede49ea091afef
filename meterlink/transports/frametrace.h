// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>

// What a connection reports to its frame trace: each frame sent, each frame received (CRC
// included, as on the wire), and the outcome of each exchange.
struct FrameEvent
{
    enum class Kind { Sent, Received, Outcome };
    Kind kind = Kind::Sent;
    QDateTime when; // UTC
    QByteArray frame; // Sent and Received
    QString outcome;  // Outcome: "reply", "time-out", "CRC error", "exception 02 (...)", ...
};

// Called on the thread that makes the request; it must not block for long.
using FrameTrace = std::function<void(const FrameEvent &)>;

namespace frametrace {

// "2026-01-02T03:04:05.678Z -> 01 04 FF 00 00 02 41 DF", "... <- ...", "... == reply".
QString line(const FrameEvent &event);
QString hex(const QByteArray &bytes);

// The trace that every connection created afterwards starts with (none by default). Set it at
// start-up, before any connection exists.
void setDefault(FrameTrace trace);
FrameTrace defaultTrace();

// VT480_TRACE=1 in the environment: every connection's trace lines go to `sink`. The windows
// call this at start-up; it changes nothing else they do.
void installFromEnvironment(const std::function<void(const QString &line)> &sink);

} // namespace frametrace
