// SPDX-License-Identifier: MIT
#include "coalescer.h"

namespace vt480::gateway {

struct Coalescer::Shared
{
    Key key;
    bool open = true;
    std::optional<Reply> reply;
};

Coalescer::Ticket Coalescer::join(int unitId, const QByteArray &pdu)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Ticket t;
    Key key{unitId, pdu};
    const auto it = m_open.find(key);
    if (it != m_open.end()) {
        t.m_shared = it->second;
        return t;
    }
    t.m_shared = std::make_shared<Shared>();
    t.m_shared->key = key;
    t.m_leads = true;
    m_open.emplace(std::move(key), t.m_shared);
    return t;
}

void Coalescer::closeLocked(const std::shared_ptr<Shared> &shared)
{
    if (!shared->open)
        return;
    shared->open = false;
    const auto it = m_open.find(shared->key);
    if (it != m_open.end() && it->second == shared)
        m_open.erase(it);
}

void Coalescer::close(const Ticket &leader)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked(leader.m_shared);
}

void Coalescer::publish(const Ticket &leader, const Reply &reply)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        closeLocked(leader.m_shared);
        leader.m_shared->reply = reply;
    }
    m_answered.notify_all();
}

std::optional<Reply> Coalescer::wait(const Ticket &follower)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_answered.wait(lock, [&] { return follower.m_shared->reply || m_stopping; });
    return follower.m_shared->reply;
}

void Coalescer::writing(int unitId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_open.lower_bound({unitId, QByteArray()});
         it != m_open.end() && it->first.first == unitId;) {
        it->second->open = false;
        it = m_open.erase(it);
    }
}

void Coalescer::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_answered.notify_all();
}

} // namespace vt480::gateway
