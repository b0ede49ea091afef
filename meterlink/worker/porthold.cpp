// SPDX-License-Identifier: MIT
#include "porthold.h"

void PortHold::take(const QString &port, std::chrono::milliseconds bound)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
    m_port = port;
    m_releaseBy = Clock::now() + bound + margin;
}

void PortHold::letGo()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held)
            return;
        m_held = false;
    }
    m_released.notify_all();
}

bool PortHold::holds(const QString &port) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held && m_port == port;
}

void PortHold::waitForRelease(const QString &port) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is read afresh after each wake-up: a holder that took the port again has
    // moved it on.
    while (m_held && m_port == port) {
        const Clock::time_point deadline = m_releaseBy;
        if (Clock::now() >= deadline)
            return;
        m_released.wait_until(lock, deadline);
    }
}
