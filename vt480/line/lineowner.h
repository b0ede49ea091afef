// SPDX-License-Identifier: MIT
#pragma once

#include "rtuconnection.h"
#include "silentunits.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

namespace vt480 {

// The one connection to a line, shared by whoever needs the line: the polling, and the
// gateway's clients. Everything done with it, opening, closing or one exchange, happens in a
// turn. When a turn ends, the next one is given among the users waiting then:
// - to the polling, if it waits: it waits for the exchange under way at most;
// - else, while a pass of the polling is under way, to no client as long as the clients
//   together have had more of the line since the pass began than the polling has: so the
//   polling keeps at least half of the line's time, less one client's exchange, whatever the
//   clients do;
// - else to the client that has been charged least for its turns so far, the one that asked
//   first among equals. A turn is charged its time on the line, twice that when its exchange
//   got no answer: a client that keeps timing out gets fewer turns than one that gets answers.
//   A new client starts level with the least charged client there is.
// A user that waits goes next after the exchange under way or a few, never after a whole
// series of another user's.
class LineOwner
{
public:
    using Clock = std::chrono::steady_clock;
    // Tells the gateway's clients apart; any number unique among the clients present.
    using ClientId = std::uint64_t;

    LineOwner(QString port, int baud, LineTiming timing = {});

    // The connection, for as long as the turn lasts (until it is destroyed).
    class Turn
    {
    public:
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        RtuConnection &link() const { return m_owner.m_link; }
        // This turn's exchange got no answer (a client's turn is then charged twice).
        void unanswered() { m_unanswered = true; }

    private:
        friend class LineOwner;
        Turn(LineOwner &owner, const ClientId *client);
        LineOwner &m_owner;
        const bool m_polling;
        const ClientId m_client;
        const Clock::time_point m_start = Clock::now();
        bool m_unanswered = false;
    };

    // A pass of the polling over its meters, for as long as it lives (see above).
    class Pass
    {
    public:
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;

    private:
        friend class LineOwner;
        explicit Pass(LineOwner &owner);
        LineOwner &m_owner;
    };

    // The polling's turn, when it comes.
    Turn take();
    // A client's turn, when it comes.
    Turn take(ClientId client);
    // The client is gone; its charges are forgotten.
    void leave(ClientId client);
    Pass pass();
    // Turns asked for that have not begun.
    int waiting() const;

    // Which unit ids stopped answering, as every user of this line finds out.
    SilentUnits &silentUnits() { return m_silent; }

private:
    struct Waiter
    {
        const ClientId *client; // null: the polling
    };
    Turn takeFor(const ClientId *client);
    void grantLocked();
    const Waiter *nextLocked() const;
    Clock::duration chargedLocked(ClientId client) const;

    RtuConnection m_link;
    SilentUnits m_silent;
    // A leaf (nothing else is locked under it): the turn's holder uses m_link without it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<const Waiter *> m_waiting; // in the order they asked
    bool m_busy = false;                 // a turn is under way
    const Waiter *m_granted = nullptr;   // the next turn's, until it begins
    bool m_passing = false;              // a pass is under way
    Clock::duration m_pollingTime{};     // the line's time in this pass, the polling's
    Clock::duration m_clientTime{};      // and the clients'
    std::map<ClientId, Clock::duration> m_charged;
};

} // namespace vt480
