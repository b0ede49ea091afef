// SPDX-License-Identifier: MIT
#include "statuspage.h"

#include "formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string_view>
#include <utility>

namespace vt480 {

namespace {

constexpr size_t quantityIndex(const char *key)
{
    size_t i = 0;
    while (i < quantities.size() && std::string_view(quantities[i].key) != key)
        ++i;
    return i;
}

// The two readings the history keeps.
constexpr size_t activeIndex = quantityIndex("active_w");
constexpr size_t voltageIndex = quantityIndex("voltage_v");
static_assert(activeIndex < quantities.size() && voltageIndex < quantities.size());

QJsonValue orNull(bool known, const QJsonValue &value)
{
    return known ? value : QJsonValue(QJsonValue::Null);
}

} // namespace

StatusBoard::StatusBoard(QString port, const QVector<int> &ids)
    : StatusBoard(std::move(port), ids, HistoryBound{})
{
}

StatusBoard::StatusBoard(QString port, const QVector<int> &ids, HistoryBound bound)
    : m_port(std::move(port)), m_ids(ids), m_bound(bound)
{
    for (int id : ids)
        m_meters[id];
}

PollEvents StatusBoard::events()
{
    PollEvents e;
    e.record = [this](const Record &r) { passSucceeded(r); };
    e.passFailed = [this](const QDateTime &time, int id, const Failure &) { passFailed(time, id); };
    e.exchange = [this](const Exchange &x) { exchanged(x); };
    e.portLost = [this](const QDateTime &, const QString &) { portLost(); };
    return e;
}

void StatusBoard::addPoint(Meter &meter, const Point &point) const
{
    auto &h = meter.history;
    const qint64 windowMs = qint64(m_bound.windowS) * 1000;
    const qint64 spacingMs = windowMs / std::max(1, m_bound.maxPoints);
    // Thinned to the spacing, except that the first failed pass after good ones always
    // leaves its gap, and the first good one after a gap its point.
    if (!h.empty() && h.back().gap == point.gap &&
        (point.gap || point.timeMs - h.back().timeMs < spacingMs))
        return;
    h.push_back(point);
    while (!h.empty() && (h.front().timeMs < point.timeMs - windowMs ||
                          h.size() > size_t(std::max(1, m_bound.maxPoints))))
        h.pop_front();
}

void StatusBoard::passSucceeded(const Record &record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_meters.find(record.unitId);
    if (it == m_meters.end())
        return;
    Meter &m = it->second;
    m.answered = true;
    m.up = true;
    m.last = record;
    ++m.passes;
    addPoint(m, {record.time.toMSecsSinceEpoch(),
                 formats::decimalValue(record.values[activeIndex]),
                 formats::decimalValue(record.values[voltageIndex]), false});
}

void StatusBoard::passFailed(const QDateTime &time, int unitId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_meters.find(unitId);
    if (it == m_meters.end())
        return;
    Meter &m = it->second;
    m.up = false;
    ++m.passes;
    ++m.failedPasses;
    // A meter that never answered has no line to break.
    if (!m.history.empty())
        addPoint(m, {time.toMSecsSinceEpoch(), 0, 0, true});
}

void StatusBoard::portLost()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_portUp = false;
    for (auto &entry : m_meters)
        entry.second.up = false;
}

void StatusBoard::exchanged(const Exchange &exchange)
{
    if (exchange.outcome == Exchange::Outcome::PortError)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_portUp = true;
    const auto it = m_meters.find(exchange.unitId);
    if (it != m_meters.end() && exchange.outcome == Exchange::Outcome::Timeout)
        ++it->second.timeouts;
}

QByteArray StatusBoard::readingsJson(const QDateTime &now) const
{
    QJsonArray units;
    for (const Quantity &q : quantities)
        units.append(QJsonObject{{QStringLiteral("key"), QLatin1String(q.key)},
                                 {QStringLiteral("label"), QLatin1String(q.label)},
                                 {QStringLiteral("unit"), QLatin1String(q.unit)}});
    QJsonArray meters;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int id : m_ids) {
        const Meter &m = m_meters.at(id);
        QJsonObject readings;
        if (m.answered) {
            // The same numbers as vt480 read --format json: null for one that is no number.
            const QJsonObject record = formats::jsonObject(m.last);
            for (const Quantity &q : quantities)
                readings.insert(QLatin1String(q.key), record.value(QLatin1String(q.key)));
        }
        meters.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("serial"), orNull(m.answered, m.last.serial)},
            {QStringLiteral("up"), m.up},
            {QStringLiteral("last_success"), orNull(m.answered, formats::timeText(m.last.time))},
            {QStringLiteral("readings"), orNull(m.answered, readings)},
            {QStringLiteral("passes"), m.passes},
            {QStringLiteral("failed_passes"), m.failedPasses},
            {QStringLiteral("timeouts"), m.timeouts},
        });
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("port"), m_port},
                                     {QStringLiteral("port_up"), m_portUp},
                                     {QStringLiteral("time"), formats::timeText(now)},
                                     {QStringLiteral("quantities"), units},
                                     {QStringLiteral("meters"), meters}})
        .toJson(QJsonDocument::Compact);
}

QByteArray StatusBoard::historyJson(const QDateTime &now) const
{
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const qint64 fromMs = nowMs - qint64(m_bound.windowS) * 1000;
    QJsonArray meters;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int id : m_ids) {
        QJsonArray times;
        QJsonArray active;
        QJsonArray voltage;
        for (const Point &p : m_meters.at(id).history) {
            if (p.timeMs < fromMs)
                continue;
            times.append(p.timeMs);
            active.append(orNull(!p.gap, p.activeW));
            voltage.append(orNull(!p.gap, p.voltageV));
        }
        meters.append(QJsonObject{{QStringLiteral("id"), id},
                                  {QStringLiteral("time_ms"), times},
                                  {QStringLiteral("active_w"), active},
                                  {QStringLiteral("voltage_v"), voltage}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("now_ms"), nowMs},
                                     {QStringLiteral("window_s"), m_bound.windowS},
                                     {QStringLiteral("meters"), meters}})
        .toJson(QJsonDocument::Compact);
}

} // namespace vt480
