// SPDX-License-Identifier: MIT
#include "statuspage.h"

#include "doctorjson.h"
#include "formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cmath>

namespace vt480 {

namespace {

QJsonValue orNull(bool known, const QJsonValue &value)
{
    return known ? value : QJsonValue(QJsonValue::Null);
}

// Room for /history.json's frame and a meter's, and for each point of a meter: its time (13
// digits) and two readings of up to 9 digits with sign and point, and their commas. A reading
// with an exponent may take more: the buffer then grows.
constexpr int historyJsonStart = 96;
constexpr int historyJsonPerPoint = 36;

template <typename Number>
void appendNumber(QByteArray &json, Number n)
{
    char buf[32];
    json.append(buf, int(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

// The shortest text that reads back as the float, as vt480 read --format json writes it; null
// for a gap, and for NaN and infinity, which JSON has no text for.
void appendReading(QByteArray &json, bool gap, float value)
{
    if (gap || !std::isfinite(value))
        json += "null";
    else
        appendNumber(json, value);
}

} // namespace

namespace {

QJsonObject lineReadings(const SiteLine &site)
{
    const LineSnapshot line = site.state->snapshot();
    QJsonArray meters;
    for (const MeterState &m : line.meters) {
        QJsonObject readings;
        const bool answered = m.newest.has_value();
        if (answered) {
            // The same numbers as vt480 read --format json: null for one that is no number.
            const QJsonObject record = formats::jsonObject(*m.newest);
            for (const Quantity &q : quantities)
                readings.insert(QLatin1String(q.key), record.value(QLatin1String(q.key)));
        }
        QJsonObject meter{
            {QStringLiteral("id"), m.unitId},
            {QStringLiteral("serial"), orNull(answered, answered ? m.newest->serial : 0)},
            {QStringLiteral("up"), m.up},
            {QStringLiteral("last_success"),
             orNull(answered, answered ? formats::timeText(m.newest->time) : QString())},
            {QStringLiteral("readings"), orNull(answered, readings)},
            // Each reading's own time: the energies are read less often than the rest.
            {QStringLiteral("read_at"),
             orNull(answered, answered ? formats::readTimes(*m.newest, false) : QJsonObject())},
            {QStringLiteral("passes"), m.passes},
            {QStringLiteral("failed_passes"), m.failedPasses},
            {QStringLiteral("timeouts"), m.timeouts},
        };
        doctorjson::addMeterCause(meter, m);
        meters.append(meter);
    }
    // The line's gateway: null where serve runs none.
    const LineUsers &u = line.users;
    const QJsonValue gateway =
        orNull(u.gateway, QJsonObject{{QStringLiteral("clients"), u.gatewayClients},
                                      {QStringLiteral("requests"), u.gatewayRequests}});
    return QJsonObject{{QStringLiteral("name"), site.name},
                       {QStringLiteral("port"), line.port},
                       {QStringLiteral("port_up"), line.portStatus.up},
                       {QStringLiteral("port_status"), doctorjson::portStatus(line.portStatus)},
                       {QStringLiteral("meters"), meters},
                       {QStringLiteral("gateway"), gateway},
                       {QStringLiteral("findings"), doctorjson::findings(line.findings)}};
}

// One line's part of /exchanges.json: its ring after `since`, newest last and at most
// maxRecordsPerLine of them, and what the doctor reads beside it.
QJsonObject lineExchanges(const SiteLine &site, std::uint64_t since)
{
    // The snapshot first: a record newer than its seq may come in between, and is then served
    // now and not again (the reader asks from the newest seq it got).
    const LineSnapshot line = site.state->snapshot();
    std::vector<ExchangeRecord> records = site.state->exchangesSince(since);
    const size_t from = records.size() > size_t(doctorjson::maxRecordsPerLine)
                            ? records.size() - size_t(doctorjson::maxRecordsPerLine)
                            : 0;
    QJsonArray exchanges;
    std::uint64_t newest = since;
    for (size_t i = from; i < records.size(); ++i) {
        exchanges.append(doctorjson::exchange(records[i]));
        newest = qMax(newest, records[i].seq);
    }
    QJsonArray meters;
    for (const MeterState &m : line.meters)
        meters.append(doctorjson::meterCounts(m));
    return QJsonObject{{QStringLiteral("name"), site.name},
                       {QStringLiteral("port"), line.port},
                       {QStringLiteral("seq"), double(qMax(newest, line.exchangeSeq))},
                       {QStringLiteral("port_status"), doctorjson::portStatus(line.portStatus)},
                       {QStringLiteral("port_errors"), doctorjson::portErrors(line.portErrors)},
                       {QStringLiteral("exchanges"), exchanges},
                       {QStringLiteral("meters"), meters},
                       {QStringLiteral("findings"), doctorjson::findings(line.findings)}};
}

// A JSON string of `text`.
void appendString(QByteArray &json, const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    json.append(array.constData() + 1, array.size() - 2); // without the brackets
}

// One line's part of /history.json, read in place: its port and each meter's points.
void appendLineHistory(QByteArray &json, const LineState &line, const QDateTime &now)
{
    json += "{\"port\":";
    appendString(json, line.port());
    json += ",\"meters\":[";
    bool firstMeter = true;
    line.readHistory(now, [&json, &firstMeter](int unitId, const HistoryRing &points,
                                               size_t first) {
        json += firstMeter ? "{\"id\":" : ",{\"id\":";
        firstMeter = false;
        appendNumber(json, unitId);
        const auto array = [&](const char *name, auto value) {
            json += name;
            for (size_t i = first; i < points.size(); ++i) {
                if (i > first)
                    json += ',';
                value(points[i]);
            }
            json += ']';
        };
        array(",\"time_ms\":[", [&json](const HistoryPoint &p) { appendNumber(json, p.timeMs); });
        array(",\"active_w\":[",
              [&json](const HistoryPoint &p) { appendReading(json, p.gap, p.activeW); });
        array(",\"voltage_v\":[",
              [&json](const HistoryPoint &p) { appendReading(json, p.gap, p.voltageV); });
        json += '}';
    });
    json += "]}";
}

} // namespace

QByteArray StatusBoard::readingsJson(const QDateTime &now) const
{
    QJsonArray units;
    for (size_t i = 0; i < quantities.size(); ++i)
        units.append(QJsonObject{{QStringLiteral("key"), QLatin1String(quantities[i].key)},
                                 {QStringLiteral("label"), QLatin1String(quantities[i].label)},
                                 {QStringLiteral("unit"), QLatin1String(quantities[i].unit)},
                                 {QStringLiteral("decimals"), displayDecimals[i]}});
    QJsonArray lines;
    for (const SiteLine &line : m_site.lines())
        lines.append(lineReadings(line));
    const MqttStatus m = m_site.mqtt();
    const QJsonValue mqtt =
        orNull(!m.broker.isEmpty(), QJsonObject{{QStringLiteral("broker"), m.broker},
                                                {QStringLiteral("connected"), m.connected}});
    return QJsonDocument(QJsonObject{{QStringLiteral("time"), formats::timeText(now)},
                                     {QStringLiteral("quantities"), units},
                                     {QStringLiteral("lines"), lines},
                                     {QStringLiteral("mqtt"), mqtt}})
        .toJson(QJsonDocument::Compact);
}

QByteArray StatusBoard::exchangesJson(const std::vector<std::uint64_t> &since,
                                      const QDateTime &now) const
{
    QJsonArray outcomes;
    for (int i = 0; i < outcomeCount; ++i)
        outcomes.append(QLatin1String(outcomeLabel(outcomeAt(i))));
    QJsonArray bounds;
    for (double b : TurnaroundTimes::bounds())
        bounds.append(b);
    QJsonArray lines;
    const std::vector<SiteLine> site = m_site.lines();
    for (size_t i = 0; i < site.size(); ++i) {
        // One number for every line, or one a line; a line past the list reads its whole ring.
        const std::uint64_t from = since.size() == 1 ? since[0] : i < since.size() ? since[i] : 0;
        lines.append(lineExchanges(site[i], from));
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("time"), formats::timeText(now)},
                                     {QStringLiteral("outcomes"), outcomes},
                                     {QStringLiteral("turnaround_bounds_s"), bounds},
                                     {QStringLiteral("lines"), lines}})
        .toJson(QJsonDocument::Compact);
}

int StatusBoard::lineCount() const
{
    return int(m_site.lines().size());
}

QByteArray StatusBoard::historyJson(const QDateTime &now) const
{
    // Written straight out, read in place: a tree of JSON values and a copy of the points would
    // cost several times the answer, on each request. Into one buffer of the size of full
    // histories, the same for every answer, so that the heap reuses the last one's room rather
    // than leave it behind for one a point larger.
    const std::vector<SiteLine> site = m_site.lines();
    const HistoryBound bound = site.empty() ? HistoryBound{} : site.front().state->historyBound();
    int meters = 0;
    for (const SiteLine &line : site)
        meters += line.state->meterCount();
    QByteArray json;
    json.reserve(historyJsonStart * int(1 + site.size()) +
                 meters * (historyJsonStart + bound.maxPoints * historyJsonPerPoint));
    json += "{\"now_ms\":";
    appendNumber(json, now.toMSecsSinceEpoch());
    json += ",\"window_s\":";
    appendNumber(json, bound.windowS);
    json += ",\"lines\":[";
    for (size_t i = 0; i < site.size(); ++i) {
        if (i > 0)
            json += ',';
        appendLineHistory(json, *site[i].state, now);
    }
    json += "]}";
    return json;
}

} // namespace vt480
