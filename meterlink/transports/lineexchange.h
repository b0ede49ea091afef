// SPDX-License-Identifier: MIT
#pragma once

// One exchange on a port, and what keeps the line clean around it: the silence before each
// request, the guard after a failed exchange, and the late bytes discarded. Internal to
// meterlink_transports; RtuConnection is its face.

#include "frametrace.h"
#include "replycheck.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

class Transport;

class LineExchange
{
public:
    using Clock = std::chrono::steady_clock;

    // `port` names the port in messages; `gapMs` is LineTiming's, on top of the silence.
    LineExchange(Transport &transport, QString port, int gapMs);

    void setTrace(FrameTrace trace) { m_trace = std::move(trace); }
    // LineTiming's gap for the requests from now on (a meter of its own settings).
    void setGapMs(int gapMs) { m_gapMs = gapMs; }

    // Sends `request` (unit id, function, fields) once the line is ready for it, and judges
    // what comes back within `timeoutUs` of the write. A port that fails throws LinkError.
    replycheck::Received run(const QByteArray &request, qint64 timeoutUs);

    // How many times bytes were discarded as late so far (each a Late outcome in the trace).
    int lateCount() const { return m_lateCount; }
    // The guard: how long the line must be silent after a failed exchange.
    qint64 guardUs() const;
    // The last exchange's request as it went out, and what came back as read (the frame and,
    // when the library gave up on it, the bytes that followed); shared, not copied.
    const QByteArray &lastSent() const { return m_lastSent; }
    const QByteArray &lastReceived() const { return m_lastReceived; }

    // The port was opened: another program may have just used the line, so the silence
    // counts from now.
    void opened() { frameEnded(Clock::now()); }

private:
    void settle();
    void keepQuiet(Clock::time_point until);
    void awaitOwed(Clock::time_point until);
    void guardFromNow();
    int discardWaiting();
    void discarded(int bytes);
    bool waitReadable(Clock::time_point deadline) const;
    QByteArray readTail();
    void send(const QByteArray &wire);
    replycheck::Received receive(const QByteArray &sent, Clock::time_point deadline,
                                 Clock::time_point requestEnd);
    [[noreturn]] void portFailed(int error) const;
    void report(FrameEvent::Kind kind, const QByteArray &frame, const QString &outcome = {}) const;

    // What the line itself remembers, shared by every connection in the process to the same
    // port name: a connection made afresh for each run (vt480 read, the windows' workers)
    // keeps the silence and the guard that the one before it left.
    struct Line
    {
        std::atomic<Clock::rep> lastFrameEnd{0}; // of the last frame on it, sent or received
        // The guard: the line may hold late bytes; it is used again once silent until then.
        std::atomic<Clock::rep> guardUntil{0};
    };
    static std::shared_ptr<Line> lineFor(const QString &port);
    Clock::time_point lastFrameEnd() const;
    void frameEnded(Clock::time_point at);

    Transport &m_transport;
    const QString m_port;
    int m_gapMs;
    const std::shared_ptr<Line> m_line;
    FrameTrace m_trace;
    quint16 m_transactionId = 0; // Modbus TCP: of the last request
    // Modbus TCP: replies to requests that timed out, which a gateway that answers its
    // requests in turn still owes; the next request waits for them (up to the guard).
    int m_owed = 0;
    int m_lateCount = 0;
    QByteArray m_lastSent;
    QByteArray m_lastReceived;
};
