// SPDX-License-Identifier: MIT
#include "linestate.h"

#include <algorithm>
#include <cstring>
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

// Which bucket of `bounds` a figure falls into; the last is everything above them.
size_t bucketOf(const std::vector<double> &bounds, double value)
{
    return size_t(std::upper_bound(bounds.begin(), bounds.end(), value,
                                   [](double v, double bound) { return v <= bound; }) -
                  bounds.begin());
}

// A failure in a word or two, for every face: "no answer", "CRC error", "exception 02".
QString shortCause(const Exchange &x)
{
    if (x.outcome == ExchangeOutcome::Exception)
        return QStringLiteral("exception %1").arg(x.exceptionCode, 2, 10, QLatin1Char('0'));
    return exchangeoutcome::word(x.outcome);
}

// Why a port failed, plainly: the system's words for its error, or what failed.
QString portCause(const Failure &f)
{
    if (f.osError > 0)
        return QString::fromLocal8Bit(std::strerror(f.osError));
    return f.what.isEmpty() ? QStringLiteral("failed") : f.what;
}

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
    e.passFailed = [this](const QDateTime &time, int id, const Failure &f) {
        passFailed(time, id, f);
    };
    e.meterSilent = [this](const MeterSilent &x) { meterSilent(x); };
    e.meterBack = [this](const MeterBack &x) { meterBack(x); };
    e.exchange = [this](const Exchange &x) { exchanged(x); };
    e.retry = [this](const Exchange &x) { retried(x); };
    e.portLost = [this](const PortLost &x) { portLost(x); };
    e.passEnded = [this](const PortErrors &x) { passEnded(x); };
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

void LineState::setFindingsListener(FindingsListener listener)
{
    m_findingsListener = std::move(listener);
}

void LineState::setDiagnosis(int timeoutMs, bool baudChanged)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_timeoutMs = timeoutMs;
    m_baudChanged = baudChanged;
}

void LineState::setFindingHold(int ms)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_findingHoldMs = ms;
}

void LineState::setProblem(MeterState &m, const Meter &meter) const
{
    if (!m_portStatus.up && !m_portStatus.cause.isEmpty())
        m.problem = QStringLiteral("port down");
    else if (m.silentSince)
        m.problem = QStringLiteral("silent");
    else if (meter.failedLast)
        m.problem = meter.shortCause;
    else
        m.problem.clear();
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
        it->second.failedLast = false;
        setProblem(m, it->second);
        addPoint(it->second.history, {record.time.toMSecsSinceEpoch(), record.values[activeIndex],
                                      record.values[voltageIndex], false});
        copy = m;
    }
    changed(copy);
}

void LineState::passFailed(const QDateTime &time, int unitId, const Failure &failure)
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
        it->second.failedLast = true;
        if (failure)
            m.lastFailure = MeterFailure{time, failure.what};
        // A pass that failed on a serial number not yet believed had no failed exchange.
        if (it->second.shortCause.isEmpty() && failure)
            it->second.shortCause = failure.what;
        setProblem(m, it->second);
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
        setProblem(it->second.state, it->second);
    }
}

void LineState::meterBack(const MeterBack &event)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto it = m_meters.find(event.unitId); it != m_meters.end()) {
        it->second.state.silentSince.reset();
        setProblem(it->second.state, it->second);
    }
}

void LineState::portLost(const PortLost &event)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_portStatus.up = false;
        m_portStatus.cause = portCause(event.cause);
        m_portStatus.since = event.time.isValid() ? event.time : QDateTime::currentDateTimeUtc();
        for (auto &entry : m_meters) {
            entry.second.state.up = false;
            setProblem(entry.second.state, entry.second);
        }
    }
    drawFindings(false);
}

void LineState::countExchange(Meter &meter, const Exchange &x, const QDateTime &now)
{
    MeterState &m = meter.state;
    ++m.exchanges.buckets[bucketOf(ExchangeTimes::bounds(), x.seconds)];
    ++m.exchanges.count;
    m.exchanges.sumSeconds += x.seconds;
    if (x.outcome == Exchange::Outcome::NoAnswer || x.outcome == Exchange::Outcome::CutShort)
        ++m.timeouts;
    ++m.outcomes[size_t(x.outcome)];
    m.outcomes[size_t(ExchangeOutcome::Late)] += std::uint64_t(std::max(0, x.lateDiscards));
    if (x.turnaroundUs >= 0) {
        const double s = double(x.turnaroundUs) / 1e6;
        ++m.turnarounds.buckets[bucketOf(TurnaroundTimes::bounds(), s)];
        ++m.turnarounds.count;
        m.turnarounds.sumSeconds += s;
    }
    if (x.outcome == Exchange::Outcome::Answered) {
        m.lastAnswered = now;
        // A pass ends at its first failed exchange: one that fails after this one answered
        // failed on a later exchange, or on no exchange at all (a serial number not believed).
        meter.shortCause.clear();
        m_baudChanged = false; // the line answers at its new settings
        return;
    }
    meter.shortCause = shortCause(x);
    m.lastFailure = MeterFailure{now, meter.shortCause};
}

// Into the ring, the oldest going once it is full.
void LineState::keep(const Exchange &x, qint64 timeMs)
{
    ExchangeRecord r;
    r.seq = m_ring.newestSeq() + 1; // as the ring numbers it
    r.timeMs = timeMs;
    r.unitId = x.unitId;
    r.function = x.function;
    r.address = x.address;
    r.count = x.count;
    r.outcome = x.outcome;
    r.exceptionCode = x.exceptionCode;
    r.seconds = x.seconds;
    r.turnaroundUs = x.turnaroundUs;
    r.gateway = x.gateway;
    r.lateDiscards = x.lateDiscards;
    if (x.outcome != Exchange::Outcome::Answered) {
        r.sent = x.sent;
        r.received = x.received;
    }
    if (const auto it = m_meters.find(x.unitId); it != m_meters.end()) {
        std::deque<ExchangeRecord> &recent = it->second.recent;
        recent.push_back(r);
        if (recent.size() > recentPerMeter)
            recent.pop_front();
    }
    m_ring.push(std::move(r));
}

void LineState::exchanged(const Exchange &exchange)
{
    if (exchange.portFailed)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_portStatus.up) {
        m_portStatus = {true, {}, now};
        for (auto &entry : m_meters)
            setProblem(entry.second.state, entry.second);
    }
    // The request went out as the exchange began.
    keep(exchange, now.toMSecsSinceEpoch() - qint64(exchange.seconds * 1000));
    const auto it = m_meters.find(exchange.unitId);
    if (it != m_meters.end())
        countExchange(it->second, exchange, now);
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
    s.portStatus = m_portStatus;
    s.portErrors = m_portErrors;
    s.findings = m_findings;
    s.exchangeSeq = m_ring.newestSeq();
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

std::vector<ExchangeRecord> LineState::exchangesSince(std::uint64_t seq) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.since(seq);
}

} // namespace vt480
