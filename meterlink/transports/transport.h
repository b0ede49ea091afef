// SPDX-License-Identifier: MIT
#pragma once

// What differs between the kinds of port under an RtuConnection: how the port is opened and
// closed, how requests are framed, how long a reply may take, and how messages name the port.
// Internal to meterlink_transports.

#include "portaddress.h"
#include "replycheck.h"
#include "rs485.h"
#include "wiretime.h"

#include <QString>

#include <modbus.h>

#include <memory>
#include <optional>

// The library's text for an error number, its own or the system's.
inline QString modbusErrorText(int error)
{
    return QString::fromLocal8Bit(modbus_strerror(error));
}

// Sets one of the library's time-outs (`set`: modbus_set_response_timeout, ...) to `us`.
inline void setLibraryTimeout(modbus_t *ctx, int (*set)(modbus_t *, uint32_t, uint32_t),
                              uint32_t us)
{
    // Fails only for values out of range, which these are not.
    (void)set(ctx, us / 1000000, us % 1000000);
}

// Why an open() failed.
struct OpenFailure
{
    int osError = 0; // errno of the call that refused; 0 when there was none
    QString why;     // for people; empty where osError says it (a serial port)
};

// One port, made once from its name; it owns the library's context while the port is open.
class Transport
{
public:
    // The transport for `port`. `baud` is a serial line's; `timeoutMs` is LineTiming's (0: the
    // default of the port's kind). A name that names nothing gets one that never opens.
    static std::unique_ptr<Transport> make(const QString &port, int baud, int timeoutMs);

    virtual ~Transport() = default;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Called only while closed. Nothing when the port is open afterwards.
    virtual std::optional<OpenFailure> open() = 0;
    // Safe at any time.
    virtual void close() noexcept = 0;
    // The descriptor the library reads and writes while open, otherwise -1.
    int fd() const { return m_ctx ? modbus_get_socket(m_ctx) : -1; }

    virtual bool isNetwork() const = 0;
    virtual replycheck::Framing framing() const = 0;
    // What failed, in messages: "port /dev/ttyUSB0", "connection to tcp://host:502".
    virtual QString what(const QString &port) const = 0;
    // Where requests go, in messages: "9600 baud", or the address.
    virtual QString lineText(const QString &port) const = 0;
    // The time allowed for the reply to a request of `requestBytes` to begin, counted from the
    // request's write().
    virtual qint64 responseTimeoutUs(int requestBytes) const
    {
        return baseTimeoutUs() + wireUs(requestBytes);
    }
    // The response time-out itself: LineTiming's, or the default of the port's kind.
    virtual qint64 baseTimeoutUs() const = 0;
    // How long `bytes` take on the serial line behind the port, at its baud rate; 0 where
    // there is none to count (Modbus TCP, or no baud rate).
    virtual qint64 wireUs(int bytes) const { return baudWireUs(bytes); }
    // The least silence before a request: 3.5 characters at the line's baud rate, 1.75 ms
    // above 19200 baud, as RTU framing asks; 0 for Modbus TCP, whose frames carry their length.
    virtual qint64 silenceUs() const;
    // Whether the line must be quiet for a guard time after a failed exchange before it is
    // used again: RTU frames, which carry no transaction id to tell a late reply by.
    virtual bool guarded() const { return framing() == replycheck::Framing::Rtu; }
    // The bytes of `request` (unit id, function, fields) as they go out: with the CRC for RTU,
    // after an MBAP header with `transactionId` for Modbus TCP.
    QByteArray frame(const QByteArray &request, quint16 transactionId) const;
    // What a read that gets no answer costs; 0 for a port that cannot be read at all.
    virtual qint64 unansweredReadUs() const { return responseTimeoutUs(readRequestBytes); }

    // The time-out of the requests from now on (0: the default of the port's kind).
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

    // The RS-485 direction control that open() sets up; a port that cannot have it is not
    // opened (a network port has none but the adapter's own).
    void setWiring(const Rs485Wiring &wiring) { m_wiring = wiring; }
    // The open port's direction control: what it took, and the steps around each write.
    const rs485::DirectionControl &direction() const { return m_direction; }

    // The library's context while open, otherwise null.
    modbus_t *context() const { return m_ctx; }

protected:
    Transport(int timeoutMs, int baud) : m_timeoutMs(timeoutMs), m_baud(baud) {}
    qint64 baudWireUs(int bytes) const
    {
        return wireUsAt(bytes, m_baud);
    }
    // The caller's time-out, or `defaultMs` when it leaves it to the port's kind.
    qint64 timeoutUs(int defaultMs) const
    {
        return qint64(m_timeoutMs > 0 ? m_timeoutMs : defaultMs) * 1000;
    }

    int m_timeoutMs;
    Rs485Wiring m_wiring;
    rs485::DirectionControl m_direction;
    const int m_baud; // of the serial line, here or behind a network port; 0: none known
    modbus_t *m_ctx = nullptr;
};
