// SPDX-License-Identifier: MIT
#include "doctorreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vt480 {

namespace {

// "12.3 ms" for a turnaround.
QString millis(qint64 us)
{
    return QStringLiteral("%1 ms").arg(double(us) / 1000.0, 0, 'f', 2);
}

QString idList(const QVector<int> &ids)
{
    QStringList out;
    for (int id : ids)
        out << QString::number(id);
    return out.join(QStringLiteral(", "));
}

QJsonObject percentileJson(const Percentiles &p)
{
    return {{QStringLiteral("p50_us"), p.p50},
            {QStringLiteral("p90_us"), p.p90},
            {QStringLiteral("p99_us"), p.p99},
            {QStringLiteral("max_us"), p.max}};
}

QJsonObject findingJson(const Finding &f)
{
    QJsonArray ids;
    for (int id : f.ids)
        ids.append(id);
    return {{QStringLiteral("rule"), f.rule},
            {QStringLiteral("ids"), ids},
            {QStringLiteral("text"), f.text},
            {QStringLiteral("evidence"), f.evidence},
            {QStringLiteral("advice"), f.advice},
            {QStringLiteral("since"), f.since.isValid()
                                          ? QJsonValue(f.since.toUTC().toString(Qt::ISODateWithMs))
                                          : QJsonValue()}};
}

} // namespace

std::optional<Percentiles> percentiles(std::vector<qint64> samples)
{
    if (samples.empty())
        return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double share) {
        // Nearest rank: the smallest sample with at least `share` of them at or below it.
        const auto k = size_t(std::ceil(share * double(samples.size())));
        return samples[std::clamp<size_t>(k, 1, samples.size()) - 1];
    };
    return Percentiles{rank(0.50), rank(0.90), rank(0.99), samples.back()};
}

std::uint64_t MeterReport::exchanges() const
{
    return std::accumulate(outcomes.begin(), outcomes.end(), std::uint64_t(0));
}

QByteArray reportText(const DoctorReport &report)
{
    QString text = QStringLiteral("line %1, %2 s of exchanges").arg(report.line)
                       .arg(report.seconds, 0, 'f', 0);
    if (!report.port.up && !report.port.cause.isEmpty())
        text += QStringLiteral("; port down: %1").arg(report.port.cause);
    text += QLatin1Char('\n');
    for (const MeterReport &m : report.meters) {
        QStringList counts;
        for (int k = 0; k < outcomeCount; ++k) {
            if (m.outcomes[size_t(k)] > 0)
                counts << QStringLiteral("%1 %2").arg(m.outcomes[size_t(k)])
                              .arg(QLatin1String(outcomeLabel(outcomeAt(k))));
        }
        text += QStringLiteral("id %1: %2 exchanges%3%4\n")
                    .arg(m.unitId)
                    .arg(m.exchanges())
                    .arg(counts.isEmpty() ? QString() : QStringLiteral(": ") + counts.join(QStringLiteral(", ")))
                    .arg(m.turnaround ? QStringLiteral("; turnaround p50 %1, p90 %2, p99 %3, max %4")
                                            .arg(millis(m.turnaround->p50), millis(m.turnaround->p90),
                                                 millis(m.turnaround->p99), millis(m.turnaround->max))
                                      : QString());
    }
    if (report.findings.empty())
        text += QStringLiteral("no findings: the line looks healthy\n");
    for (const Finding &f : report.findings) {
        text += QStringLiteral("finding %1%2: %3\n  evidence: %4\n  try: %5\n")
                    .arg(f.rule,
                         f.ids.isEmpty() ? QString() : QStringLiteral(" (id %1)").arg(idList(f.ids)),
                         f.text, f.evidence, f.advice);
    }
    return text.toUtf8();
}

QByteArray reportJson(const DoctorReport &report)
{
    QJsonArray meters;
    for (const MeterReport &m : report.meters) {
        QJsonObject outcomes;
        for (int k = 0; k < outcomeCount; ++k)
            outcomes.insert(QLatin1String(outcomeLabel(outcomeAt(k))), qint64(m.outcomes[size_t(k)]));
        meters.append(QJsonObject{
            {QStringLiteral("id"), m.unitId},
            {QStringLiteral("exchanges"), qint64(m.exchanges())},
            {QStringLiteral("outcomes"), outcomes},
            {QStringLiteral("turnaround"),
             m.turnaround ? QJsonValue(percentileJson(*m.turnaround)) : QJsonValue()}});
    }
    QJsonArray findings;
    for (const Finding &f : report.findings)
        findings.append(findingJson(f));
    const QJsonObject port{{QStringLiteral("up"), report.port.up},
                           {QStringLiteral("cause"), report.port.cause}};
    const QJsonObject out{{QStringLiteral("line"), report.line},
                          {QStringLiteral("seconds"), report.seconds},
                          {QStringLiteral("port"), port},
                          {QStringLiteral("meters"), meters},
                          {QStringLiteral("findings"), findings},
                          {QStringLiteral("healthy"), report.findings.empty()}};
    return QJsonDocument(out).toJson(QJsonDocument::Indented);
}

} // namespace vt480
