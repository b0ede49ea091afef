// SPDX-License-Identifier: MIT
#pragma once

#include "rtuconnection.h"
#include "polledwords.h"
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
// - to a client, while a pass of the polling is under way and the clients together have had
//   less of the line since the pass began than the pass's slack (the pause the polling takes
//   after it, which it shortens by what the clients had: the period stays as it would be
//   without them);
// - else to the polling, if it waits: it waits for the exchange under way at most;
// - else, while a pass of the polling is under way, to no client as long as the clients
//   together have had more of the line since the pass began than the polling has, or than the
//   slack: so the polling keeps at least half of the line's time, less one client's exchange,
//   whatever the clients do;
// - else to the client that has been charged least for its turns so far, the one that asked
//   first among equals. A turn is charged its time on the line, twice that when its exchange
//   got no answer: a client that keeps timing out gets fewer turns than one that gets answers.
//   A new client starts level with the least charged client there is, and no client's charge
//   leads the least one's by more than maxLead: one exchange that waited for its whole
//   time-out (noise that garbled a reply's length) would otherwise make that client wait until
//   every other had caught up, longer than its own client waits for an answer.
// A user that waits goes next after the exchange under way or a few, never after a whole
// series of another user's; but the polling, within a pass, may wait while the clients use
// the pass's slack.
class LineOwner
{
public:
    // How far a client's charge may lead the least charged client's: some twenty exchanges
    // at 9600 baud, so that with a few other clients at half the line it waits seconds at most.
    static constexpr std::chrono::milliseconds maxLead{500};

    using Clock = std::chrono::steady_clock;
    // Tells the gateway's clients apart; any number unique among the clients present.
    using ClientId = std::uint64_t;

    LineOwner(QString port, int baud, LineTiming timing = {}, Rs485Wiring wiring = {});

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
        // This turn's exchange is with `unitId`: one of its own time-out and gap has them until
        // the turn ends, and the line's again after it.
        void forUnit(int unitId);

    private:
        friend class LineOwner;
        Turn(LineOwner &owner, const ClientId *client);
        LineOwner &m_owner;
        const bool m_polling;
        const ClientId m_client;
        const Clock::time_point m_start = Clock::now();
        bool m_unanswered = false;
        bool m_unitTiming = false;
    };

    // A pass of the polling over its meters, for as long as it lives (see above).
    class Pass
    {
    public:
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        // The clients' time on the line since the pass began.
        Clock::duration clientsTime() const;

    private:
        friend class LineOwner;
        Pass(LineOwner &owner, Clock::duration slack);
        LineOwner &m_owner;
    };

    // The polling's turn, when it comes.
    Turn take();
    // A client's turn, when it comes.
    Turn take(ClientId client);
    // The client is gone; its charges are forgotten.
    void leave(ClientId client);
    // `slack`: the pause the polling takes after the pass, which clients may have of it.
    Pass pass(Clock::duration slack = {});
    // The time between the starts of the polling's last two passes; zero before the second.
    Clock::duration pollPeriod() const;
    // Turns asked for that have not begun.
    int waiting() const;

    // A unit of its own time-out and gap (the site file's meters:), for every user's exchanges
    // with it (Turn::forUnit()).
    void setUnitTiming(int unitId, LineTiming timing);

    // Which unit ids stopped answering, as every user of this line finds out.
    SilentUnits &silentUnits() { return m_silent; }
    // The words of the polling's latest reads, for the clients that ask for them meanwhile.
    PolledWords &polledWords() { return m_polled; }

private:
    struct Waiter
    {
        const ClientId *client; // null: the polling
    };
    Turn takeFor(const ClientId *client);
    void grantLocked();
    const Waiter *nextLocked() const;
    Clock::duration chargedLocked(ClientId client) const;
    // Holds `charge` to at most maxLead above the least charged client's.
    void boundLeadLocked(Clock::duration &charge) const;

    RtuConnection m_link;
    const LineTiming m_timing;
    std::map<int, LineTiming> m_unitTiming; // under m_mutex
    SilentUnits m_silent;
    PolledWords m_polled;
    // A leaf (nothing else is locked under it): the turn's holder uses m_link without it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<const Waiter *> m_waiting; // in the order they asked
    bool m_busy = false;                 // a turn is under way
    const Waiter *m_granted = nullptr;   // the next turn's, until it begins
    bool m_passing = false;              // a pass is under way
    Clock::duration m_pollingTime{};     // the line's time in this pass, the polling's
    Clock::duration m_clientTime{};      // and the clients'
    Clock::duration m_slack{};           // the pass's, for clients
    Clock::time_point m_passStart;       // the last pass's
    Clock::duration m_period{};          // between the last two passes' starts
    std::map<ClientId, Clock::duration> m_charged;
};

} // namespace vt480
