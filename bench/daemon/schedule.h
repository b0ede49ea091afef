// SPDX-License-Identifier: MIT
#pragma once

#include "faces.h"
#include "faults.h"
#include "plan.h"

#include <QString>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

class ServeProcess;

namespace soak {

class SimLine;

// The plan's faults, one at a time: each begins after its quiet time, lasts as planned and
// ends; then the recovery is watched, and the lines serve wrote meanwhile are counted, beside
// those the noise explains.
class FaultSchedule
{
public:
    static constexpr Ms recoveryGoalMs = 5000;
    static constexpr Ms silentRetryMs = 30000; // serve's --silent-retry, as the bench runs it
    // A meter that a fault kept from answering may have been marked offline: it is tried
    // again once every silentRetryMs, and its recovery waits for that try.
    static Ms recoveryGoalOf(FaultKind kind)
    {
        return kind == FaultKind::LateMeter ? silentRetryMs + recoveryGoalMs : recoveryGoalMs;
    }
    static constexpr Ms recoveryLimitMs = 60000;  // given up on: not recovered
    static constexpr Ms lineWindowAfterMs = 5000; // a fault's stderr lines: until this long after its end
    static constexpr Ms settleMs = 10000;         // after a recovery, before quiet time counts
    static constexpr int linesGoal = 6;           // per fault, beyond what the noise explains

    // What the schedule reads.
    struct Watched
    {
        const Scraper &scraper; // the meters' silences
        const SimLine &line;    // the replies the noise corrupted
        Freshness &freshness;   // the recovery
        const ServeProcess &serve;
    };

    FaultSchedule(std::vector<PlannedFault> plan, const Watched &watched);
    void add(FaultKind kind, std::unique_ptr<Fault> fault);

    void printPlan() const;
    void start(Ms soakStart, Ms soakEnd);
    void step(Ms now);
    // No fault under way, and settled after the last one.
    bool quiet(Ms now) const;
    // The end has come, the last fault has recovered and its lines are counted.
    bool finished(Ms now) const;

    // Whether `at` falls within a fault, or its recovery and the lines after it.
    bool inFault(Ms from, Ms to) const;

    void reportFaults() const; // what each kind of fault did
    void reportRecovery() const;
    void reportLines() const;

private:
    // One fault as it happened.
    struct Run
    {
        PlannedFault plan;
        Ms began = 0;
        Ms ended = 0;
        std::optional<Ms> recoveredAt;
        QString notRecovered; // the faces and meters still waited for at the limit
        QString lastFresh;    // the face and meter that came last
        bool linesCounted = false;
        bool printed = false;
        int lines = 0;
        int explained = 0; // of them, by the noise
        std::vector<SilenceLines> silencesAtStart;
        std::vector<qint64> corruptedAtStart;

        Ms windowEnd() const { return ended + lineWindowAfterMs; }
        double recoveryS() const { return recoveredAt ? double(*recoveredAt - ended) / 1000 : -1; }
        int beyondNoise() const { return std::max(0, lines - explained); }
    };
    enum class Phase { Quiet, Faulted, Recovering };

    void begin(Ms now);
    void end();
    void watchRecovery(Ms now);
    void countLines(Ms now);
    int explainedLines(const Run &r) const;
    void print(const Run &r) const;
    void printLinesOf(const Run &r) const;

    const std::vector<PlannedFault> m_plan;
    Watched m_watched;
    std::array<std::unique_ptr<Fault>, faultKinds> m_faults;
    size_t m_next = 0;
    std::vector<Run> m_runs;
    Phase m_phase = Phase::Quiet;
    Ms m_phaseEnds = 0; // Quiet: when the next fault begins; Faulted: when it ends
    Ms m_settledAt = 0;
    Ms m_soakStart = 0;
    Ms m_soakEnd = 0;
};

} // namespace soak
