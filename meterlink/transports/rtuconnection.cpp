// SPDX-License-Identifier: MIT
#include "rtuconnection.h"

#include "linkerror.h"
#include "netsocket.h"
#include "replycheck.h"
#include "serialport.h"
#include "textforms.h"

#include <QFile>

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Character framing of the meter's line.
struct Framing
{
    char parity;
    int dataBits;
    int stopBits;
};
constexpr Framing lineFraming{'N', 8, 1};
// Start bit, data bits, parity bit, stop bits.
constexpr int bitsPerChar =
    1 + lineFraming.dataBits + (lineFraming.parity == 'N' ? 0 : 1) + lineFraming.stopBits;

// Frame sizes on the wire: unit id, function, fields, CRC.
constexpr int readRequestBytes = 8;
int readReplyBytes(int count)
{
    return 5 + 2 * count;
}
int writeRequestBytes(int values)
{
    return 9 + 2 * values;
}

// Longest silence allowed between two bytes of one reply, once it has begun. It must outlast
// a character at the slowest rate (about 9.2 ms at 1200 baud) and the chunking of USB serial
// adapters, which hand bytes over every few to 16 ms; the response time-out only bounds the
// wait for the first byte, so a 25-byte reply at 1200 baud (about 210 ms) is not cut off.
// 100 ms covers every rate from 1200 to 19200 baud and still ends a truncated reply soon.
constexpr int byteTimeoutMs = 100;
static_assert(byteTimeoutMs < 1000, "set as microseconds below one second");

// The wait for the first byte of a reply starts when write() returns, which is as soon as the
// request is in the driver's buffer, not when it has left the wire. At 1200 baud a request
// that writes ten registers needs about 240 ms to go out, so a bare 200 ms would give up on
// every such write before the meter could begin to answer. On a serial line the response
// time-out is therefore counted from the end of the request: the time-out plus the request's
// own wire time. Over a network the gateway receives the request whole at once.
qint64 responseTimeoutUs(const PortAddress &address, int baud, const LineTiming &timing,
                         int requestBytes)
{
    if (address.isNetwork())
        return qint64(timing.timeoutMs > 0 ? timing.timeoutMs
                                           : RtuConnection::networkResponseTimeoutMs) *
               1000;
    const qint64 wireUs = baud > 0 ? qint64(requestBytes) * bitsPerChar * 1000000 / baud : 0;
    return qint64(timing.timeoutMs > 0 ? timing.timeoutMs : RtuConnection::responseTimeoutMs) *
               1000 +
           wireUs;
}

void setTimeout(uint32_t us, int (*set)(modbus_t *, uint32_t, uint32_t), modbus_t *ctx)
{
    set(ctx, us / 1000000, us % 1000000);
}

[[noreturn]] void fail(const QString &what)
{
    throw LinkError(what.toStdString());
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(modbus_strerror(error));
}

} // namespace

struct RtuConnection::Private
{
    std::optional<PortAddress> address; // none: a port name that names nothing
    LineTiming timing;
    modbus_t *ctx = nullptr;
    int lockFd = -1; // holds a serial port's claim while the connection is open
    int socketFd = -1; // a network connection's stream, ours to close
    QString openError;
    FrameTrace trace = frametrace::defaultTrace();
    std::chrono::steady_clock::time_point lastExchangeEnd;

    replycheck::Framing framing() const
    {
        return address && address->kind == PortAddress::Kind::Tcp ? replycheck::Framing::Tcp
                                                                   : replycheck::Framing::Rtu;
    }
    bool isNetwork() const { return address && address->isNetwork(); }
    // "port /dev/ttyUSB0", "connection to tcp://host:502": what failed, in messages.
    QString what(const QString &port) const
    {
        return (isNetwork() ? QStringLiteral("connection to ") : QStringLiteral("port ")) + port;
    }

    bool openSerial(const QString &device, int baud);
    bool openNetwork();
    void prepare(const QString &port, int baud, int unitId, int requestBytes);
    void waitForGap() const;
    int send(const QByteArray &request);
    replycheck::Received exchange(const QString &port, const QByteArray &request);
    [[noreturn]] void portFailed(const QString &port, int error) const
    {
        report(FrameEvent::Kind::Outcome, {},
               QStringLiteral("port failed (%1)").arg(errorText(error)));
        fail(QStringLiteral("%1 failed during a request: %2").arg(what(port), errorText(error)));
    }
    void report(FrameEvent::Kind kind, const QByteArray &frame, const QString &outcome = {}) const
    {
        if (trace)
            trace({kind, QDateTime::currentDateTimeUtc(), frame, outcome});
    }
};

RtuConnection::RtuConnection(QString port, int baud, LineTiming timing)
    : m_port(std::move(port)), m_baud(baud), d(std::make_unique<Private>())
{
    d->address = PortAddress::parse(m_port);
    d->timing = timing;
}

bool RtuConnection::isNetwork() const
{
    return d->isNetwork();
}

QString RtuConnection::lineText() const
{
    return isNetwork() ? m_port : QStringLiteral("%1 baud").arg(m_baud);
}

QString RtuConnection::openError() const
{
    return d->openError;
}

qint64 RtuConnection::unansweredReadUs() const
{
    if (!d->address || (!d->isNetwork() && m_baud <= 0))
        return 0;
    return responseTimeoutUs(*d->address, m_baud, d->timing, readRequestBytes);
}

void RtuConnection::setTrace(FrameTrace trace)
{
    d->trace = std::move(trace);
}

RtuConnection::~RtuConnection()
{
    close();
}

bool RtuConnection::open()
{
    if (d->ctx)
        return true;
    d->openError.clear();
    // The library complains on stderr about these instead of only failing.
    if (!d->address)
        return false;
    return d->isNetwork() ? d->openNetwork() : d->openSerial(d->address->device, m_baud);
}

bool RtuConnection::Private::openSerial(const QString &port, int baud)
{
    if (baud <= 0)
        return false;
    const QByteArray device = QFile::encodeName(serialport::libraryDeviceName(port));
    // The claim comes first: modbus_connect() applies its speed and framing as soon as it has
    // opened the device, and a refused opener must never touch the holder's line. The lock
    // is on the device itself, so that two names of one device (a by-id link and ttyUSB0)
    // exclude each other.
    const int fd = serialport::lock(device);
    if (fd == -1)
        return false;
    modbus_t *c = modbus_new_rtu(device.constData(), baud, lineFraming.parity,
                                 lineFraming.dataBits, lineFraming.stopBits);
    if (!c) {
        serialport::unlock(fd);
        return false;
    }
    modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
    modbus_set_byte_timeout(c, 0, byteTimeoutMs * 1000);

    if (modbus_connect(c) == -1) {
        modbus_free(c);
        serialport::unlock(fd);
        return false;
    }
    serialport::excludeOthers(fd);
    ctx = c;
    lockFd = fd;
    return true;
}

// The stream is connected here, so that the reason for a failure can be told; the library
// gets the connected socket. Over Modbus TCP its TCP backend adds and reads the MBAP header;
// for RTU over TCP its RTU backend frames the requests and checks the CRC on the stream as on
// a serial line (which only reads, writes and waits with select() on the descriptor).
bool RtuConnection::Private::openNetwork()
{
    const PortAddress &a = *address;
    const QByteArray host = a.host.toUtf8();
    const int timeoutMs = int(responseTimeoutUs(a, 0, timing, 0) / 1000);
    const int fd = netsocket::connectTo(host, a.tcpPort, timeoutMs, &openError);
    if (fd == -1)
        return false;
    modbus_t *c = a.kind == PortAddress::Kind::Tcp
                      ? modbus_new_tcp_pi(host.constData(), QByteArray::number(a.tcpPort).constData())
                      : modbus_new_rtu(host.constData(), 9600, lineFraming.parity,
                                       lineFraming.dataBits, lineFraming.stopBits);
    if (!c || modbus_set_socket(c, fd) == -1) {
        const int error = errno;
        if (c)
            modbus_free(c);
        netsocket::close(fd);
        openError = errorText(error);
        errno = error;
        return false;
    }
    modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
    // A gateway may pass a reply on in pieces, as its serial side receives it.
    setTimeout(uint32_t(timeoutMs) * 1000, modbus_set_byte_timeout, c);
    ctx = c;
    socketFd = fd;
    return true;
}

void RtuConnection::close() noexcept
{
    if (!d->ctx)
        return;
    if (d->socketFd != -1) {
        // Ours to close: the RTU backend would try to put back terminal settings on it.
        modbus_set_socket(d->ctx, -1);
        modbus_free(d->ctx);
        netsocket::close(d->socketFd);
        d->socketFd = -1;
        d->ctx = nullptr;
        return;
    }
    // The library puts the line's earlier settings back as it closes: still under the claim,
    // so that they never land on the line of the next holder.
    modbus_close(d->ctx);
    modbus_free(d->ctx);
    d->ctx = nullptr;
    serialport::unlock(d->lockFd);
    d->lockFd = -1;
}

bool RtuConnection::isOpen() const
{
    return d->ctx != nullptr;
}

namespace {

void checkUnitId(int unitId)
{
    // Unit 0 is broadcast: nobody answers, and a write would look like a success.
    if (unitId < textforms::minUnitId || unitId > textforms::maxUnitId)
        fail(QStringLiteral("unit id %1 outside %2..%3")
                 .arg(unitId)
                 .arg(textforms::minUnitId)
                 .arg(textforms::maxUnitId));
}

void checkQuantity(int n, int max, const char *what)
{
    if (n < 1 || n > max)
        fail(QStringLiteral("%1 %2 outside 1..%3").arg(QLatin1String(what)).arg(n).arg(max));
}

QByteArray withCrc(QByteArray frame)
{
    const quint16 crc = replycheck::crc16(frame.constData(), frame.size());
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// The frame as it travels, CRC included: over Modbus TCP the library's MBAP header (its raw
// requests carry transaction 0) replaces the bare unit id.
QByteArray onTheWire(replycheck::Framing framing, const QByteArray &request, bool withChecksum)
{
    if (framing == replycheck::Framing::Rtu)
        return withChecksum ? withCrc(request) : request;
    QByteArray mbap(4, '\0');
    mbap.append(char(request.size() >> 8)).append(char(request.size() & 0xFF));
    return mbap + request;
}

QString outcomeText(const RegisterReply &reply)
{
    switch (reply.outcome()) {
    case RegisterReply::Outcome::Reply:
        return QStringLiteral("reply");
    case RegisterReply::Outcome::Timeout:
        return QStringLiteral("time-out");
    case RegisterReply::Outcome::CrcError:
        return QStringLiteral("CRC error");
    case RegisterReply::Outcome::Exception:
        return reply.exceptionText();
    case RegisterReply::Outcome::Invalid:
        break;
    }
    return QStringLiteral("invalid reply (%1)").arg(reply.reason());
}

} // namespace

// Checks what the request needs, then discards whatever waits in the receive buffer, so
// that a reply that came too late for an earlier request is not taken for this one's.
void RtuConnection::Private::prepare(const QString &port, int baud, int unitId, int requestBytes)
{
    if (!ctx)
        fail(QStringLiteral("request on a closed connection to %1").arg(port));
    checkUnitId(unitId);
    if (modbus_set_slave(ctx, unitId) == -1)
        fail(QStringLiteral("unit id %1 refused: %2").arg(unitId).arg(errorText(errno)));
    setTimeout(uint32_t(responseTimeoutUs(*address, baud, timing, requestBytes)),
               modbus_set_response_timeout, ctx);
    // The library's flush empties a terminal's queues, which a socket does not have.
    const bool flushed = socketFd != -1 ? netsocket::drain(socketFd) : modbus_flush(ctx) != -1;
    if (!flushed)
        fail(QStringLiteral("%1 failed: %2").arg(what(port), errorText(errno)));
}

void RtuConnection::Private::waitForGap() const
{
    if (timing.gapMs > 0)
        std::this_thread::sleep_until(lastExchangeEnd + std::chrono::milliseconds(timing.gapMs));
}

// Sends `request` (unit id, function and fields) with the library's framing; 0, or the error
// of a port that failed.
int RtuConnection::Private::send(const QByteArray &request)
{
    // A write to a connection that the peer has closed must fail, not end the process: the
    // RTU backend writes with a plain write().
    const netsocket::NoSigpipe noSigpipe;
    const int rc = modbus_send_raw_request(
        ctx, reinterpret_cast<const uint8_t *>(request.constData()), request.size());
    return rc == -1 ? errno : 0;
}

// One exchange through the library's raw calls, so that the trace sees the frames themselves.
// `request` is unit id, function and fields; the library adds the header and CRC.
replycheck::Received RtuConnection::Private::exchange(const QString &port,
                                                      const QByteArray &request)
{
    waitForGap();
    struct GapFromHere
    {
        std::chrono::steady_clock::time_point &end;
        ~GapFromHere() { end = std::chrono::steady_clock::now(); }
    } gapFromHere{lastExchangeEnd};

    report(FrameEvent::Kind::Sent, onTheWire(framing(), request, true));
    if (const int sendError = send(request))
        portFailed(port, sendError);
    quint8 rsp[MODBUS_MAX_ADU_LENGTH] = {};
    const int rc = modbus_receive_confirmation(ctx, rsp);
    const int error = errno;
    if (replycheck::isPortError(rc, error))
        portFailed(port, error);
    replycheck::Received got = replycheck::judge(framing(), onTheWire(framing(), request, false),
                                                 rsp, int(sizeof rsp), rc, error);
    if (!got.frame.isEmpty())
        report(FrameEvent::Kind::Received, got.frame);
    report(FrameEvent::Kind::Outcome, {}, outcomeText(got.reply));
    return got;
}

RegisterReply RtuConnection::readInputRegisters(quint16 address, int count, int unitId)
{
    checkQuantity(count, MODBUS_MAX_READ_REGISTERS, "register count");
    d->prepare(m_port, m_baud, unitId, readRequestBytes);
    QByteArray request;
    request.append(char(unitId)).append(char(0x04));
    request.append(char(address >> 8)).append(char(address & 0xFF));
    request.append(char(count >> 8)).append(char(count & 0xFF));
    return d->exchange(m_port, request).reply;
}

RegisterReply RtuConnection::writeMultipleRegisters(quint16 address, const QVector<quint16> &values,
                                                    int unitId)
{
    checkQuantity(values.size(), MODBUS_MAX_WRITE_REGISTERS, "value count");
    d->prepare(m_port, m_baud, unitId, writeRequestBytes(values.size()));
    QByteArray request;
    request.append(char(unitId)).append(char(0x10));
    request.append(char(address >> 8)).append(char(address & 0xFF));
    request.append(char(values.size() >> 8)).append(char(values.size() & 0xFF));
    request.append(char(values.size() * 2));
    for (quint16 v : values)
        request.append(char(v >> 8)).append(char(v & 0xFF));
    return d->exchange(m_port, request).reply;
}

bool RtuConnection::isPassable(const QByteArray &pdu)
{
    if (pdu.size() < 5)
        return false;
    const int function = quint8(pdu[0]);
    const int quantity = (quint8(pdu[3]) << 8) | quint8(pdu[4]);
    switch (function) {
    case 0x03:
    case 0x04:
        return pdu.size() == 5 && quantity >= 1 && quantity <= MODBUS_MAX_READ_REGISTERS;
    case 0x06:
        return pdu.size() == 5;
    case 0x10:
        return pdu.size() >= 6 && quantity >= 1 && quantity <= MODBUS_MAX_WRITE_REGISTERS &&
               quint8(pdu[5]) == 2 * quantity && pdu.size() == 6 + 2 * quantity;
    default:
        return false;
    }
}

RegisterReply RtuConnection::transact(int unitId, const QByteArray &pdu, QByteArray *replyPdu)
{
    if (!isPassable(pdu))
        fail(QStringLiteral("request %1 is not a read or write of registers")
                 .arg(QString::fromLatin1(pdu.toHex(' ').toUpper())));
    d->prepare(m_port, m_baud, unitId, 1 + pdu.size() + 2);
    const replycheck::Received got = d->exchange(m_port, QByteArray(1, char(unitId)) + pdu);
    const auto outcome = got.reply.outcome();
    if (replyPdu && (outcome == RegisterReply::Outcome::Reply ||
                     outcome == RegisterReply::Outcome::Exception))
        *replyPdu = replycheck::pdu(d->framing(), got.frame);
    return got.reply;
}

int RtuConnection::longestReadMs(int baud, int count)
{
    if (baud <= 0)
        return responseTimeoutMs;
    const qint64 wireBits = qint64(readRequestBytes + readReplyBytes(count)) * bitsPerChar;
    return responseTimeoutMs + int((wireBits * 1000 + baud - 1) / baud);
}
