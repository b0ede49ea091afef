// SPDX-License-Identifier: MIT
#include "link.h"

#include "linkerror.h"
#include "portholder.h"
#include "rtuconnection.h"

#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vt480 {

namespace {

QString addressText(quint16 address)
{
    return QStringLiteral("0x") +
           QString::number(address, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

} // namespace

QString replyFailureText(const RegisterReply &reply, int unitId, const QString &line,
                         quint16 address)
{
    switch (reply.outcome()) {
    case RegisterReply::Outcome::NoAnswer:
        return QStringLiteral("no answer from id %1 at %2").arg(unitId).arg(line);
    case RegisterReply::Outcome::Exception:
        return QStringLiteral("%1 from id %2 at address %3")
            .arg(reply.exceptionText())
            .arg(unitId)
            .arg(addressText(address));
    case RegisterReply::Outcome::CutShort:
    case RegisterReply::Outcome::CrcError:
    case RegisterReply::Outcome::OtherUnit:
    case RegisterReply::Outcome::WrongShape:
    case RegisterReply::Outcome::Echo:
    case RegisterReply::Outcome::Garbage:
    case RegisterReply::Outcome::Late:
    case RegisterReply::Outcome::Answered:
        break;
    }
    return QStringLiteral("invalid reply from id %1 at address %2: %3")
        .arg(unitId)
        .arg(addressText(address), reply.reason());
}

Failure openLink(RtuConnection &link, const FrameTrace &trace)
{
    using Cause = Failure::PortCause;
    if (trace)
        link.setTrace(trace);
    if (link.open())
        return {};
    // The error of the system call that refused the port; the file itself tells missing from
    // present.
    const int error = link.openErrno();
    const QString port = link.port();
    if (port.isEmpty())
        return Failure::port(QStringLiteral("no port given"), Cause::NoPort);
    if (link.isNetwork())
        return Failure::port(QStringLiteral("cannot connect to %1 (%2)").arg(port, link.openError()),
                             Cause::CannotConnect, error);
    const QFileInfo info(port);
    Cause cause = Cause::Other;
    QString why;
    if (!info.exists() || error == ENOENT || error == ENODEV || error == ENXIO) {
        cause = Cause::Missing;
        why = QStringLiteral("missing");
    } else if (error == EACCES || error == EPERM || !info.isReadable() || !info.isWritable()) {
        cause = Cause::PermissionDenied;
        why = QStringLiteral("permission denied; is the user in the dialout group?");
    } else if (error == EBUSY || error == EAGAIN || error == EWOULDBLOCK) {
        cause = Cause::Busy;
        const auto holder = findPortHolder(port);
        why = holder ? QStringLiteral("busy: ") + holder->text()
                     : QStringLiteral("busy: another program is using it");
    } else if (error == ENOTTY || error == EINVAL) {
        cause = Cause::NotSerial;
        why = QStringLiteral("not a serial port");
    } else {
        why = QString::fromLocal8Bit(std::strerror(error));
    }
    return Failure::port(QStringLiteral("cannot open port %1 (%2)").arg(port, why), cause, error);
}

Exchange exchangeOf(const RtuConnection &link, int unitId, const RegisterReply &reply,
                    int lateBefore)
{
    Exchange x;
    x.unitId = unitId;
    x.outcome = reply.outcome();
    x.exceptionCode = reply.exceptionCode();
    x.turnaroundUs = reply.turnaroundUs();
    x.lateDiscards = link.lateCount() - lateBefore;
    if (reply.failed()) {
        x.sent = link.lastSent();
        x.received = link.lastReceived();
    }
    return x;
}

Failure readRegister(RtuConnection &link, int unitId, const regmap::Register &reg,
                     QVector<quint16> &words, const ExchangeObserver &observer)
{
    const auto start = std::chrono::steady_clock::now();
    const int lateBefore = link.lateCount();
    const auto observe = [&](Exchange x) {
        if (!observer)
            return;
        x.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        x.function = 0x04;
        x.address = reg.address;
        x.count = reg.words;
        observer(x);
    };
    try {
        const RegisterReply reply = link.readInputRegisters(reg.address, reg.words, unitId);
        // A well-formed reply may carry fewer words than asked; nothing may read past them,
        // and it is no reply to count as one.
        const bool tooShort = !reply.failed() && reply.words().size() < reg.words;
        Exchange x = exchangeOf(link, unitId, reply, lateBefore);
        if (tooShort) {
            x.outcome = Exchange::Outcome::WrongShape;
            x.sent = link.lastSent();
            x.received = link.lastReceived();
        }
        observe(std::move(x));
        if (reply.failed())
            return Failure::meter(replyFailureText(reply, unitId, link.lineText(), reg.address));
        if (tooShort)
            return Failure::meter(QStringLiteral("invalid reply from id %1 at address %2: %3 "
                                                 "word(s) for %4")
                                      .arg(unitId)
                                      .arg(addressText(reg.address))
                                      .arg(reply.words().size())
                                      .arg(reg.words));
        words = reply.words();
        return {};
    } catch (const LinkError &e) {
        Exchange x;
        x.unitId = unitId;
        x.outcome = Exchange::Outcome::NoAnswer;
        x.portFailed = true;
        x.lateDiscards = link.lateCount() - lateBefore;
        observe(std::move(x));
        return Failure::port(QString::fromStdString(e.what()), Failure::PortCause::Failed,
                             e.osError());
    }
}

} // namespace vt480
