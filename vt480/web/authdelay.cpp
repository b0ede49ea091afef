// SPDX-License-Identifier: MIT
#include "authdelay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace vt480::web {

const AuthDelay::Failures *AuthDelay::find(const std::string &peer, Clock::time_point now) const
{
    const auto it = m_failures.find(peer);
    if (it == m_failures.end() || now - it->second.last >= m_steps.forget)
        return nullptr;
    return &it->second;
}

std::chrono::milliseconds AuthDelay::wait(const std::string &peer, Clock::time_point now) const
{
    const Failures *failures = find(peer, now);
    if (!failures || failures->count < m_steps.freeFailures)
        return std::chrono::milliseconds(0);
    // Doubled for each failure past the free ones, with the shift bounded before it overflows.
    const int doublings = std::min(failures->count - m_steps.freeFailures, 30);
    const auto step = std::min(m_steps.cap, m_steps.first * (std::int64_t(1) << doublings));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(failures->last + step - now);
    return std::max(left, std::chrono::milliseconds(0));
}

bool AuthDelay::clean(const std::string &peer, Clock::time_point now) const
{
    return find(peer, now) == nullptr;
}

void AuthDelay::failed(const std::string &peer, Clock::time_point now)
{
    auto it = m_failures.find(peer);
    if (it == m_failures.end()) {
        makeRoom(now);
        it = m_failures.emplace(peer, Failures{}).first;
    } else if (now - it->second.last >= m_steps.forget) {
        it->second.count = 0;
    }
    it->second.count = std::min(it->second.count + 1, 1 << 20);
    it->second.last = now;
}

// Room for one more host: those quiet long enough go, and at the bound the one that failed
// longest ago.
void AuthDelay::makeRoom(Clock::time_point now)
{
    if (m_failures.size() < m_steps.hosts)
        return;
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        it = now - it->second.last >= m_steps.forget ? m_failures.erase(it) : std::next(it);
    }
    if (m_failures.size() < m_steps.hosts || m_failures.empty())
        return;
    const auto oldest = std::min_element(m_failures.begin(), m_failures.end(), [](const auto &a, const auto &b) {
        return a.second.last < b.second.last;
    });
    m_failures.erase(oldest);
}

void CheckCost::observe(int cost, std::chrono::nanoseconds took)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const bool exact = cost >= m_highestCost;
    if (m_exact && !exact)
        return; // checks at the highest cost itself say it better
    const double scaled = double(took.count()) * std::ldexp(1.0, std::max(0, m_highestCost - cost));
    // A moving mean: one slow check on a loaded machine moves it a little, not for ever.
    m_estimateNs = m_estimateNs == 0 || exact != m_exact ? scaled : 0.8 * m_estimateNs + 0.2 * scaled;
    m_exact = exact;
}

std::chrono::nanoseconds CheckCost::highest() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::nanoseconds(std::int64_t(m_estimateNs));
}

} // namespace vt480::web
