// SPDX-License-Identifier: MIT
#pragma once

#include "policy.h"

#include <QByteArray>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vt480::gateway {

// Reads that wait for the line at one moment for the same words of one meter (the same unit
// id, function, address and count) share one exchange: the first to ask leads and makes it,
// the others follow and get its answer. A read joins only while its leader still waits for
// its turn of the line, so that no read gets words older than its own request; a write to a
// unit closes that unit's reads to newcomers, so that no read after a write gets words from
// before it. Thread-safe.
class Coalescer
{
public:
    struct Shared;
    // What a read is in its group.
    class Ticket
    {
    public:
        bool leads() const { return m_leads; }

    private:
        friend class Coalescer;
        std::shared_ptr<Shared> m_shared;
        bool m_leads = false;
    };

    // Joins the open group of reads of `pdu` from `unitId`, or opens one and leads it.
    Ticket join(int unitId, const QByteArray &pdu);
    // The leader's turn has come: later reads open a group of their own.
    void close(const Ticket &leader);
    // The leader's answer, for it and every follower.
    void publish(const Ticket &leader, const Reply &reply);
    // A follower's answer, once its leader has one; none when the gateway stops first.
    std::optional<Reply> wait(const Ticket &follower);
    // A write goes to `unitId`: reads from then on open groups of their own.
    void writing(int unitId);
    // Followers waiting now or later get no answer.
    void stop();

private:
    using Key = std::pair<int, QByteArray>;
    void closeLocked(const std::shared_ptr<Shared> &shared);

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<Key, std::shared_ptr<Shared>> m_open;
    bool m_stopping = false;
};

} // namespace vt480::gateway
