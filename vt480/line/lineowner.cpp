// SPDX-License-Identifier: MIT
#include "lineowner.h"

namespace vt480 {

LineOwner::LineOwner(QString port, int baud, LineTiming timing)
    : m_link(std::move(port), baud, timing)
{
}

LineOwner::Turn LineOwner::take()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_ended.wait(lock, [&] { return m_serving == ticket; });
    return Turn(*this);
}

int LineOwner::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The ticket being served has begun, whether or not its turn is under way.
    return int(m_nextTicket - m_serving) - (m_nextTicket > m_serving ? 1 : 0);
}

LineOwner::Turn::~Turn()
{
    {
        const std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        ++m_owner.m_serving;
    }
    m_owner.m_ended.notify_all();
}

} // namespace vt480
