// SPDX-License-Identifier: MIT
#include "transport.h"

#include "netsocket.h"
#include "rtuconnection.h"
#include "serialport.h"

#include <QFile>

#include <cerrno>

namespace {

// Longest silence allowed between two bytes of one reply, once it has begun. It must outlast
// a character at the slowest rate (about 9.2 ms at 1200 baud) and the chunking of USB serial
// adapters, which hand bytes over every few to 16 ms; the response time-out only bounds the
// wait for the first byte, so a 25-byte reply at 1200 baud (about 210 ms) is not cut off.
// 100 ms covers every rate from 1200 to 19200 baud and still ends a truncated reply soon.
constexpr int byteTimeoutMs = 100;

// errno of the call that just failed, kept through the clean-up after it.
OpenFailure osFailure(int error)
{
    return {error, {}};
}

// A serial device, Modbus RTU.
class SerialTransport : public Transport
{
public:
    SerialTransport(QString device, int baud, int timeoutMs)
        : Transport(timeoutMs, baud), m_device(std::move(device))
    {
    }
    ~SerialTransport() override { SerialTransport::close(); }

    std::optional<OpenFailure> open() override;
    void close() noexcept override;
    bool isNetwork() const override { return false; }
    replycheck::Framing framing() const override { return replycheck::Framing::Rtu; }
    QString what(const QString &port) const override { return QStringLiteral("port ") + port; }
    QString lineText(const QString &) const override
    {
        return QStringLiteral("%1 baud").arg(m_baud);
    }
    // The wait for the first byte of a reply starts when write() returns, which is as soon as
    // the request is in the driver's buffer, not when it has left the wire. At 1200 baud a
    // request that writes ten registers needs about 240 ms to go out, so a bare 200 ms would
    // give up on every such write before the meter could begin to answer. The response
    // time-out is therefore counted from the end of the request: the time-out plus the
    // request's own wire time (Transport::responseTimeoutUs).
    qint64 baseTimeoutUs() const override { return timeoutUs(RtuConnection::responseTimeoutMs); }
    qint64 unansweredReadUs() const override
    {
        return m_baud > 0 ? Transport::unansweredReadUs() : 0;
    }

private:
    const QString m_device;
    int m_lockFd = -1; // holds the port's claim while it is open
};

std::optional<OpenFailure> SerialTransport::open()
{
    if (m_baud <= 0)
        return OpenFailure{};
    const QByteArray device = QFile::encodeName(serialport::libraryDeviceName(m_device));
    // The claim comes first: modbus_connect() applies its speed and framing as soon as it has
    // opened the device, and a refused opener must never touch the holder's line. The lock
    // is on the device itself, so that two names of one device (a by-id link and ttyUSB0)
    // exclude each other.
    const int fd = serialport::lock(device);
    if (fd == -1)
        return osFailure(errno);
    modbus_t *c = modbus_new_rtu(device.constData(), m_baud, lineFraming.parity,
                                 lineFraming.dataBits, lineFraming.stopBits);
    if (!c) {
        const int error = errno;
        serialport::unlock(fd);
        return osFailure(error);
    }
    modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
    setLibraryTimeout(c, modbus_set_byte_timeout, byteTimeoutMs * 1000);

    if (modbus_connect(c) == -1) {
        const int error = errno;
        modbus_free(c);
        serialport::unlock(fd);
        return osFailure(error);
    }
    if (const int error = m_direction.take(modbus_get_socket(c), m_wiring); error != 0) {
        modbus_close(c);
        modbus_free(c);
        serialport::unlock(fd);
        return OpenFailure{error, rs485::refusal(m_wiring, error)};
    }
    serialport::excludeOthers(fd);
    m_ctx = c;
    m_lockFd = fd;
    return std::nullopt;
}

void SerialTransport::close() noexcept
{
    if (!m_ctx)
        return;
    m_direction.release();
    // The library puts the line's earlier settings back as it closes: still under the claim,
    // so that they never land on the line of the next holder.
    modbus_close(m_ctx);
    modbus_free(m_ctx);
    m_ctx = nullptr;
    serialport::unlock(m_lockFd);
    m_lockFd = -1;
}

// A port name that names nothing (empty, or a network address that does not parse). It never
// opens; without a scheme that says otherwise, messages speak of it as of a serial port.
class UnnamedPort final : public SerialTransport
{
public:
    using SerialTransport::SerialTransport;
    // The library would complain about it on stderr instead of only failing.
    std::optional<OpenFailure> open() override { return OpenFailure{}; }
    qint64 unansweredReadUs() const override { return 0; }
};

// A TCP stream to a server. The stream is connected here, so that the reason for a failure
// can be told; the library gets the connected socket.
class NetworkTransport : public Transport
{
public:
    NetworkTransport(PortAddress address, int timeoutMs, int baud)
        : Transport(timeoutMs, baud), m_address(std::move(address))
    {
    }
    ~NetworkTransport() override { NetworkTransport::close(); }

    std::optional<OpenFailure> open() override;
    void close() noexcept override;
    bool isNetwork() const override { return true; }
    QString what(const QString &port) const override
    {
        return QStringLiteral("connection to ") + port;
    }
    QString lineText(const QString &port) const override { return port; }
    // The gateway receives the request whole at once; its own serial time-out comes on top.
    qint64 responseTimeoutUs(int) const override { return baseTimeoutUs(); }
    qint64 baseTimeoutUs() const override
    {
        return timeoutUs(RtuConnection::networkResponseTimeoutMs);
    }

protected:
    // The library's context for the framing on the stream; null, with errno, when it has none.
    virtual modbus_t *newContext(const QByteArray &host) const = 0;
    const PortAddress m_address;

private:
    int m_socketFd = -1; // ours to close
};

std::optional<OpenFailure> NetworkTransport::open()
{
    if (m_wiring.direction != Rs485Wiring::Direction::Adapter)
        return OpenFailure{EOPNOTSUPP, rs485::networkRefusal()};
    const QByteArray host = m_address.host.toUtf8();
    const int timeoutMs = int(responseTimeoutUs(0) / 1000);
    OpenFailure failure;
    const int fd = netsocket::connectTo(host, m_address.tcpPort, timeoutMs, &failure.why);
    if (fd == -1) {
        failure.osError = errno;
        return failure;
    }
    modbus_t *c = newContext(host);
    if (!c || modbus_set_socket(c, fd) == -1) {
        const int error = errno;
        if (c)
            modbus_free(c);
        netsocket::close(fd);
        return OpenFailure{error, modbusErrorText(error)};
    }
    modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
    // A gateway may pass a reply on in pieces, as its serial side receives it.
    setLibraryTimeout(c, modbus_set_byte_timeout, uint32_t(timeoutMs) * 1000);
    m_ctx = c;
    m_socketFd = fd;
    return std::nullopt;
}

void NetworkTransport::close() noexcept
{
    if (!m_ctx)
        return;
    // Ours to close: the RTU backend would try to put back terminal settings on it.
    modbus_set_socket(m_ctx, -1);
    modbus_free(m_ctx);
    m_ctx = nullptr;
    netsocket::close(m_socketFd);
    m_socketFd = -1;
}

// Modbus TCP: the library's TCP backend adds and reads the MBAP header.
class TcpTransport final : public NetworkTransport
{
public:
    TcpTransport(PortAddress address, int timeoutMs)
        : NetworkTransport(std::move(address), timeoutMs, 0)
    {
    }
    replycheck::Framing framing() const override { return replycheck::Framing::Tcp; }

protected:
    modbus_t *newContext(const QByteArray &host) const override
    {
        return modbus_new_tcp_pi(host.constData(),
                                 QByteArray::number(m_address.tcpPort).constData());
    }
};

// RTU frames over TCP, as transparent serial servers pass them on: the library's RTU backend
// frames the requests and checks the CRC on the stream as on a serial line (it only reads,
// writes and waits with select() on the descriptor; the line settings given are never used).
// The serial line behind the server runs at the baud rate given for the port (--baud): its
// silence between frames and its wire times are kept from here, since the server passes the
// bytes on as they come.
class RtuOverTcpTransport final : public NetworkTransport
{
public:
    using NetworkTransport::NetworkTransport;
    replycheck::Framing framing() const override { return replycheck::Framing::Rtu; }

protected:
    modbus_t *newContext(const QByteArray &host) const override
    {
        return modbus_new_rtu(host.constData(), 9600, lineFraming.parity, lineFraming.dataBits,
                              lineFraming.stopBits);
    }
};

} // namespace

std::unique_ptr<Transport> Transport::make(const QString &port, int baud, int timeoutMs)
{
    const std::optional<PortAddress> address = PortAddress::parse(port);
    if (!address)
        return std::make_unique<UnnamedPort>(port, baud, timeoutMs);
    switch (address->kind) {
    case PortAddress::Kind::Serial:
        break;
    case PortAddress::Kind::Tcp:
        return std::make_unique<TcpTransport>(*address, timeoutMs);
    case PortAddress::Kind::RtuOverTcp:
        return std::make_unique<RtuOverTcpTransport>(*address, timeoutMs, baud);
    }
    return std::make_unique<SerialTransport>(address->device, baud, timeoutMs);
}

qint64 Transport::silenceUs() const
{
    return framing() == replycheck::Framing::Tcp ? 0 : silenceUsAt(m_baud);
}

QByteArray Transport::frame(const QByteArray &request, quint16 transactionId) const
{
    if (framing() == replycheck::Framing::Rtu)
        return replycheck::onTheWire(framing(), request);
    QByteArray mbap;
    mbap.append(char(transactionId >> 8)).append(char(transactionId & 0xFF));
    mbap.append('\0').append('\0'); // protocol 0: Modbus
    mbap.append(char(request.size() >> 8)).append(char(request.size() & 0xFF));
    return mbap + request;
}
