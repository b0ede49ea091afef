// SPDX-License-Identifier: MIT
#include "silentunits.h"

namespace vt480 {

void SilentUnits::setRule(int after, int retryMs)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_after = after;
    m_retry = std::chrono::milliseconds(retryMs);
}

void SilentUnits::setAfter(int id, int after)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_afterOf[id] = after;
}

int SilentUnits::afterLocked(int id) const
{
    const auto it = m_afterOf.find(id);
    return it == m_afterOf.end() ? m_after : it->second;
}

bool SilentUnits::restingLocked(int id, const Unit &u, Clock::time_point now) const
{
    const int after = afterLocked(id);
    return after > 0 && u.failures >= after && now < u.nextTry;
}

bool SilentUnits::resting(int id, Clock::time_point now) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_units.find(id);
    return it != m_units.end() && restingLocked(id, it->second, now);
}

bool SilentUnits::mayTry(int id, Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_units.find(id);
    const int after = afterLocked(id);
    if (it == m_units.end() || after <= 0 || it->second.failures < after)
        return true;
    if (restingLocked(id, it->second, now))
        return false;
    it->second.nextTry = now + m_retry;
    return true;
}

void SilentUnits::answered(int id)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_units.erase(id);
}

void SilentUnits::failed(int id, Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Unit &u = m_units[id];
    if (++u.failures >= afterLocked(id))
        u.nextTry = now + m_retry;
}

void SilentUnits::retryAll()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_units.clear();
}

} // namespace vt480
