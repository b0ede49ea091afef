// SPDX-License-Identifier: MIT
#include "ratelimit.h"

#include <algorithm>

namespace vt480::web {

RateLimit::RateLimit(std::chrono::nanoseconds interval, int burst, Clock::time_point now)
    : m_interval(std::max(interval, std::chrono::nanoseconds(1))), m_burst(std::max(burst, 0)),
      m_tokens(m_burst), m_filled(now)
{
}

void RateLimit::refill(Clock::time_point now)
{
    if (m_tokens >= m_burst || now <= m_filled) {
        // A full bucket waits from now: the time spent full earns nothing.
        if (m_tokens >= m_burst)
            m_filled = std::max(m_filled, now);
        return;
    }
    const auto earned = (now - m_filled) / m_interval;
    const auto room = m_burst - m_tokens;
    if (earned >= room) {
        m_tokens = m_burst;
        m_filled = now;
        return;
    }
    m_tokens += int(earned);
    m_filled += earned * m_interval; // the part of an interval already waited stays counted
}

bool RateLimit::take(Clock::time_point now)
{
    refill(now);
    if (m_tokens == 0)
        return false;
    --m_tokens;
    return true;
}

int RateLimit::retryAfterSeconds(Clock::time_point now) const
{
    // With no room at all (burst 0) no wait helps; a client is told the interval all the same.
    const auto wait = m_burst == 0 ? m_interval : m_filled + m_interval - std::max(now, m_filled);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return int(std::max<decltype(seconds)>(seconds, 1));
}

} // namespace vt480::web
