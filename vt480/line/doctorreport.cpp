// SPDX-License-Identifier: MIT
#include "doctorreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <map>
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

// Bounds of what a site serves: more is no serve's answer.
constexpr int mostLines = 64;
constexpr int mostMeters = 247;
constexpr int mostFindings = 64;
constexpr int mostExchanges = 200;

bool unitId(const QJsonValue &v, int &id)
{
    const double d = v.toDouble(-1);
    id = int(d);
    return v.isDouble() && d == double(id) && id >= 1 && id <= mostMeters;
}

std::optional<Finding> findingFrom(const QJsonObject &o)
{
    Finding f;
    f.rule = o.value(QLatin1String("rule")).toString();
    f.text = o.value(QLatin1String("text")).toString();
    f.evidence = o.value(QLatin1String("evidence")).toString();
    f.advice = o.value(QLatin1String("advice")).toString();
    f.since = QDateTime::fromString(o.value(QLatin1String("since")).toString(), Qt::ISODateWithMs);
    const QJsonArray ids = o.value(QLatin1String("ids")).toArray();
    if (f.rule.isEmpty() || ids.size() > mostMeters)
        return std::nullopt;
    for (const auto &v : ids) {
        int id = 0;
        if (!unitId(v, id))
            return std::nullopt;
        f.ids << id;
    }
    return f;
}

std::optional<MeterReport> meterFrom(const QJsonObject &o, const std::vector<qint64> &turnarounds)
{
    MeterReport m;
    if (!unitId(o.value(QLatin1String("id")), m.unitId))
        return std::nullopt;
    const QJsonObject outcomes = o.value(QLatin1String("outcomes")).toObject();
    for (int k = 0; k < outcomeCount; ++k) {
        const double n = outcomes.value(QLatin1String(outcomeLabel(outcomeAt(k)))).toDouble(0);
        if (!(n >= 0 && n < 1e18))
            return std::nullopt;
        m.outcomes[size_t(k)] = std::uint64_t(n);
    }
    m.turnaround = percentiles(turnarounds);
    m.turnaroundUs = turnarounds;
    return m;
}

// One line of the answer; an error text, or empty.
QString lineFrom(const QJsonObject &o, const QString &source, DoctorReport &out)
{
    const QString name = o.value(QLatin1String("name")).toString();
    const QString port = o.value(QLatin1String("port")).toString();
    out.line = QStringLiteral("%1 of the serve at %2")
                   .arg(name.isEmpty() || name == port ? port : QStringLiteral("%1 (%2)").arg(name, port),
                        source);
    out.fromServe = true;
    out.portName = port;
    const QJsonObject status = o.value(QLatin1String("port_status")).toObject();
    out.port.up = status.value(QLatin1String("up")).toBool();
    out.port.cause = status.value(QLatin1String("cause")).toString();
    const QJsonArray exchanges = o.value(QLatin1String("exchanges")).toArray();
    const QJsonArray meters = o.value(QLatin1String("meters")).toArray();
    const QJsonArray findings = o.value(QLatin1String("findings")).toArray();
    if (exchanges.size() > mostExchanges || meters.size() > mostMeters ||
        findings.size() > mostFindings)
        return QStringLiteral("more exchanges, meters or findings than a line has");
    std::map<int, std::vector<qint64>> turnarounds;
    for (const auto &v : exchanges) {
        const QJsonObject x = v.toObject();
        const double s = x.value(QLatin1String("turnaround_s")).toDouble(-1);
        int id = 0;
        if (unitId(x.value(QLatin1String("id")), id) && s >= 0 && s < 3600)
            turnarounds[id].push_back(qint64(s * 1e6));
    }
    for (const auto &v : meters) {
        const QJsonObject m = v.toObject();
        int id = 0;
        (void)unitId(m.value(QLatin1String("id")), id); // checked again below
        const auto meter = meterFrom(m, turnarounds[id]);
        if (!meter)
            return QStringLiteral("a meter without a valid id or counts");
        out.meters.push_back(*meter);
    }
    for (const auto &v : findings) {
        const auto f = findingFrom(v.toObject());
        if (!f)
            return QStringLiteral("a finding without a rule, or with an invalid id");
        out.findings.push_back(*f);
    }
    return {};
}

} // namespace

std::vector<DoctorReport> reportsFromServe(const QByteArray &json, const QString &source,
                                           QString &error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    const QJsonArray lines = doc.object().value(QLatin1String("lines")).toArray();
    if (!doc.isObject() || !doc.object().value(QLatin1String("lines")).isArray()) {
        error = QStringLiteral("not the JSON of /exchanges.json");
        return {};
    }
    if (lines.size() > mostLines) {
        error = QStringLiteral("more lines than a site has");
        return {};
    }
    std::vector<DoctorReport> out;
    for (const auto &v : lines) {
        DoctorReport r;
        error = lineFrom(v.toObject(), source, r);
        if (!error.isEmpty())
            return {};
        out.push_back(std::move(r));
    }
    return out;
}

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
    QString text = report.fromServe
                       ? QStringLiteral("line %1: counts since it started, turnarounds of its "
                                        "last exchanges")
                             .arg(report.line)
                       : QStringLiteral("line %1, %2 s of exchanges")
                             .arg(report.line)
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
