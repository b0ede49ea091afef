// SPDX-License-Identifier: MIT
#pragma once

#include "rtuconnection.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vt480 {

// The one connection to a line, shared by whoever needs the line (the polling, the gateway's
// clients). Everything done with it, opening, closing or one exchange, happens in a turn, and
// turns are given in the order they were asked for: a user that waits goes next after the
// exchange under way, never after a whole series of another user's.
class LineOwner
{
public:
    LineOwner(QString port, int baud, LineTiming timing = {});

    // The connection, for as long as the turn lasts (until it is destroyed).
    class Turn
    {
    public:
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        RtuConnection &link() const { return m_owner.m_link; }

    private:
        friend class LineOwner;
        explicit Turn(LineOwner &owner) : m_owner(owner) {}
        LineOwner &m_owner;
    };

    // Waits until every turn asked for earlier has ended.
    Turn take();
    // Turns asked for that have not begun.
    int waiting() const;

private:
    RtuConnection m_link;
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_serving = 0; // the ticket whose turn it is
};

} // namespace vt480
