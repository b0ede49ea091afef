// SPDX-License-Identifier: MIT
// The line state's findings: the evidence it gives the rules after each pass, and the findings
// it keeps from them.
#include "linestate.h"

#include <algorithm>

namespace vt480 {

namespace {

// A finding drawn from a share of the exchanges (noise, a cable, a time-out) may miss its
// threshold in one window and meet it in the next: it clears only once it has been absent
// from so many passes in a row, so that serve does not say it again and again. A meter that
// answers, or a line that does, clears its silence at once.
constexpr int findingHoldPasses = 5;

// A meter failing now: its own last exchanges all failed (an exception is an answer).
bool failingNow(const std::deque<ExchangeRecord> &recent)
{
    return recent.size() >= LineState::recentPerMeter &&
           std::none_of(recent.begin(), recent.end(), [](const ExchangeRecord &r) {
               return r.outcome == ExchangeOutcome::Answered ||
                      r.outcome == ExchangeOutcome::Exception;
           });
}

bool heldWhileAbsent(const Finding &f)
{
    return f.rule != QLatin1String("meter-silent") && f.rule != QLatin1String("line-silent");
}

} // namespace

void LineState::passEnded(const PortErrors &errors)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_portErrors = errors;
        m_errorReadings.emplace_back(m_ring.newestSeq(), errors);
        // The reading from which the ring's window starts is the last one taken before its
        // oldest exchange.
        const std::uint64_t oldest = m_ring.oldestSeq();
        while (m_errorReadings.size() > 1 && m_errorReadings[1].first < oldest)
            m_errorReadings.pop_front();
        while (m_errorReadings.size() > ringSize)
            m_errorReadings.pop_front();
    }
    drawFindings(true);
}

LineEvidence LineState::evidenceLocked() const
{
    LineEvidence e;
    e.exchanges = m_ring.since(0);
    // A meter the ring has lost sight of is seen in its own last exchanges, oldest first.
    const std::uint64_t oldest = m_ring.oldestSeq();
    std::vector<ExchangeRecord> older;
    for (const auto &entry : m_meters) {
        for (const ExchangeRecord &r : entry.second.recent) {
            if (r.seq < oldest)
                older.push_back(r);
        }
    }
    if (!older.empty()) {
        std::sort(older.begin(), older.end(),
                  [](const ExchangeRecord &a, const ExchangeRecord &b) { return a.seq < b.seq; });
        e.exchanges.insert(e.exchanges.begin(), older.begin(), older.end());
    }
    // A failing meter is seen from its last answer on: once it rests (tried every
    // --silent-retry), the ring would otherwise hold its answers from before the fault, and the
    // other meters' too, for as long as it takes the few exchanges left to fill the ring again.
    std::map<int, std::uint64_t> answeredUpTo; // of each failing meter: its last answer's seq
    for (const auto &entry : m_meters) {
        if (failingNow(entry.second.recent))
            answeredUpTo[entry.first] = 0;
    }
    for (const ExchangeRecord &r : e.exchanges) {
        const auto it = answeredUpTo.find(r.unitId);
        if (it != answeredUpTo.end() && (r.outcome == ExchangeOutcome::Answered ||
                                         r.outcome == ExchangeOutcome::Exception))
            it->second = r.seq;
    }
    e.exchanges.erase(std::remove_if(e.exchanges.begin(), e.exchanges.end(),
                                     [&answeredUpTo](const ExchangeRecord &r) {
                                         const auto it = answeredUpTo.find(r.unitId);
                                         return it != answeredUpTo.end() && r.seq <= it->second;
                                     }),
                      e.exchanges.end());
    e.ids = m_ids;
    e.timeoutMs = m_timeoutMs;
    e.portUp = m_portStatus.up || m_portStatus.cause.isEmpty();
    e.errorsNow = m_portErrors;
    e.errorsBefore = m_errorReadings.empty() ? m_portErrors : m_errorReadings.front().second;
    e.baudChangedRecently = m_baudChanged;
    return e;
}

// Draws the line's findings from its evidence; each keeps the time it was first drawn while
// it holds.
void LineState::drawFindings(bool countersRead)
{
    std::vector<Finding> now;
    PortErrors errors;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        now = diagnose(evidenceLocked());
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        std::vector<int> misses(now.size(), 0);
        std::vector<qint64> drawn(now.size(), nowMs);
        for (size_t i = 0; i < m_findings.size(); ++i) {
            const Finding &was = m_findings[i];
            const auto same = std::find_if(now.begin(), now.end(), [&was](const Finding &f) {
                return f.rule == was.rule && f.ids == was.ids;
            });
            const bool holds = m_findingMisses[i] + 1 < findingHoldPasses ||
                               nowMs - m_findingDrawnMs[i] < m_findingHoldMs;
            if (same != now.end()) {
                same->since = was.since;
            } else if (countersRead && heldWhileAbsent(was) && holds) {
                now.push_back(was);
                misses.push_back(m_findingMisses[i] + 1);
                drawn.push_back(m_findingDrawnMs[i]);
            }
        }
        m_findings = now;
        m_findingMisses = std::move(misses);
        m_findingDrawnMs = std::move(drawn);
        errors = m_portErrors;
    }
    if (m_findingsListener)
        m_findingsListener(now, countersRead ? &errors : nullptr);
}

} // namespace vt480
