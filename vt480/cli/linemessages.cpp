// SPDX-License-Identifier: MIT
#include "linemessages.h"

#include "cli.h"
#include "formats.h"

namespace vt480::cli {

QString durationText(qint64 ms)
{
    const qint64 s = (ms + 500) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

QString eventText(const MeterSilent &event)
{
    return QStringLiteral("id %1: %2").arg(event.unitId).arg(event.cause.what);
}

QString eventText(const MeterBack &event)
{
    return QStringLiteral("id %1 answers again after %2 silent")
        .arg(event.unitId)
        .arg(durationText(event.silentMs));
}

QString eventText(const PortLost &event)
{
    return QStringLiteral("%1; trying again every %2 s")
        .arg(event.cause.what)
        .arg(event.retryMs / 1000);
}

QString eventText(const PortBack &event)
{
    return QStringLiteral("port %1 is back after %2 down")
        .arg(event.port)
        .arg(durationText(event.downMs));
}

PollEvents messageLines(const QString &command)
{
    const auto line = [command](const auto &event) {
        message(formats::timeText(event.time) + QLatin1Char(' ') + eventText(event), command);
    };
    PollEvents e;
    e.meterSilent = line;
    e.meterBack = line;
    e.portLost = line;
    e.portBack = line;
    return e;
}

} // namespace vt480::cli
