// SPDX-License-Identifier: MIT
#include "sniffformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vt480::sniff {

namespace {

QString hex(int value, int width)
{
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0')).toUpper();
}

} // namespace

QString textLine(const Observation &o)
{
    QString line = QStringLiteral("%1 %2").arg(o.timeUs).arg(
        QLatin1String(directionName(o.direction)), -7);
    if (o.id >= 0)
        line += QStringLiteral(" id %1").arg(o.id);
    if (o.function >= 0)
        line += QStringLiteral(" fn %1").arg(hex(o.function, 2));
    if (o.address >= 0)
        line += QStringLiteral(" addr 0x%1 count %2").arg(hex(o.address, 4)).arg(o.count);
    if (o.turnaroundUs >= 0)
        line += QStringLiteral(" turnaround %1 us").arg(o.turnaroundUs);
    for (const RegisterValue &v : o.values) {
        line += QStringLiteral(" %1=%2").arg(v.name, v.value);
        if (!v.unit.isEmpty())
            line += QLatin1Char(' ') + v.unit;
    }
    if (o.failure != Failure::None)
        line += QStringLiteral(" %1").arg(QLatin1String(failureName(o.failure)));
    if (o.failure == Failure::Exception)
        line += QStringLiteral(" %1").arg(hex(o.exceptionCode, 2));
    if (o.failure == Failure::CrcError || o.failure == Failure::Collision ||
        o.direction == Direction::Unknown)
        line += QStringLiteral(" bytes %1").arg(QString::fromLatin1(o.bytes.toHex(' ')));
    return line;
}

QString jsonLine(const Observation &o)
{
    QJsonObject j{{QStringLiteral("time_us"), double(o.timeUs)},
                  {QStringLiteral("direction"), QLatin1String(directionName(o.direction))}};
    auto putInt = [&](const char *key, int value) {
        if (value >= 0)
            j.insert(QLatin1String(key), value);
    };
    putInt("id", o.id);
    putInt("function", o.function);
    putInt("address", o.address);
    putInt("count", o.count);
    if (o.turnaroundUs >= 0)
        j.insert(QStringLiteral("turnaround_us"), double(o.turnaroundUs));
    if (o.failure != Failure::None)
        j.insert(QStringLiteral("failure"), QLatin1String(failureName(o.failure)));
    if (o.failure == Failure::Exception)
        j.insert(QStringLiteral("exception"), o.exceptionCode);
    if (!o.values.empty()) {
        QJsonObject values;
        for (const RegisterValue &v : o.values) {
            bool number = false;
            const double d = v.value.toDouble(&number);
            values.insert(v.name, number ? QJsonValue(d) : QJsonValue(v.value));
        }
        j.insert(QStringLiteral("values"), values);
    }
    if (!o.event)
        j.insert(QStringLiteral("bytes"), QString::fromLatin1(o.bytes.toHex()));
    return QString::fromUtf8(QJsonDocument(j).toJson(QJsonDocument::Compact));
}

} // namespace vt480::sniff
