// SPDX-License-Identifier: MIT
#include "formats.h"

#include "textforms.h"

#include <QJsonDocument>
#include <QLocale>

#include <charconv>
#include <cmath>

namespace vt480::formats {

QString number(float value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return QString::fromLatin1(buf, int(res.ptr - buf));
}

double decimalValue(float value)
{
    if (!std::isfinite(value))
        return double(value);
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    double d = 0;
    std::from_chars(buf, end, d); // locale-free, unlike strtod under QCoreApplication's locale
    return d;
}

QString timeText(const QDateTime &time, Clock clock)
{
    if (clock == Clock::Utc)
        return textforms::utcTimeText(time);
    // The C locale: ASCII digits whatever the user's locale.
    const QLocale c = QLocale::c();
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc() / 60;
    const int minutes = offset < 0 ? -offset : offset;
    return c.toString(local, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray csvHeader()
{
    QByteArray line = "time,id,serial";
    for (const Quantity &q : quantities)
        line += ',' + QByteArray(q.key);
    return line + '\n';
}

QByteArray csvRow(const Record &record, Clock clock)
{
    // No field can hold a comma, a quote or a line break, so none is quoted.
    QString line = timeText(record.time, clock) + QLatin1Char(',') + textforms::intText(record.unitId) +
                   QLatin1Char(',') + textforms::intText(record.serial);
    for (float v : record.values)
        line += QLatin1Char(',') + number(v);
    return line.toUtf8() + '\n';
}

QJsonObject readTimes(const Record &record, bool olderOnly, Clock clock)
{
    QJsonObject o;
    for (size_t i = 0; i < quantities.size(); ++i) {
        const QDateTime &t = record.readAt[i];
        if (t.isValid() && (!olderOnly || t < record.time))
            o.insert(QLatin1String(quantities[i].key), timeText(t, clock));
    }
    return o;
}

QJsonObject jsonObject(const Record &record, Clock clock)
{
    QJsonObject o{{QStringLiteral("time"), timeText(record.time, clock)},
                  {QStringLiteral("id"), record.unitId},
                  {QStringLiteral("serial"), record.serial}};
    // The writer prints a finite double as the shortest text that reads back as that double,
    // and NaN and infinity as null.
    for (size_t i = 0; i < quantities.size(); ++i)
        o.insert(QLatin1String(quantities[i].key), decimalValue(record.values[i]));
    // The readings that an earlier pass read (the energies, read less often), with their time;
    // the others are of "time". Every value stays, so that each consumer (each of Home
    // Assistant's sensors) finds its own in every record.
    const QJsonObject older = readTimes(record, true, clock);
    if (!older.isEmpty())
        o.insert(QStringLiteral("read_at"), older);
    return o;
}

QByteArray jsonLine(const Record &record, Clock clock)
{
    return QJsonDocument(jsonObject(record, clock)).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray jsonDocument(const Record &record, Clock clock)
{
    return QJsonDocument(jsonObject(record, clock)).toJson(QJsonDocument::Indented);
}

QByteArray text(const Record &record, Clock clock)
{
    auto row = [](const QString &name, const QString &value, const char *unit) {
        QString line = (name + QLatin1Char(' ')).leftJustified(16) + value;
        if (*unit)
            line += QLatin1Char(' ') + QLatin1String(unit);
        return line + QLatin1Char('\n');
    };
    QString out = row(QStringLiteral("time"), timeText(record.time, clock), "") +
                  row(QStringLiteral("id"), textforms::intText(record.unitId), "") +
                  row(QStringLiteral("serial"), textforms::intText(record.serial), "");
    for (size_t i = 0; i < quantities.size(); ++i)
        out += row(QLatin1String(quantities[i].label), number(record.values[i]),
                   quantities[i].unit);
    return out.toUtf8();
}

} // namespace vt480::formats
