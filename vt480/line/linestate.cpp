// SPDX-License-Identifier: MIT
#include "linestate.h"

#include <algorithm>
#include <string_view>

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

} // namespace

const std::vector<double> &ExchangeTimes::bounds()
{
    static const std::vector<double> b{0.01, 0.02,  0.025, 0.03, 0.04, 0.05, 0.075,
                                       0.1,  0.15, 0.2,   0.25, 0.3,  0.5,  1.0};
    return b;
}

const std::vector<double> &TurnaroundTimes::bounds()
{
    static const std::vector<double> b{0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.075,
                                       0.1,   0.15,  0.2,  0.3,  0.5,  1.0};
    return b;
}

HistoryPoint HistoryRing::operator[](size_t i) const
{
    const Stored &s = m_points[(m_first + i) % m_capacity];
    return {s.timeMs, s.activeW, s.voltageV, s.gap != 0};
}

void HistoryRing::push_back(const HistoryPoint &point)
{
    if (m_capacity == 0)
        return;
    if (m_points.empty())
        m_points.resize(m_capacity); // the whole room at once: it never moves or grows
    m_points[(m_first + m_size) % m_capacity] = {point.timeMs, point.gap ? 1U : 0U,
                                                 point.activeW, point.voltageV};
    if (m_size == m_capacity)
        m_first = (m_first + 1) % m_capacity;
    else
        ++m_size;
}

void HistoryRing::pop_front()
{
    if (m_size == 0)
        return;
    m_first = (m_first + 1) % m_capacity;
    --m_size;
}

LineState::LineState(QString port, const QVector<int> &ids, HistoryBound bound)
    : m_port(std::move(port)), m_ids(ids), m_bound(bound),
      m_since(QDateTime::currentDateTimeUtc())
{
    for (int id : ids) {
        m_meters[id].state.unitId = id;
        m_meters[id].history = HistoryRing(size_t(std::max(1, m_bound.maxPoints)));
    }
}

PollEvents LineState::events()
{
    PollEvents e;
    e.record = [this](const Record &r) { passSucceeded(r); };
    e.passFailed = [this](const QDateTime &time, int id, const Failure &) { passFailed(time, id); };
    e.meterSilent = [this](const MeterSilent &x) { meterSilent(x); };
    e.meterBack = [this](const MeterBack &x) { meterBack(x); };
    e.exchange = [this](const Exchange &x) { exchanged(x); };
    e.retry = [this](const Exchange &x) { retried(x); };
    e.portLost = [this](const PortLost &) { portLost(); };
    return e;
}

void LineState::setMeterListener(std::function<void(const MeterState &)> listener)
{
    m_listener = std::move(listener);
}

void LineState::changed(const MeterState &state) const
{
    if (m_listener)
        m_listener(state);
}

void LineState::addPoint(HistoryRing &h, const HistoryPoint &point) const
{
    const qint64 windowMs = qint64(m_bound.windowS) * 1000;
    const qint64 spacingMs = windowMs / std::max(1, m_bound.maxPoints);
    // Thinned to the spacing, except that the first failed pass after good ones always
    // leaves its gap, and the first good one after a gap its point.
    if (!h.empty() && h.back().gap == point.gap &&
        (point.gap || point.timeMs - h.back().timeMs < spacingMs))
        return;
    h.push_back(point); // the ring holds maxPoints at most
    while (!h.empty() && h.front().timeMs < point.timeMs - windowMs)
        h.pop_front();
}

void LineState::passSucceeded(const Record &record)
{
    MeterState copy;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_meters.find(record.unitId);
        if (it == m_meters.end())
            return;
        MeterState &m = it->second.state;
        m.up = true;
        m.newest = record;
        ++m.passes;
        addPoint(it->second.history, {record.time.toMSecsSinceEpoch(), record.values[activeIndex],
                                      record.values[voltageIndex], false});
        copy = m;
    }
    changed(copy);
}

void LineState::passFailed(const QDateTime &time, int unitId)
{
    MeterState copy;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_meters.find(unitId);
        if (it == m_meters.end())
            return;
        MeterState &m = it->second.state;
        ++m.passes;
        ++m.failedPasses;
        // A meter that never answered has no line to break.
        if (!it->second.history.empty())
            addPoint(it->second.history, {time.toMSecsSinceEpoch(), 0, 0, true});
        copy = m;
    }
    changed(copy);
}

void LineState::meterSilent(const MeterSilent &event)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto it = m_meters.find(event.unitId); it != m_meters.end()) {
        it->second.state.up = false;
        it->second.state.silentSince = event.time;
    }
}

void LineState::meterBack(const MeterBack &event)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto it = m_meters.find(event.unitId); it != m_meters.end())
        it->second.state.silentSince.reset();
}

void LineState::portLost()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_portUp = false;
    for (auto &entry : m_meters)
        entry.second.state.up = false;
}

void LineState::exchanged(const Exchange &exchange)
{
    if (exchange.portFailed)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_portUp = true;
    const auto it = m_meters.find(exchange.unitId);
    if (it == m_meters.end())
        return;
    MeterState &m = it->second.state;
    const auto &bounds = ExchangeTimes::bounds();
    size_t bucket = 0;
    while (bucket < bounds.size() && exchange.seconds > bounds[bucket])
        ++bucket;
    ++m.exchanges.buckets[bucket];
    ++m.exchanges.count;
    m.exchanges.sumSeconds += exchange.seconds;
    if (exchange.outcome == Exchange::Outcome::NoAnswer ||
        exchange.outcome == Exchange::Outcome::CutShort)
        ++m.timeouts;
}

void LineState::retried(const Exchange &exchange)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto it = m_meters.find(exchange.unitId); it != m_meters.end())
        ++it->second.state.retries;
}

void LineState::gatewayServing(std::function<LineUsers()> users)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_users = std::move(users);
}

LineSnapshot LineState::snapshot() const
{
    LineSnapshot s;
    s.port = m_port;
    s.pollingSince = m_since;
    s.meters.reserve(size_t(m_ids.size()));
    const std::lock_guard<std::mutex> lock(m_mutex);
    s.portStatus.up = m_portUp;
    // The gateway's count takes only its metrics' own locks, never one of the line's.
    s.users = m_users ? m_users() : LineUsers();
    for (int id : m_ids)
        s.meters.push_back(m_meters.at(id).state);
    return s;
}

void LineState::readHistory(
    const QDateTime &now,
    const std::function<void(int unitId, const HistoryRing &points, size_t first)> &read) const
{
    const qint64 fromMs = now.toMSecsSinceEpoch() - qint64(m_bound.windowS) * 1000;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int id : m_ids) {
        const HistoryRing &h = m_meters.at(id).history;
        size_t first = 0;
        while (first < h.size() && h[first].timeMs < fromMs)
            ++first;
        read(id, h, first);
    }
}

size_t LineState::historyBytes() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    size_t bytes = 0;
    for (const auto &entry : m_meters)
        bytes += entry.second.history.footprintBytes();
    return bytes;
}

std::vector<ExchangeRecord> LineState::exchangesSince(std::uint64_t) const
{
    return {};
}

} // namespace vt480
