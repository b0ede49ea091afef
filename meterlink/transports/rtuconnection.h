// SPDX-License-Identifier: MIT
#pragma once

// meterlink_transports: the Modbus master and what it talks through. RtuConnection is its face;
// behind it one transport per kind of port (a serial line, Modbus TCP, RTU frames over TCP)
// opens the port and frames the requests, and the reply check judges what comes back.

#include "frametrace.h"
#include "portaddress.h"
#include "registerreply.h"

#include <QString>
#include <QVector>

#include <memory>

// How long a connection waits for replies, and how long it keeps the line quiet between two
// requests.
struct LineTiming
{
    // Time allowed for a reply to begin; 0: the default of the port's kind. On a serial line it
    // is counted from the end of the request, so the request's wire time is added to it.
    int timeoutMs = 0;
    // Idle time between the end of the last frame on the line and the next request, on top of
    // the 3.5 characters that RTU framing asks for anyway (some gateways need more).
    int gapMs = 0;
};

// A Modbus master on one port: a serial device (RTU), a Modbus TCP server, or a transparent
// serial server that passes RTU frames over TCP; PortAddress reads which from the port name.
// Settings are fixed at creation but for the timing (setTiming()); the port is not touched
// until open(). At most one request
// is outstanding at a time.
//
// What it keeps on the line, so that no reply is ever taken for another's:
// - the silence: a request starts no sooner than 3.5 characters (1.75 ms above 19200 baud)
//   after the end of the last frame on the line, sent or received, plus LineTiming::gapMs;
//   the end of a request is its write plus its wire time. Serial lines and rtu+tcp://, whose
//   server's line runs at the `baud` given.
// - the guard: after an exchange that failed in any way but an exception response, and
//   whenever bytes wait that no exchange waited for, the line is used again only once it has
//   been silent for guardUs(), twice the response time-out. What comes meanwhile is read,
//   dropped and counted as one Late outcome (lateCount(), and "late" in the trace). A meter
//   that answers each request L late is then never heard in the wrong exchange while
//   L < 3 x the time-out. Serial lines and rtu+tcp://.
// - Modbus TCP (tcp://): each request carries its own transaction id, counting up; a reply
//   with another transaction id, unit or function is dropped as late (counted so) and the
//   wait goes on for the time that is left.
// Every exchange ends with one ExchangeOutcome (exchangeoutcome.h), in the reply and in the
// trace, and the reply carries its turnaround (RegisterReply::turnaroundUs()).
class RtuConnection
{
public:
    // Time allowed for a reply to begin on a serial line; the gaps inside a reply are bounded
    // separately, so that a long reply at a slow baud rate is not cut off.
    static constexpr int responseTimeoutMs = 200;
    // The same over a network, where a gateway's own serial time-out comes on top.
    static constexpr int networkResponseTimeoutMs = 1000;

    // The longest one read of `count` registers keeps the line at this baud rate when the meter
    // answers in full at the last moment: request, time-out and reply. Lets a later start on
    // the same port bound its wait for the holder.
    static int longestReadMs(int baud, int count);

    // `baud` is that of a serial line, or of the line behind an rtu+tcp:// server (its silence
    // and wire times); Modbus TCP ignores it.
    RtuConnection(QString port, int baud, LineTiming timing = {});
    ~RtuConnection();
    RtuConnection(const RtuConnection &) = delete;
    RtuConnection &operator=(const RtuConnection &) = delete;

    // Opens the port (a serial device exclusively, with a lock on the device its name leads
    // to) or connects to the server, if closed; true when it is open afterwards. A missing,
    // empty or busy port, or a server that cannot be reached, gives false, never an exception.
    bool open();
    // Why the last open() of a network port failed, for people ("connection refused"); empty
    // for a serial port, whose reason is left in errno.
    QString openError() const;
    // The system's error number (errno) with which the last open() failed, for a serial port
    // and a network port alike: ENOENT, EBUSY, ECONNREFUSED, ... 0 after an open() that
    // succeeded, and when the failure had no such number (no baud rate, a name that names
    // nothing). A failed open() also leaves it in errno.
    int openErrno() const;
    // Safe at any time.
    void close() noexcept;
    bool isOpen() const;

    // The time-out and gap of the exchanges from now on, for a meter of its own settings on a
    // shared line; between exchanges only. A network port keeps the time-out of its connect.
    void setTiming(LineTiming timing);

    // Sees every frame sent and received and the outcome of every exchange, and each time
    // late bytes are discarded ("late (N byte(s) discarded)"). A new connection starts with
    // frametrace::defaultTrace().
    void setTrace(FrameTrace trace);

    // How many times bytes were discarded as late since creation, counting up: the Late
    // outcomes, which belong to no request. A caller learns of those an exchange met by
    // comparing the count before and after it.
    int lateCount() const;
    // The guard time after a failed exchange: twice the response time-out of the port's kind
    // (or LineTiming::timeoutMs), without the request's wire time.
    qint64 guardUs() const;
    // The least silence before a request: 3.5 characters at the line's baud rate, 1750 us
    // above 19200 baud; 0 on Modbus TCP.
    qint64 silenceUs() const;

    // The last exchange's frames: the request as it went out, and what came back as read
    // (empty when nothing did). Kept until the next request.
    const QByteArray &lastSent() const;
    const QByteArray &lastReceived() const;
    // The open serial port's descriptor, for reading the driver's own counters; -1 for a
    // network port or a closed one.
    int serialFd() const;

    QString port() const { return m_port; }
    int baud() const { return m_baud; }
    bool isNetwork() const;
    // Where requests go, for messages: "9600 baud" on a serial line, the address otherwise.
    QString lineText() const;
    // What a read request that gets no answer costs: the response time-out and, on a serial
    // line, the request's wire time.
    qint64 unansweredReadUs() const;

    // Function 04. Any outcome but Answered gives a failed reply; a port that fails, or a
    // request on a closed connection, throws LinkError (a port failure is no outcome of the
    // exchange: nothing was heard from the meter).
    RegisterReply readInputRegisters(quint16 address, int count, int unitId);
    // Function 16, quantity = values.size().
    RegisterReply writeMultipleRegisters(quint16 address, const QVector<quint16> &values,
                                         int unitId);

    // A request passed on for someone else (a gateway's client): functions 03, 04, 06 and 16,
    // given as the request's PDU (function code and fields). On a valid reply or an exception
    // reply, *replyPdu gets the reply's PDU (function code and fields; no unit id, CRC or MBAP
    // header). Fails as the calls above do; a PDU that isPassable() refuses throws LinkError.
    RegisterReply transact(int unitId, const QByteArray &pdu, QByteArray *replyPdu);
    // Whether transact() takes `pdu`: one of its functions, with the length its fields announce
    // and a quantity the protocol allows.
    static bool isPassable(const QByteArray &pdu);

private:
    struct Private;
    QString m_port;
    int m_baud;
    std::unique_ptr<Private> d;
};
