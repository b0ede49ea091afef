// SPDX-License-Identifier: MIT
#include "lineowner.h"

#include <algorithm>
#include <optional>

namespace vt480 {

LineOwner::LineOwner(QString port, int baud, LineTiming timing, Rs485Wiring wiring)
    : m_link(std::move(port), baud, timing, wiring), m_timing(timing)
{
}

void LineOwner::setUnitTiming(int unitId, LineTiming timing)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_unitTiming[unitId] = timing;
}

void LineOwner::Turn::forUnit(int unitId)
{
    std::optional<LineTiming> own;
    {
        const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        if (const auto it = m_owner.m_unitTiming.find(unitId); it != m_owner.m_unitTiming.end())
            own = it->second;
    }
    if (own) {
        link().setTiming(*own);
        m_unitTiming = true;
    } else if (m_unitTiming) {
        link().setTiming(m_owner.m_timing);
        m_unitTiming = false;
    }
}

LineOwner::Turn LineOwner::take()
{
    return takeFor(nullptr);
}

LineOwner::Turn LineOwner::take(ClientId client)
{
    return takeFor(&client);
}

LineOwner::Turn LineOwner::takeFor(const ClientId *client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (client && m_charged.find(*client) == m_charged.end()) {
        Clock::duration least{};
        if (!m_charged.empty())
            least = std::min_element(m_charged.begin(), m_charged.end(), [](auto &a, auto &b) {
                        return a.second < b.second;
                    })->second;
        m_charged.emplace(*client, least);
    }
    const Waiter me{client};
    m_waiting.push_back(&me);
    grantLocked();
    m_changed.wait(lock, [&] { return m_granted == &me; });
    m_waiting.remove(&me);
    m_granted = nullptr;
    m_busy = true;
    return Turn(*this, client);
}

LineOwner::Clock::duration LineOwner::chargedLocked(ClientId client) const
{
    const auto it = m_charged.find(client);
    return it == m_charged.end() ? Clock::duration{} : it->second;
}

void LineOwner::boundLeadLocked(Clock::duration &charge) const
{
    Clock::duration least = charge;
    for (const auto &[client, charged] : m_charged)
        least = std::min(least, charged);
    charge = std::min<Clock::duration>(charge, least + maxLead);
}

// Chosen when the line becomes free, among those waiting then: a user that comes later waits
// for the one chosen, however high it ranks.
void LineOwner::grantLocked()
{
    if (!m_busy && !m_granted)
        m_granted = nextLocked();
}

const LineOwner::Waiter *LineOwner::nextLocked() const
{
    const Waiter *best = nullptr;
    const Waiter *polling = nullptr;
    for (const Waiter *w : m_waiting) {
        if (!w->client)
            polling = w;
        else if (!best || chargedLocked(*w->client) < chargedLocked(*best->client))
            best = w;
    }
    if (best && m_passing && m_clientTime < m_slack)
        return best;
    if (polling)
        return polling;
    if (m_passing && m_clientTime > std::max(m_pollingTime, m_slack))
        return nullptr;
    return best;
}

void LineOwner::leave(ClientId client)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_charged.erase(client);
}

LineOwner::Pass LineOwner::pass(Clock::duration slack)
{
    return Pass(*this, slack);
}

LineOwner::Clock::duration LineOwner::pollPeriod() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_period;
}

int LineOwner::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_waiting.size());
}

LineOwner::Turn::Turn(LineOwner &owner, const ClientId *client)
    : m_owner(owner), m_polling(!client), m_client(client ? *client : 0)
{
}

LineOwner::Turn::~Turn()
{
    if (m_unitTiming)
        link().setTiming(m_owner.m_timing); // the next user's exchange is the line's
    {
        const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        const Clock::duration used = Clock::now() - m_start;
        if (m_owner.m_passing)
            (m_polling ? m_owner.m_pollingTime : m_owner.m_clientTime) += used;
        if (!m_polling) {
            const auto it = m_owner.m_charged.find(m_client);
            if (it != m_owner.m_charged.end()) {
                it->second += m_unanswered ? 2 * used : used;
                m_owner.boundLeadLocked(it->second);
            }
        }
        m_owner.m_busy = false;
        m_owner.grantLocked();
    }
    m_owner.m_changed.notify_all();
}

LineOwner::Pass::Pass(LineOwner &owner, Clock::duration slack) : m_owner(owner)
{
    const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    const Clock::time_point now = Clock::now();
    if (m_owner.m_passStart != Clock::time_point{})
        m_owner.m_period = now - m_owner.m_passStart;
    m_owner.m_passStart = now;
    m_owner.m_passing = true;
    m_owner.m_pollingTime = {};
    m_owner.m_clientTime = {};
    m_owner.m_slack = std::max(slack, Clock::duration::zero());
}

LineOwner::Clock::duration LineOwner::Pass::clientsTime() const
{
    const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    return m_owner.m_clientTime;
}

LineOwner::Pass::~Pass()
{
    {
        const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        m_owner.m_passing = false;
        m_owner.grantLocked();
    }
    m_owner.m_changed.notify_all();
}

} // namespace vt480
