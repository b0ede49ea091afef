// SPDX-License-Identifier: MIT
#include "poller.h"

#include "lineowner.h"
#include "portcounters.h"
#include "serialbelief.h"
#include "stopflag.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <algorithm>
#include <map>
#include <memory>

namespace vt480 {

namespace {

QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

// Keeps the port's state between passes and says each change once. The connection is the
// line owner's: opening and closing it take a turn, as each exchange does.
class Line
{
public:
    Line(LineOwner &owner, const PollSettings &settings, const PollEvents &events)
        : m_owner(owner), m_settings(settings), m_events(events)
    {
        if (settings.trace)
            m_owner.take().link().setTrace(settings.trace);
    }

    bool down() const { return m_down; }
    const Failure &failure() const { return m_failure; }
    // The UART's counters now, read in a turn: the port is not closed under the reading.
    PortErrors portErrors() { return m_counters.read(m_owner.take().link().serialFd()); }

    // Opens the port when it is not open; a failure when it is still down afterwards.
    Failure bringUp()
    {
        Failure f;
        {
            LineOwner::Turn turn = m_owner.take();
            if (!m_down && turn.link().isOpen())
                return {};
            f = openLink(turn.link());
        }
        if (!f && m_down) {
            m_down = false;
            if (m_events.portBack) {
                const QDateTime t = now();
                m_events.portBack({t, m_settings.port, m_downSince, m_downSince.msecsTo(t)});
            }
        }
        return f;
    }

    void lost(const Failure &failure)
    {
        m_owner.take().link().close();
        if (m_down)
            return;
        m_down = true;
        m_failure = failure;
        m_downSince = now();
        if (m_events.portLost)
            m_events.portLost({m_downSince, m_settings.port, failure, m_settings.retryMs});
    }

private:
    LineOwner &m_owner;
    const PollSettings &m_settings;
    const PollEvents &m_events;
    bool m_down = false;
    Failure m_failure;
    QDateTime m_downSince;
    PortCounters m_counters;
};

// Which meters answer and which are marked offline, for the events; when an offline one is
// tried next is the line's knowledge (SilentUnits), which the gateway's requests add to.
class Meters
{
public:
    Meters(SilentUnits &units, const PollEvents &events, const PollSettings &settings)
        : m_units(units), m_events(events), m_settings(settings)
    {
        m_clock.start();
    }

    // False while a meter marked offline rests. One that is not marked is tried whatever the
    // line's other users found, so that its own silence is seen and said.
    bool due(int id)
    {
        return m_offline.find(id) == m_offline.end() || m_units.mayTry(id);
    }

    // The port is back (a dongle plugged in again): every meter is tried at once, as the
    // silence may have been the line's, and failures before it count no more.
    void retryAll()
    {
        m_units.retryAll();
        m_failing.clear();
    }

    // Whether its last pass failed (or it is marked offline): a time-out of such a meter is
    // most likely its silence, which a retry would only wait out a second time.
    bool failedLast(int id) const
    {
        return m_failing.find(id) != m_failing.end() || m_offline.find(id) != m_offline.end();
    }

    void answered(int id)
    {
        m_units.answered(id);
        m_failing.erase(id);
        const auto it = m_offline.find(id);
        if (it == m_offline.end())
            return;
        if (m_events.meterBack) {
            const Silence &s = it->second;
            m_events.meterBack({now(), id, s.since, m_clock.elapsed() - s.sinceMs});
        }
        m_offline.erase(it);
    }

    void failed(int id, const Failure &failure)
    {
        if (failure.kind == Failure::Kind::Meter)
            markFailure(id, failure); // a port that fails says so itself
        if (m_events.passFailed)
            m_events.passFailed(now(), id, failure);
    }

private:
    struct Silence
    {
        qint64 sinceMs = 0; // on m_clock, for durations that the wall clock cannot upset
        QDateTime since;
        int passes = 0; // failed in a row
    };

    void markFailure(int id, const Failure &failure)
    {
        m_units.failed(id);
        if (m_offline.find(id) != m_offline.end())
            return;
        Silence &s = m_failing[id];
        if (s.passes++ == 0) {
            s.sinceMs = m_clock.elapsed();
            s.since = now();
        }
        if (s.passes < std::max(1, m_settings.of(id).offlineAfter))
            return;
        const Silence marked = s;
        m_failing.erase(id);
        m_offline.emplace(id, marked);
        if (m_events.meterSilent)
            m_events.meterSilent({marked.since, id, failure});
    }

    SilentUnits &m_units;
    const PollEvents &m_events;
    const PollSettings &m_settings;
    QElapsedTimer m_clock;
    std::map<int, Silence> m_failing; // failed their last pass, not yet marked offline
    std::map<int, Silence> m_offline; // marked offline, until they answer
};

// Whether an exchange that failed this way may go better at once: a reply the line garbled
// or lost. An exception is the meter's considered answer, and a port error the port's.
bool worthRetry(const Exchange &x)
{
    return !x.portFailed && exchangeoutcome::leavesLineDirty(x.outcome);
}

// The most of its pause that a pass lends the line's clients, who then go before it: the pass
// keeps its period, but a long pause (a minute) would otherwise let them stretch it over as
// long, and its readings would no longer be of one moment.
constexpr int maxSlackMs = 1000;

// The least pause after a pass in which every meter rested: without it a polling with no
// pause between passes would spin until one may be tried again.
constexpr int restingPassPauseMs = 100;

// The exchanges of one meter's pass. A turn of the line for each exchange, so that another
// user's request waits for one exchange at most, not for the pass over the meter. A failed
// exchange is tried again, each try in a turn of its own; a time-out is not, when the meter's
// last pass failed: it is silent, most likely, and a retry would wait out its silence twice.
class MeterReads
{
public:
    MeterReads(LineOwner &owner, const PollSettings &settings, const PollEvents &events,
               const StopFlag &stop, int id, bool failedLast)
        : m_owner(owner), m_settings(settings), m_events(events), m_stop(stop), m_id(id),
          m_own(settings.of(id)), m_failedLast(failedLast)
    {
    }

    Failure read(const regmap::Register &reg, QVector<quint16> &words)
    {
        const ExchangeObserver observe = [this](const Exchange &x) {
            m_last = x;
            if (m_events.exchange)
                m_events.exchange(x);
        };
        for (int tries = 0;; ++tries) {
            LineOwner::Turn turn = m_owner.take();
            // A retry waits within the turn for the line to be quiet: the connection's guard
            // (rtuconnection.h), so that no other user's request meets the rest of a garbled
            // or late reply either.
            turn.forUnit(m_id); // its own time-out and gap, if it has them
            // The words' age counts from before the request: the meter takes them once it has
            // heard it, so that no client is served words older than its bound, whatever the
            // reply's own time on the wire.
            const PolledWords::Clock::time_point asked = PolledWords::Clock::now();
            Failure f = readRegister(turn.link(), m_id, reg, words, observe);
            // A meter that fails may be gone or replaced: its clients go to the line.
            if (!f)
                m_owner.polledWords().store(m_id, reg.address, words, asked);
            else
                m_owner.polledWords().forget(m_id);
            if (!f || tries >= m_own.retries || !worthRetry(m_last) ||
                (m_failedLast && m_last.outcome == Exchange::Outcome::NoAnswer) ||
                m_stop.requested())
                return f;
            if (m_events.retry)
                m_events.retry(m_last);
        }
    }

private:
    LineOwner &m_owner;
    const PollSettings &m_settings;
    const PollEvents &m_events;
    const StopFlag &m_stop;
    const int m_id;
    const PollSettings::Meter m_own;
    const bool m_failedLast;
    Exchange m_last;
};

// One pass over the meters that are due; ends early when the port fails or a stop comes. The
// line's clients get no more of it than the polling during the pass, and all of it after.
// Whether any meter was due.
// `clientsMs`: how long the line's clients had it during the pass, out of the pause after it.
bool passOver(LineOwner &owner, Line &line, Meters &meters, SerialBelief &serials,
              ReadSchedule &schedule, const PollSettings &settings, const PollEvents &events,
              const StopFlag &stop, int &clientsMs)
{
    const LineOwner::Pass pass =
        owner.pass(std::chrono::milliseconds(std::min(settings.intervalMs, maxSlackMs)));
    const auto clientsTime = qScopeGuard([&] {
        clientsMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(pass.clientsTime())
                            .count());
    });
    bool tried = false;
    const StopCheck stopCheck = [&stop] { return stop.requested(); };
    for (int i = 0; i < settings.ids.size() && !stop.requested(); ++i) {
        const int id = settings.ids[i];
        if (!meters.due(id))
            continue;
        tried = true;
        MeterReads reads(owner, settings, events, stop, id, meters.failedLast(id));
        const RegisterRead read = [&reads](const regmap::Register &reg, QVector<quint16> &words) {
            return reads.read(reg, words);
        };
        Record record;
        const ReadPlan plan = schedule.plan(id);
        Failure f = readRecord(read, id, record, stopCheck, plan, schedule.previous(id));
        // A pass whose serial number is not believed yet fails as a whole: its record would
        // show every output a meter that may not exist.
        if (f)
            serials.passFailed(id);
        else
            f = serials.check(id, record.serial);
        if (!f) {
            schedule.took(record, plan);
            meters.answered(id);
            if (events.record)
                events.record(record);
            continue;
        }
        schedule.failed(id); // its next pass reads it whole
        if (f.kind == Failure::Kind::Port) {
            line.lost(f);
            // This meter and those not reached in this pass.
            for (int j = i; j < settings.ids.size(); ++j)
                meters.failed(settings.ids[j], f);
            return true;
        } else if (f.kind == Failure::Kind::Meter) {
            meters.failed(id, f);
        }
    }
    return tried;
}

} // namespace

namespace {

// Calls `member` of every consumer that has it.
template<class Member, class... Args>
void toEach(const std::vector<PollEvents> &all, Member member, const Args &...args)
{
    for (const PollEvents &e : all) {
        if (e.*member)
            (e.*member)(args...);
    }
}

} // namespace

PollSettings::Meter PollSettings::of(int id) const
{
    const auto it = meters.find(id);
    return it != meters.end() ? it->second : Meter{timing, retries, offlineAfter, reads};
}

PollEvents combine(std::vector<PollEvents> consumers)
{
    const auto all = std::make_shared<const std::vector<PollEvents>>(std::move(consumers));
    PollEvents e;
    e.record = [all](const Record &r) { toEach(*all, &PollEvents::record, r); };
    e.passFailed = [all](const QDateTime &t, int id, const Failure &f) {
        toEach(*all, &PollEvents::passFailed, t, id, f);
    };
    e.meterSilent = [all](const MeterSilent &x) { toEach(*all, &PollEvents::meterSilent, x); };
    e.meterBack = [all](const MeterBack &x) { toEach(*all, &PollEvents::meterBack, x); };
    e.exchange = [all](const Exchange &x) { toEach(*all, &PollEvents::exchange, x); };
    e.retry = [all](const Exchange &x) { toEach(*all, &PollEvents::retry, x); };
    e.portLost = [all](const PortLost &x) { toEach(*all, &PollEvents::portLost, x); };
    e.portBack = [all](const PortBack &x) { toEach(*all, &PollEvents::portBack, x); };
    e.passEnded = [all](const PortErrors &x) { toEach(*all, &PollEvents::passEnded, x); };
    return e;
}

Failure poll(const PollSettings &settings, const PollEvents &events, const StopFlag &stop)
{
    LineOwner owner(settings.port, settings.baud, settings.timing, settings.wiring);
    return poll(owner, settings, events, stop);
}

Failure poll(LineOwner &owner, const PollSettings &settings, const PollEvents &events,
             const StopFlag &stop)
{
    Line line(owner, settings, events);
    // The back-off starts with the offline mark, not before.
    owner.silentUnits().setRule(std::max(1, settings.offlineAfter), settings.silentRetryMs);
    Meters meters(owner.silentUnits(), events, settings);
    SerialBelief serials;
    ReadSchedule schedule(settings.reads);
    for (const auto &[id, own] : settings.meters) {
        owner.setUnitTiming(id, own.timing);
        owner.silentUnits().setAfter(id, std::max(1, own.offlineAfter));
        schedule.setIntervals(id, own.reads);
    }
    if (Failure f = line.bringUp()) {
        if (!settings.waitForPort)
            return f;
        line.lost(f);
    }

    int passes = 0;
    while (!stop.requested() && (settings.passes == 0 || passes < settings.passes)) {
        const bool wasDown = line.down();
        if (wasDown && line.bringUp()) {
            // A pass that the port prevents fails for every meter.
            for (int id : settings.ids)
                meters.failed(id, line.failure());
            if (stop.waitFor(settings.retryMs))
                break;
            continue;
        }
        if (wasDown) {
            meters.retryAll();
            schedule.reopened(); // the line may lead elsewhere now
        }
        int clientsMs = 0;
        const bool tried =
            passOver(owner, line, meters, serials, schedule, settings, events, stop, clientsMs);
        if (line.down()) {
            if (stop.waitFor(settings.retryMs))
                break;
            continue; // a pass cut short by the port is not counted
        }
        if (events.passEnded)
            events.passEnded(line.portErrors());
        if (++passes == settings.passes && settings.passes != 0)
            break;
        // The clients' time in the pass came out of the pause: the period is the same.
        if (stop.waitFor(tried ? std::max(0, settings.intervalMs - clientsMs)
                               : std::max(settings.intervalMs, restingPassPauseMs)))
            break;
    }
    return {};
}

} // namespace vt480
