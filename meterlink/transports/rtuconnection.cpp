// SPDX-License-Identifier: MIT
#include "rtuconnection.h"

#include "linkerror.h"
#include "netsocket.h"
#include "replycheck.h"
#include "textforms.h"
#include "transport.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Frame sizes on the wire: unit id, function, fields, CRC.
int readReplyBytes(int count)
{
    return 5 + 2 * count;
}
int writeRequestBytes(int values)
{
    return 9 + 2 * values;
}

[[noreturn]] void fail(const QString &what, int osError = 0)
{
    throw LinkError(what.toStdString(), osError);
}

} // namespace

struct RtuConnection::Private
{
    std::unique_ptr<Transport> transport;
    int gapMs = 0;
    std::optional<OpenFailure> openFailure; // of the last open()
    FrameTrace trace = frametrace::defaultTrace();
    std::chrono::steady_clock::time_point lastExchangeEnd;

    modbus_t *ctx() const { return transport->context(); }
    void prepare(const QString &port, int unitId, int requestBytes);
    void waitForGap() const;
    int send(const QByteArray &request);
    replycheck::Received exchange(const QString &port, const QByteArray &request);
    [[noreturn]] void portFailed(const QString &port, int error) const
    {
        report(FrameEvent::Kind::Outcome, {},
               QStringLiteral("port failed (%1)").arg(modbusErrorText(error)));
        fail(QStringLiteral("%1 failed during a request: %2")
                 .arg(transport->what(port), modbusErrorText(error)),
             error);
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
    d->transport = Transport::make(m_port, m_baud, timing.timeoutMs);
    d->gapMs = timing.gapMs;
}

bool RtuConnection::isNetwork() const
{
    return d->transport->isNetwork();
}

QString RtuConnection::lineText() const
{
    return d->transport->lineText(m_port);
}

QString RtuConnection::openError() const
{
    return d->openFailure ? d->openFailure->why : QString();
}

int RtuConnection::openErrno() const
{
    return d->openFailure ? d->openFailure->osError : 0;
}

qint64 RtuConnection::unansweredReadUs() const
{
    return d->transport->unansweredReadUs();
}

void RtuConnection::setTiming(LineTiming timing)
{
    d->transport->setTimeoutMs(timing.timeoutMs);
    d->gapMs = timing.gapMs;
}

void RtuConnection::setTrace(FrameTrace trace)
{
    d->trace = std::move(trace);
}

// The transport closes the port as it goes.
RtuConnection::~RtuConnection() = default;

bool RtuConnection::open()
{
    if (isOpen())
        return true;
    d->openFailure = d->transport->open();
    if (!d->openFailure)
        return true;
    // Callers that look at errno right after a failed open() find the reason there too.
    if (d->openFailure->osError != 0)
        errno = d->openFailure->osError;
    return false;
}

void RtuConnection::close() noexcept
{
    d->transport->close();
}

bool RtuConnection::isOpen() const
{
    return d->ctx() != nullptr;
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
void RtuConnection::Private::prepare(const QString &port, int unitId, int requestBytes)
{
    if (!ctx())
        fail(QStringLiteral("request on a closed connection to %1").arg(port));
    checkUnitId(unitId);
    if (modbus_set_slave(ctx(), unitId) == -1) {
        const int error = errno;
        fail(QStringLiteral("unit id %1 refused: %2").arg(unitId).arg(modbusErrorText(error)),
             error);
    }
    setLibraryTimeout(ctx(), modbus_set_response_timeout,
                      uint32_t(transport->responseTimeoutUs(requestBytes)));
    if (!transport->discardPending()) {
        const int error = errno;
        fail(QStringLiteral("%1 failed: %2").arg(transport->what(port), modbusErrorText(error)),
             error);
    }
}

void RtuConnection::Private::waitForGap() const
{
    if (gapMs > 0)
        std::this_thread::sleep_until(lastExchangeEnd + std::chrono::milliseconds(gapMs));
}

// Sends `request` (unit id, function and fields) with the library's framing; 0, or the error
// of a port that failed.
int RtuConnection::Private::send(const QByteArray &request)
{
    // A write to a connection that the peer has closed must fail, not end the process: the
    // RTU backend writes with a plain write().
    const netsocket::NoSigpipe noSigpipe;
    const int rc = modbus_send_raw_request(
        ctx(), reinterpret_cast<const uint8_t *>(request.constData()), request.size());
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

    const replycheck::Framing framing = transport->framing();
    report(FrameEvent::Kind::Sent, onTheWire(framing, request, true));
    if (const int sendError = send(request))
        portFailed(port, sendError);
    quint8 rsp[MODBUS_MAX_ADU_LENGTH] = {};
    const int rc = modbus_receive_confirmation(ctx(), rsp);
    const int error = errno;
    if (replycheck::isPortError(rc, error))
        portFailed(port, error);
    replycheck::Received got = replycheck::judge(framing, onTheWire(framing, request, false), rsp,
                                                 int(sizeof rsp), rc, error);
    if (!got.frame.isEmpty())
        report(FrameEvent::Kind::Received, got.frame);
    report(FrameEvent::Kind::Outcome, {}, outcomeText(got.reply));
    return got;
}

RegisterReply RtuConnection::readInputRegisters(quint16 address, int count, int unitId)
{
    checkQuantity(count, MODBUS_MAX_READ_REGISTERS, "register count");
    d->prepare(m_port, unitId, readRequestBytes);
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
    d->prepare(m_port, unitId, writeRequestBytes(values.size()));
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
    d->prepare(m_port, unitId, 1 + pdu.size() + 2);
    const replycheck::Received got = d->exchange(m_port, QByteArray(1, char(unitId)) + pdu);
    const auto outcome = got.reply.outcome();
    if (replyPdu && (outcome == RegisterReply::Outcome::Reply ||
                     outcome == RegisterReply::Outcome::Exception))
        *replyPdu = replycheck::pdu(d->transport->framing(), got.frame);
    return got.reply;
}

int RtuConnection::longestReadMs(int baud, int count)
{
    if (baud <= 0)
        return responseTimeoutMs;
    const qint64 wireBits = qint64(readRequestBytes + readReplyBytes(count)) * bitsPerChar;
    return responseTimeoutMs + int((wireBits * 1000 + baud - 1) / baud);
}
