// SPDX-License-Identifier: MIT
#include "textforms.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <charconv>
#include <cmath>

namespace textforms {

QString intText(qint64 value)
{
    return QString::number(value);
}

QString floatText(float value)
{
    const double d = value;
    if (std::isnan(d))
        return QStringLiteral("nan");
    if (std::isinf(d))
        return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, int(res.ptr - buf));
}

std::optional<int> parseDecimal(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    int pos = 0;
    bool negative = false;
    if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) {
        negative = t[0] == QLatin1Char('-');
        pos = 1;
    }
    if (pos == t.size())
        return std::nullopt;
    qint64 value = 0;
    for (; pos < t.size(); ++pos) {
        const QChar c = t[pos];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        if (value > qint64(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return int(value);
}

std::optional<int> parseUnitId(const QString &text)
{
    const auto v = parseDecimal(text);
    if (!v || *v < minUnitId || *v > maxUnitId)
        return std::nullopt;
    return v;
}

std::optional<double> parseNumber(const QString &text)
{
    bool ok = false;
    const double d = QLocale::c().toDouble(text, &ok);
    if (!ok)
        return std::nullopt;
    return d;
}

QString utcTimeText(const QDateTime &time)
{
    // QDateTime::toString() takes its digits from a locale (the system's in Qt 5).
    return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString yamlScalar(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/_.+-][A-Za-z0-9/_.+:@-]*$"));
    if (plain.match(text).hasMatch() && !text.contains(QLatin1String(": ")))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace textforms
