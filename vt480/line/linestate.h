// SPDX-License-Identifier: MIT
#pragma once

#include "diagnosis.h"
#include "exchangering.h"
#include "lineevents.h"
#include "record.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vt480 {

// How long a meter's exchanges took, counted into buckets (not cumulative); the last bucket
// is everything above the last bound.
struct ExchangeTimes
{
    // Upper bounds of the buckets, in seconds: an answered read takes about 20 ms at 9600
    // baud and 150 ms at 1200; one that times out, 200 ms and its wire time more.
    static const std::vector<double> &bounds();

    std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(bounds().size() + 1, 0);
    std::uint64_t count = 0;
    double sumSeconds = 0;
};

// How long a meter took to begin its replies (the turnaround: end of the request on the wire
// to the reply's first byte), in the same form; only exchanges that got a byte count.
struct TurnaroundTimes
{
    // Upper bounds, in seconds: a meter turns round in 5 to 150 ms, an adapter adds up to 100.
    static const std::vector<double> &bounds();

    std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(bounds().size() + 1, 0);
    std::uint64_t count = 0;
    double sumSeconds = 0;
};

// A meter's last failure: when, and why ("no answer", "CRC error", "exception 02 (...)", ...).
struct MeterFailure
{
    QDateTime time;
    QString cause;
};

// One meter as the polling has found it.
struct MeterState
{
    int unitId = 0;
    // Whether it counts as answering: it has answered, is not marked offline (the polling's
    // offlineAfter failed passes in a row), and the port has not failed since. What every
    // output shows as the meter's availability.
    bool up = false;
    // Its newest good pass, with the serial number and the time the pass began: the meter's
    // last success. None until it first answers; no time is made up for a meter that never
    // did (the metrics give the polling's start for it, see LineSnapshot::pollingSince).
    std::optional<Record> newest;
    qint64 passes = 0; // good or failed
    qint64 failedPasses = 0;
    qint64 timeouts = 0; // requests that got no answer in time
    qint64 retries = 0;  // failed exchanges tried again within their pass
    std::optional<QDateTime> silentSince; // while marked offline: since its first failure
    ExchangeTimes exchanges;
    OutcomeCounts outcomes{};     // every exchange with it, by outcome (the gateway's too)
    TurnaroundTimes turnarounds;
    std::optional<QDateTime> lastAnswered; // its last answered exchange
    std::optional<MeterFailure> lastFailure;
    // What is wrong with it now, in a word or two, for every face: empty while it answers;
    // "port down" while its port is, "silent" once marked offline, else its last failure's
    // cause while its last pass failed.
    QString problem;
};

// A short history of a meter's active power and voltage, for the status page's charts.
struct HistoryPoint
{
    qint64 timeMs = 0; // since the epoch
    float activeW = 0;
    float voltageV = 0;
    bool gap = false; // a failed pass: no values, a break in the line
};

// A meter's history, oldest first: a ring with room for a fixed number of points, taken at its
// first point and never grown, so that a full history costs 16 bytes a point and stays put.
class HistoryRing
{
public:
    explicit HistoryRing(size_t capacity = 0) : m_capacity(capacity) {}

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    HistoryPoint operator[](size_t i) const; // 0: the oldest
    HistoryPoint front() const { return (*this)[0]; }
    HistoryPoint back() const { return (*this)[m_size - 1]; }
    // Adds a point; when the ring is full, the oldest goes.
    void push_back(const HistoryPoint &point);
    void pop_front();
    // The memory the ring holds.
    size_t footprintBytes() const { return m_points.capacity() * sizeof(Stored); }

private:
    struct Stored
    {
        std::int64_t timeMs : 63;
        std::uint64_t gap : 1;
        float activeW = 0;
        float voltageV = 0;
    };
    static_assert(sizeof(Stored) == 16);

    size_t m_capacity;
    std::vector<Stored> m_points;
    size_t m_first = 0; // the oldest, once the ring has come round
    size_t m_size = 0;
};

// How much history is kept per meter: points at least windowS / maxPoints seconds apart (a
// faster polling is thinned), none older than windowS before the newest, and never more than
// maxPoints, whatever the clock does.
struct HistoryBound
{
    int windowS = 15 * 60;
    int maxPoints = 900;
};

// Who else uses the line besides the polling, for the status page.
struct LineUsers
{
    bool gateway = false; // a Modbus TCP gateway serves the line
    int gatewayClients = 0;
    qint64 gatewayRequests = 0;
};

struct LineSnapshot
{
    QString port;
    QDateTime pollingSince; // when this line's polling began
    PortStatus portStatus;  // .up: an exchange went through since the port last failed
    PortErrors portErrors;  // the UART's counters, read each pass
    std::vector<MeterState> meters; // in the polling's order
    LineUsers users;
    std::vector<Finding> findings; // the line's findings now
    std::uint64_t exchangeSeq = 0; // the newest exchange's seq in the ring
};

// The one table of a line's state: fed once by the polling's events (on the polling thread),
// and read by every output (metrics, status page, MQTT) as snapshots, from any thread.
class LineState
{
public:
    using HistoryBound = vt480::HistoryBound;

    LineState(QString port, const QVector<int> &ids, HistoryBound bound = {});

    // The polling's events that feed the state (it must outlive the polling).
    PollEvents events();
    // Called on the polling thread after each pass over a meter, good or failed, with the
    // meter's new state. Set before the polling starts.
    void setMeterListener(std::function<void(const MeterState &)> listener);
    // Called on the polling thread after each pass over the line, with the line's findings
    // then and its port's counters as read, and when its port is lost (no counters: null).
    // Set before the polling starts.
    using FindingsListener =
        std::function<void(const std::vector<Finding> &findings, const PortErrors *errors)>;
    void setFindingsListener(FindingsListener listener);
    // What the rules need besides the exchanges: the line's response time-out, and whether
    // its port or baud was changed just now (a reload), which makes a line that is silent
    // from then on a baud finding until it answers. Set before the polling starts.
    void setDiagnosis(int timeoutMs, bool baudChanged);
    // How long a finding drawn from a share of the exchanges (noise, a cable, a time-out) holds
    // after it was last drawn, besides its passes: on a line whose noise sits near a rule's
    // threshold, the window crosses it again and again, and serve would say the finding anew
    // each time. 0 (the default): its passes alone. Set before the polling starts.
    void setFindingHold(int ms);

    LineSnapshot snapshot() const;
    const QString &port() const { return m_port; }
    const HistoryBound &historyBound() const { return m_bound; }
    int meterCount() const { return m_ids.size(); }
    // Reads each meter's history in place, in the polling's order: `read` gets the meter's unit
    // id, its ring and the index of its first point no older than the window before `now`. It
    // runs under the state's lock: it must be quick and must not call the state.
    void readHistory(
        const QDateTime &now,
        const std::function<void(int unitId, const HistoryRing &points, size_t first)> &read) const;
    // The memory that every meter's history holds.
    size_t historyBytes() const;
    // The ring of the line's last exchanges (200), oldest first: those with a seq above `seq`.
    std::vector<ExchangeRecord> exchangesSince(std::uint64_t seq = 0) const;

    // What the events do, also for tests that feed the state by hand.
    void passSucceeded(const Record &record);
    // A failed pass leaves `up` as it is: only the offline mark (meterSilent) or a failed
    // port clears it.
    // `failure`, when given, is the meter's last failure's cause.
    void passFailed(const QDateTime &time, int unitId, const Failure &failure = {});
    void meterSilent(const MeterSilent &event);
    void meterBack(const MeterBack &event);
    void portLost(const PortLost &event = {});
    // One request and its outcome, the polling's or a gateway client's; a port error is no
    // exchange with the meter (portLost() reports it).
    void exchanged(const Exchange &exchange);
    // The end of a pass over the line, with the port's counters read then: the findings are
    // drawn again.
    void passEnded(const PortErrors &errors);
    // A failed exchange tried again within its pass.
    void retried(const Exchange &exchange);

    // A gateway that serves the line, from its thread: `users` reads its clients and their
    // requests where the gateway counts them, at each snapshot.
    void gatewayServing(std::function<LineUsers()> users);

    // How many exchanges the ring keeps.
    static constexpr size_t ringSize = 200;
    // What the rules see of a meter at least, whatever the ring holds: its last exchanges.
    static constexpr size_t recentPerMeter = 3;

private:
    struct Meter
    {
        MeterState state;
        HistoryRing history;
        QString shortCause;      // the outcome of its last failed exchange, in a word or two
        bool failedLast = false; // its last pass failed
        // Its own last exchanges, for the rules when the ring has come round without it: a
        // silent meter is tried only now and then.
        std::deque<ExchangeRecord> recent;
    };

    void addPoint(HistoryRing &history, const HistoryPoint &point) const;
    void changed(const MeterState &state) const;
    void countExchange(Meter &meter, const Exchange &exchange, const QDateTime &now);
    void keep(const Exchange &exchange, qint64 timeMs);
    void setProblem(MeterState &state, const Meter &meter) const;
    LineEvidence evidenceLocked() const;
    void drawFindings(bool countersRead);

    const QString m_port;
    const QVector<int> m_ids;
    const HistoryBound m_bound;
    const QDateTime m_since;
    std::function<void(const MeterState &)> m_listener;
    // Lock order: the last of all (after MqttPublisher's, the web server's metrics lock and
    // Site's, which is let go first): nothing else is locked under it, and the listener is
    // called after it is let go.
    mutable std::mutex m_mutex;
    std::map<int, Meter> m_meters; // by unit id
    PortStatus m_portStatus;       // .cause set while lost
    PortErrors m_portErrors;       // the newest reading
    // Readings at the end of passes, with the seq of the newest exchange then: the oldest kept
    // is the one the ring's window starts from.
    std::deque<std::pair<std::uint64_t, PortErrors>> m_errorReadings;
    ExchangeRing m_ring{ringSize};
    std::vector<Finding> m_findings;
    std::vector<int> m_findingMisses; // of each finding: passes in a row it was not drawn
    std::vector<qint64> m_findingDrawnMs; // of each finding: when it was last drawn
    int m_findingHoldMs = 0;
    int m_timeoutMs = 200;
    bool m_baudChanged = false; // the port or baud changed, and the line has not answered since
    FindingsListener m_findingsListener;
    std::function<LineUsers()> m_users; // none: no gateway
};

} // namespace vt480
