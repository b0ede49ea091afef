// SPDX-License-Identifier: MIT
#include "lineexchange.h"

#include "linkerror.h"
#include "netsocket.h"
#include "transport.h"

#include <modbus.h>

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::microseconds;

// After the library gives up on a frame, the bytes that follow within this time still belong
// to it (the rest of an echo, a frame longer than its header said). Longer than the chunks in
// which USB serial adapters hand bytes over (up to 16 ms).
constexpr int tailGapMs = 50;

// Modbus TCP: at most this many replies are waited for before a request (see awaitOwed()).
constexpr int maxOwed = 8;

// The guard ends at the latest after this many guard times, however long the line babbles:
// the next exchange then judges what it hears.
constexpr int longestGuards = 8;

qint64 usBetween(LineExchange::Clock::time_point from, LineExchange::Clock::time_point to)
{
    return std::chrono::duration_cast<microseconds>(to - from).count();
}

int msUntil(LineExchange::Clock::time_point deadline)
{
    const qint64 us = usBetween(LineExchange::Clock::now(), deadline);
    return us <= 0 ? 0 : int((us + 999) / 1000);
}

QString outcomeText(const RegisterReply &reply)
{
    using O = ExchangeOutcome;
    switch (reply.outcome()) {
    case O::Answered:
        return QStringLiteral("reply");
    case O::NoAnswer:
        return QStringLiteral("time-out");
    case O::CrcError:
        return QStringLiteral("CRC error");
    case O::Exception:
        return reply.exceptionText();
    case O::CutShort:
    case O::Echo:
        return exchangeoutcome::word(reply.outcome());
    case O::OtherUnit:
    case O::WrongShape:
    case O::Garbage:
    case O::Late:
        break;
    }
    return QStringLiteral("invalid reply (%1)").arg(reply.reason());
}

} // namespace

LineExchange::LineExchange(Transport &transport, QString port, int gapMs)
    : m_transport(transport), m_port(std::move(port)), m_gapMs(gapMs), m_line(lineFor(m_port))
{
}

std::shared_ptr<LineExchange::Line> LineExchange::lineFor(const QString &port)
{
    // Bounded: a process talks to a few ports; past the bound the oldest names are forgotten
    // (those no connection holds any more lose nothing but a wait).
    constexpr size_t mostPorts = 64;
    static QMutex mutex;
    static std::map<QString, std::shared_ptr<Line>> lines;
    const QMutexLocker lock(&mutex);
    auto &line = lines[port];
    if (!line)
        line = std::make_shared<Line>();
    std::shared_ptr<Line> found = line;
    if (lines.size() > mostPorts)
        lines.erase(lines.begin() == lines.find(port) ? std::next(lines.begin()) : lines.begin());
    return found;
}

LineExchange::Clock::time_point LineExchange::lastFrameEnd() const
{
    return Clock::time_point(Clock::duration(m_line->lastFrameEnd.load()));
}

void LineExchange::frameEnded(Clock::time_point at)
{
    // Never earlier than a frame already noted (a request's wire time reaches ahead).
    Clock::rep was = m_line->lastFrameEnd.load();
    const Clock::rep now = at.time_since_epoch().count();
    while (was < now && !m_line->lastFrameEnd.compare_exchange_weak(was, now)) {
    }
}

qint64 LineExchange::guardUs() const
{
    // Twice the response time-out. A meter that queues requests and answers each one L late
    // puts its reply into the next exchange's wait when T + G < L < 2T + G; with G = 2T every
    // lateness up to 3T falls into a guard and is discarded (README, "A late meter").
    return 2 * m_transport.baseTimeoutUs();
}

void LineExchange::report(FrameEvent::Kind kind, const QByteArray &frame,
                          const QString &outcome) const
{
    if (m_trace)
        m_trace({kind, QDateTime::currentDateTimeUtc(), frame, outcome});
}

void LineExchange::portFailed(int error) const
{
    report(FrameEvent::Kind::Outcome, {},
           QStringLiteral("port failed (%1)").arg(modbusErrorText(error)));
    throw LinkError(QStringLiteral("%1 failed during a request: %2")
                        .arg(m_transport.what(m_port), modbusErrorText(error))
                        .toStdString(),
                    error);
}

void LineExchange::discarded(int bytes)
{
    ++m_lateCount;
    frameEnded(Clock::now());
    report(FrameEvent::Kind::Outcome, {},
           QStringLiteral("late (%1 byte(s) discarded)").arg(bytes));
}

// Reads and drops what waits on the port now; the number of bytes.
int LineExchange::discardWaiting()
{
#ifdef _WIN32
    // The port is a handle, not a descriptor: it is emptied unseen, and nothing is counted.
    (void)modbus_flush(m_transport.context()); // a failed port shows at the request itself
    return 0;
#else
    const int fd = m_transport.fd();
    int total = 0;
    char buffer[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return total;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            total += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if ((n < 0 && errno == EAGAIN) || (n == 0 && !m_transport.isNetwork()))
            return total;
        // A closed stream, or a serial port that went away.
        portFailed(n == 0 ? ECONNRESET : errno);
    }
#endif
}

// Waits until the line has been silent up to `until`, and for a guard time after each byte that
// comes meanwhile; what comes is discarded as one late outcome.
void LineExchange::keepQuiet(Clock::time_point until)
{
#ifdef _WIN32
    // No descriptor to watch: the guard is a plain wait, and what came meanwhile is dropped.
    std::this_thread::sleep_until(until);
    (void)discardWaiting();
    return;
#endif
    const microseconds guard(guardUs());
    const Clock::time_point giveUp = Clock::now() + guard * longestGuards;
    int bytes = 0;
    Clock::time_point quietUntil = until;
    while (Clock::now() < quietUntil && Clock::now() < giveUp) {
        if (!waitReadable(std::min(quietUntil, giveUp)))
            break;
        const int n = discardWaiting();
        bytes += n;
        if (n > 0)
            quietUntil = Clock::now() + guard;
    }
    if (bytes > 0)
        discarded(bytes);
}

// Modbus TCP: a gateway that answers its requests in turn, each late, would otherwise hold
// every later request behind the ones that timed out, so that each of them times out too,
// for ever. The replies it owes are waited for (and dropped by their transaction ids) until
// the guard ends; the first that comes lets the next request go at once.
void LineExchange::awaitOwed(Clock::time_point until)
{
    while (m_owed > 0 && Clock::now() < until && waitReadable(until)) {
        setLibraryTimeout(m_transport.context(), modbus_set_response_timeout,
                          uint32_t(std::max(1000, msUntil(until) * 1000)));
        quint8 rsp[MODBUS_MAX_ADU_LENGTH] = {};
        const int rc = modbus_receive_confirmation(m_transport.context(), rsp);
        const int error = errno;
        if (replycheck::isPortError(rc, error))
            portFailed(error);
        if (rc <= 0) { // not a frame: whatever is left of it goes
            if (const int n = discardWaiting(); n > 0)
                discarded(n);
            break;
        }
        report(FrameEvent::Kind::Received, QByteArray(reinterpret_cast<const char *>(rsp), rc));
        discarded(rc);
        --m_owed;
    }
    m_owed = 0; // any still owed are dropped by their ids when they come
}

void LineExchange::guardFromNow()
{
    m_line->guardUntil = (Clock::now() + microseconds(guardUs())).time_since_epoch().count();
}

// Before a request: bytes that wait came when no exchange waited for them, and are late; after
// a failure, or such bytes, the line must be quiet for the guard time; and then the silence
// that RTU asks between frames, and the caller's gap on top.
void LineExchange::settle()
{
    if (const int waiting = discardWaiting(); waiting > 0) {
        discarded(waiting);
        guardFromNow();
    }
    const Clock::time_point guardEnd(Clock::duration(m_line->guardUntil.exchange(0)));
    if (m_transport.guarded())
        keepQuiet(guardEnd);
    else
        awaitOwed(guardEnd);
    const auto quiet = microseconds(m_transport.silenceUs()) + std::chrono::milliseconds(m_gapMs);
    std::this_thread::sleep_until(lastFrameEnd() + quiet);
}

bool LineExchange::waitReadable(Clock::time_point deadline) const
{
#ifdef _WIN32
    // The library waits on its handle itself, with the time that is left.
    return Clock::now() < deadline;
#else
    pollfd p{m_transport.fd(), POLLIN, 0};
    for (;;) {
        const int ready = poll(&p, 1, msUntil(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
#endif
}

QByteArray LineExchange::readTail()
{
    QByteArray tail;
#ifndef _WIN32
    char buffer[MODBUS_MAX_ADU_LENGTH];
    while (tail.size() < MODBUS_MAX_ADU_LENGTH &&
           waitReadable(Clock::now() + std::chrono::milliseconds(tailGapMs))) {
        const ssize_t n = ::read(m_transport.fd(), buffer, sizeof buffer);
        if (n <= 0)
            break; // what the port itself says comes out at the next request
        tail.append(buffer, int(n));
    }
#endif
    return tail;
}

void LineExchange::send(const QByteArray &wire)
{
#ifdef _WIN32
    // Serial ports only (no network ports there): the library frames the request again.
    const QByteArray request = wire.left(wire.size() - replycheck::checksumLength(m_transport.framing()));
    if (modbus_send_raw_request(m_transport.context(),
                                reinterpret_cast<const uint8_t *>(request.constData()),
                                request.size()) == -1)
        portFailed(errno);
    return;
#else
    // A write to a connection that the peer has closed must fail, not end the process.
    const netsocket::NoSigpipe noSigpipe;
    const int fd = m_transport.fd();
    for (int at = 0; at < wire.size();) {
        const ssize_t n = ::write(fd, wire.constData() + at, size_t(wire.size() - at));
        if (n > 0) {
            at += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&p, 1, int(m_transport.baseTimeoutUs() / 1000)) > 0)
            continue;
        portFailed(n < 0 ? errno : EIO);
    }
#endif
}

replycheck::Received LineExchange::run(const QByteArray &request, qint64 timeoutUs)
{
    settle();
    ++m_transactionId;
    const QByteArray wire = m_transport.frame(request, m_transactionId);
    report(FrameEvent::Kind::Sent, wire);
    m_lastSent = wire;
    m_lastReceived.clear();
    send(wire);
    const Clock::time_point written = Clock::now();
    const Clock::time_point requestEnd = written + microseconds(m_transport.wireUs(wire.size()));
    frameEnded(requestEnd);
    const QByteArray asJudged = m_transport.framing() == replycheck::Framing::Tcp ? wire : request;
    replycheck::Received got = receive(asJudged, written + microseconds(timeoutUs), requestEnd);
    frameEnded(Clock::now());
    if (!got.frame.isEmpty())
        report(FrameEvent::Kind::Received, got.frame);
    report(FrameEvent::Kind::Outcome, {}, outcomeText(got.reply));
    // The guard runs from the failure's end, after the time-out: a meter that queues requests
    // and answers each L late is heard in a guard for any L below 3 time-outs.
    if (exchangeoutcome::leavesLineDirty(got.reply.outcome()))
        guardFromNow();
    if (m_transport.framing() == replycheck::Framing::Tcp &&
        got.reply.outcome() == ExchangeOutcome::NoAnswer)
        m_owed = std::min(m_owed + 1, maxOwed);
    return got;
}

// Waits for the reply to `sent` until `deadline`; frames that answer another request (Modbus
// TCP) are dropped as late and the wait goes on.
replycheck::Received LineExchange::receive(const QByteArray &sent, Clock::time_point deadline,
                                           Clock::time_point requestEnd)
{
    const replycheck::Framing framing = m_transport.framing();
    for (;;) {
        // A peer that floods frames of other requests cannot hold the wait past its end.
        if (Clock::now() >= deadline || !waitReadable(deadline)) {
            replycheck::Received none;
            none.reply = RegisterReply::failure(modbusErrorText(ETIMEDOUT),
                                                ExchangeOutcome::NoAnswer);
            return none;
        }
        const qint64 turnaroundUs = std::max<qint64>(0, usBetween(requestEnd, Clock::now()));
        // The bytes are there: the library's wait for the first one ends at once.
        setLibraryTimeout(m_transport.context(), modbus_set_response_timeout,
                          uint32_t(std::max(1000, msUntil(deadline) * 1000)));
        quint8 rsp[MODBUS_MAX_ADU_LENGTH] = {};
        const int rc = modbus_receive_confirmation(m_transport.context(), rsp);
        const int error = errno;
        if (replycheck::isPortError(rc, error))
            portFailed(error);
        const QByteArray tail = rc > 0 ? QByteArray() : readTail();
        replycheck::Received got =
            replycheck::judge(framing, sent, rsp, int(sizeof rsp), rc, error, tail);
        m_lastReceived = tail.isEmpty() ? got.frame : got.frame + tail;
#ifndef _WIN32
        // A byte had come: the frame was begun and never finished.
        if (got.reply.outcome() == ExchangeOutcome::NoAnswer)
            got.reply = RegisterReply::failure(got.reply.reason(), ExchangeOutcome::CutShort);
#endif
        if (got.stale) {
            report(FrameEvent::Kind::Received, got.frame);
            discarded(got.frame.size());
            m_owed = std::max(0, m_owed - 1);
            continue;
        }
#ifndef _WIN32
        got.reply.setTurnaroundUs(turnaroundUs);
#else
        (void)turnaroundUs; // the first byte's time is the library's to know there
#endif
        return got;
    }
}
