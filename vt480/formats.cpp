// SPDX-License-Identifier: MIT
#include "formats.h"

#include "textforms.h"

#include <QJsonDocument>

namespace vt480::formats {

QString timeText(const QDateTime &time)
{
    return textforms::utcTimeText(time);
}

QByteArray csvHeader()
{
    QByteArray line = "time,id,serial";
    for (const Quantity &q : quantities)
        line += ',' + QByteArray(q.key);
    return line + '\n';
}

QByteArray csvRow(const Record &record)
{
    // No field can hold a comma, a quote or a line break, so none is quoted.
    QString line = timeText(record.time) + QLatin1Char(',') + textforms::intText(record.unitId) +
                   QLatin1Char(',') + textforms::intText(record.serial);
    for (float v : record.values)
        line += QLatin1Char(',') + textforms::floatText(v);
    return line.toUtf8() + '\n';
}

QJsonObject jsonObject(const Record &record)
{
    QJsonObject o{{QStringLiteral("time"), timeText(record.time)},
                  {QStringLiteral("id"), record.unitId},
                  {QStringLiteral("serial"), record.serial}};
    // The writer prints a finite double as the shortest text that reads back as that double,
    // so a reading widened from float32 reads back exactly; it prints NaN and infinity as null.
    for (size_t i = 0; i < quantities.size(); ++i)
        o.insert(QLatin1String(quantities[i].key), double(record.values[i]));
    return o;
}

QByteArray jsonLine(const Record &record)
{
    return QJsonDocument(jsonObject(record)).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray jsonDocument(const Record &record)
{
    return QJsonDocument(jsonObject(record)).toJson(QJsonDocument::Indented);
}

QByteArray text(const Record &record)
{
    auto row = [](const QString &name, const QString &value, const char *unit) {
        QString line = (name + QLatin1Char(' ')).leftJustified(16) + value;
        if (*unit)
            line += QLatin1Char(' ') + QLatin1String(unit);
        return line + QLatin1Char('\n');
    };
    QString out = row(QStringLiteral("time"), timeText(record.time), "") +
                  row(QStringLiteral("id"), textforms::intText(record.unitId), "") +
                  row(QStringLiteral("serial"), textforms::intText(record.serial), "");
    for (size_t i = 0; i < quantities.size(); ++i)
        out += row(QLatin1String(quantities[i].label), textforms::floatText(record.values[i]),
                   quantities[i].unit);
    return out.toUtf8();
}

} // namespace vt480::formats
