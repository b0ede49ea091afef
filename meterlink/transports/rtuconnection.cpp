// SPDX-License-Identifier: MIT
#include "rtuconnection.h"

#include "lineexchange.h"
#include "linkerror.h"
#include "replycheck.h"
#include "textforms.h"
#include "transport.h"

#include <modbus.h>

#include <cerrno>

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
    std::unique_ptr<LineExchange> line;
    std::optional<OpenFailure> openFailure; // of the last open()

    modbus_t *ctx() const { return transport->context(); }
    void prepare(const QString &port, int unitId);
};

RtuConnection::RtuConnection(QString port, int baud, LineTiming timing)
    : m_port(std::move(port)), m_baud(baud), d(std::make_unique<Private>())
{
    d->transport = Transport::make(m_port, m_baud, timing.timeoutMs);
    d->line = std::make_unique<LineExchange>(*d->transport, m_port, timing.gapMs);
    d->line->setTrace(frametrace::defaultTrace());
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
    d->line->setGapMs(timing.gapMs);
}

void RtuConnection::setTrace(FrameTrace trace)
{
    d->line->setTrace(std::move(trace));
}

// The transport closes the port as it goes.
RtuConnection::~RtuConnection() = default;

bool RtuConnection::open()
{
    if (isOpen())
        return true;
    d->openFailure = d->transport->open();
    // The guard and the silence outlive a close: the meter's late reply is still on its way
    // to a port that is opened again at once (the windows close it between two passes).
    if (!d->openFailure) {
        d->line->opened();
        return true;
    }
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

} // namespace

// Checks what the request needs; the exchange itself cleans the line before it sends.
void RtuConnection::Private::prepare(const QString &port, int unitId)
{
    if (!ctx())
        fail(QStringLiteral("request on a closed connection to %1").arg(port));
    checkUnitId(unitId);
    // The RTU backend lets only this unit's frames through as whole replies.
    if (modbus_set_slave(ctx(), unitId) == -1) {
        const int error = errno;
        fail(QStringLiteral("unit id %1 refused: %2").arg(unitId).arg(modbusErrorText(error)),
             error);
    }
}

int RtuConnection::lateCount() const
{
    return d->line->lateCount();
}

qint64 RtuConnection::guardUs() const
{
    return d->line->guardUs();
}

const QByteArray &RtuConnection::lastSent() const
{
    return d->line->lastSent();
}

const QByteArray &RtuConnection::lastReceived() const
{
    return d->line->lastReceived();
}

int RtuConnection::serialFd() const
{
    return isNetwork() ? -1 : d->transport->fd();
}

qint64 RtuConnection::silenceUs() const
{
    return d->transport->silenceUs();
}

RegisterReply RtuConnection::readInputRegisters(quint16 address, int count, int unitId)
{
    checkQuantity(count, MODBUS_MAX_READ_REGISTERS, "register count");
    d->prepare(m_port, unitId);
    QByteArray request;
    request.append(char(unitId)).append(char(0x04));
    request.append(char(address >> 8)).append(char(address & 0xFF));
    request.append(char(count >> 8)).append(char(count & 0xFF));
    return d->line->run(request, d->transport->responseTimeoutUs(readRequestBytes)).reply;
}

RegisterReply RtuConnection::writeMultipleRegisters(quint16 address, const QVector<quint16> &values,
                                                    int unitId)
{
    checkQuantity(values.size(), MODBUS_MAX_WRITE_REGISTERS, "value count");
    d->prepare(m_port, unitId);
    QByteArray request;
    request.append(char(unitId)).append(char(0x10));
    request.append(char(address >> 8)).append(char(address & 0xFF));
    request.append(char(values.size() >> 8)).append(char(values.size() & 0xFF));
    request.append(char(values.size() * 2));
    for (quint16 v : values)
        request.append(char(v >> 8)).append(char(v & 0xFF));
    return d->line->run(request, d->transport->responseTimeoutUs(writeRequestBytes(values.size())))
        .reply;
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
    d->prepare(m_port, unitId);
    const replycheck::Received got = d->line->run(QByteArray(1, char(unitId)) + pdu,
                                                  d->transport->responseTimeoutUs(1 + pdu.size() + 2));
    const auto outcome = got.reply.outcome();
    if (replyPdu && (outcome == RegisterReply::Outcome::Answered ||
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
