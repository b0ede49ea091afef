// SPDX-License-Identifier: MIT
#include "doctorjson.h"

#include "formats.h"

#include <QList>

namespace vt480::doctorjson {

namespace {

QJsonValue timeOrNull(const QDateTime &time)
{
    return time.isValid() ? QJsonValue(formats::timeText(time)) : QJsonValue(QJsonValue::Null);
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Counts above 2^53 lose their last digits in JSON's doubles; no counter here gets there.
QJsonValue count(std::uint64_t n)
{
    return QJsonValue(double(n));
}

QJsonValue hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

QJsonObject portStatus(const PortStatus &status)
{
    return QJsonObject{{QStringLiteral("up"), status.up},
                       {QStringLiteral("cause"),
                        status.up ? QJsonValue(QJsonValue::Null) : textOrNull(status.cause)},
                       {QStringLiteral("since"), timeOrNull(status.since)}};
}

QJsonObject portErrors(const PortErrors &errors)
{
    const auto kept = [&errors](std::uint64_t n) {
        return errors.kept ? count(n) : QJsonValue(QJsonValue::Null);
    };
    return QJsonObject{{QStringLiteral("kept"), errors.kept},
                       {QStringLiteral("framing"), kept(errors.framing)},
                       {QStringLiteral("parity"), kept(errors.parity)},
                       {QStringLiteral("overrun"), kept(errors.overrun)},
                       {QStringLiteral("break"), kept(errors.breaks)}};
}

QJsonArray findings(const std::vector<Finding> &all)
{
    QJsonArray out;
    for (const Finding &f : all) {
        QJsonArray ids;
        for (int id : f.ids)
            ids.append(id);
        out.append(QJsonObject{{QStringLiteral("rule"), f.rule},
                               {QStringLiteral("ids"), ids},
                               {QStringLiteral("text"), f.text},
                               {QStringLiteral("evidence"), f.evidence},
                               {QStringLiteral("advice"), f.advice},
                               {QStringLiteral("since"), timeOrNull(f.since)}});
    }
    return out;
}

void addMeterCause(QJsonObject &meter, const MeterState &state)
{
    meter.insert(QStringLiteral("problem"), textOrNull(state.problem));
    meter.insert(
        QStringLiteral("last_failure"),
        state.lastFailure
            ? QJsonValue(QJsonObject{{QStringLiteral("cause"), state.lastFailure->cause},
                                     {QStringLiteral("time"), timeOrNull(state.lastFailure->time)}})
            : QJsonValue(QJsonValue::Null));
    meter.insert(QStringLiteral("last_answered"), state.lastAnswered
                                                      ? timeOrNull(*state.lastAnswered)
                                                      : QJsonValue(QJsonValue::Null));
}

QJsonObject exchange(const ExchangeRecord &r)
{
    const bool failed = r.outcome != ExchangeOutcome::Answered;
    const bool exception = r.outcome == ExchangeOutcome::Exception;
    return QJsonObject{
        {QStringLiteral("seq"), count(r.seq)},
        {QStringLiteral("time"), timeOrNull(QDateTime::fromMSecsSinceEpoch(r.timeMs, Qt::UTC))},
        {QStringLiteral("id"), r.unitId},
        {QStringLiteral("function"), r.function},
        {QStringLiteral("address"), r.address},
        {QStringLiteral("count"), r.count},
        {QStringLiteral("outcome"), QLatin1String(outcomeLabel(r.outcome))},
        {QStringLiteral("exception"), exception ? QJsonValue(r.exceptionCode) : QJsonValue()},
        {QStringLiteral("seconds"), r.seconds},
        {QStringLiteral("turnaround_s"),
         r.turnaroundUs < 0 ? QJsonValue() : QJsonValue(double(r.turnaroundUs) / 1e6)},
        {QStringLiteral("gateway"), r.gateway},
        {QStringLiteral("sent"), failed ? hex(r.sent) : QJsonValue()},
        {QStringLiteral("received"), failed ? hex(r.received) : QJsonValue()},
    };
}

QJsonObject meterCounts(const MeterState &state)
{
    QJsonObject outcomes;
    for (int i = 0; i < outcomeCount; ++i)
        outcomes.insert(QLatin1String(outcomeLabel(outcomeAt(i))),
                        count(state.outcomes[size_t(i)]));
    QJsonArray buckets;
    for (std::uint64_t n : state.turnarounds.buckets)
        buckets.append(count(n));
    const QJsonObject turnaround{{QStringLiteral("buckets"), buckets},
                                 {QStringLiteral("count"), count(state.turnarounds.count)},
                                 {QStringLiteral("sum_s"), state.turnarounds.sumSeconds}};
    return QJsonObject{{QStringLiteral("id"), state.unitId},
                       {QStringLiteral("outcomes"), outcomes},
                       {QStringLiteral("turnaround"), turnaround}};
}

std::optional<std::vector<std::uint64_t>> sinceList(const QByteArray &query, int lines)
{
    std::vector<std::uint64_t> since;
    if (query.isEmpty())
        return since;
    // One parameter, since: anything else is a reader that expects what this is not.
    if (!query.startsWith("since="))
        return std::nullopt;
    const int most = qMax(1, lines);
    if (query.size() > 6 + 21 * most) // at most `most` numbers of 20 digits and their commas
        return std::nullopt;
    const QList<QByteArray> numbers = query.mid(6).split(',');
    if (numbers.size() > most)
        return std::nullopt;
    for (const QByteArray &n : numbers) {
        if (n.isEmpty() || n.size() > 20)
            return std::nullopt;
        for (char c : n) {
            if (c < '0' || c > '9')
                return std::nullopt;
        }
        bool ok = false;
        since.push_back(n.toULongLong(&ok));
        if (!ok)
            return std::nullopt; // above 2^64
    }
    return since;
}

} // namespace vt480::doctorjson
