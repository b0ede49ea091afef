// SPDX-License-Identifier: MIT
#pragma once

// One exchange on a port, and what keeps the line clean around it: the silence before each
// request, the guard after a failed exchange, and the late bytes discarded. Internal to
// meterlink_transports; RtuConnection is its face.

#include "frametrace.h"
#include "replycheck.h"

#include <QByteArray>
#include <QString>

#include <chrono>

class Transport;

class LineExchange
{
public:
    using Clock = std::chrono::steady_clock;

    // `port` names the port in messages; `gapMs` is LineTiming's, on top of the silence.
    LineExchange(Transport &transport, QString port, int gapMs);

    void setTrace(FrameTrace trace) { m_trace = std::move(trace); }

    // Sends `request` (unit id, function, fields) once the line is ready for it, and judges
    // what comes back within `timeoutUs` of the write. A port that fails throws LinkError.
    replycheck::Received run(const QByteArray &request, qint64 timeoutUs);

    // How many times bytes were discarded as late so far (each a Late outcome in the trace).
    int lateCount() const { return m_lateCount; }
    // The guard: how long the line must be silent after a failed exchange.
    qint64 guardUs() const;

private:
    void settle();
    void keepQuiet(qint64 quietUs);
    int discardWaiting();
    void discarded(int bytes);
    bool waitReadable(Clock::time_point deadline) const;
    QByteArray readTail();
    void send(const QByteArray &wire);
    replycheck::Received receive(const QByteArray &sent, Clock::time_point deadline,
                                 Clock::time_point requestEnd);
    [[noreturn]] void portFailed(int error) const;
    void report(FrameEvent::Kind kind, const QByteArray &frame, const QString &outcome = {}) const;

    Transport &m_transport;
    const QString m_port;
    const int m_gapMs;
    FrameTrace m_trace;
    Clock::time_point m_lastFrameEnd; // of the last frame on the line, sent or received
    bool m_guardDue = false;          // the last exchange may have left bytes behind
    quint16 m_transactionId = 0;      // Modbus TCP: of the last request
    int m_lateCount = 0;
};
