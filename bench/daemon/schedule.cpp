// SPDX-License-Identifier: MIT
#include "schedule.h"

#include "benchstats.h"
#include "serveprocess.h"
#include "simline.h"

#include <cstdio>
#include <utility>

namespace soak {

namespace {

constexpr int printedLines = 12; // of a fault's lines, in the report

} // namespace

FaultSchedule::FaultSchedule(std::vector<PlannedFault> plan, const Watched &watched)
    : m_plan(std::move(plan)), m_watched(watched)
{
}

void FaultSchedule::add(FaultKind kind, std::unique_ptr<Fault> fault)
{
    m_faults[size_t(kind)] = std::move(fault);
}

void FaultSchedule::printPlan() const
{
    std::printf("plan, %zu faults:", m_plan.size());
    for (const PlannedFault &p : m_plan)
        std::printf(" [%s]", qPrintable(describe(p)));
    std::printf("\n");
}

void FaultSchedule::start(Ms soakStart, Ms soakEnd)
{
    m_soakStart = soakStart;
    m_soakEnd = soakEnd;
    m_settledAt = soakStart;
    m_phaseEnds = soakStart + (m_plan.empty() ? 0 : Ms(m_plan.front().quietS) * 1000);
}

void FaultSchedule::step(Ms now)
{
    switch (m_phase) {
    case Phase::Quiet:
        if (m_next < m_plan.size() && now >= m_phaseEnds) {
            // One that could not recover before the end is left out.
            const PlannedFault &p = m_plan[m_next];
            if (now + Ms(p.seconds) * 1000 + recoveryLimitMs / 2 > m_soakEnd) {
                std::printf("  [%s] no time left for the rest of the plan (%zu faults)\n",
                            qPrintable(clockText(now)), m_plan.size() - m_next);
                m_next = m_plan.size();
            } else {
                begin(now);
            }
        }
        break;
    case Phase::Faulted:
        if (now >= m_phaseEnds)
            end();
        break;
    case Phase::Recovering:
        watchRecovery(now);
        break;
    }
    countLines(now);
}

bool FaultSchedule::quiet(Ms now) const
{
    return m_phase == Phase::Quiet && now >= m_settledAt;
}

bool FaultSchedule::finished(Ms now) const
{
    return now >= m_soakEnd && m_phase == Phase::Quiet &&
           (m_runs.empty() || m_runs.back().linesCounted);
}

void FaultSchedule::begin(Ms now)
{
    Run r;
    r.plan = m_plan[m_next++];
    r.silencesAtStart = m_watched.scraper.silences();
    r.corruptedAtStart = m_watched.line.corruptedReplies();
    r.began = now;
    Fault &fault = *m_faults[size_t(r.plan.kind)];
    if (!fault.begin())
        std::printf("  %s could not begin: %s\n", kindName(r.plan.kind), qPrintable(fault.error()));
    m_runs.push_back(r);
    m_phase = Phase::Faulted;
    m_phaseEnds = now + Ms(r.plan.seconds) * 1000;
}

void FaultSchedule::end()
{
    Run &r = m_runs.back();
    Fault &fault = *m_faults[size_t(r.plan.kind)];
    if (!fault.end())
        std::printf("  %s could not end: %s\n", kindName(r.plan.kind), qPrintable(fault.error()));
    r.ended = wallMs();
    m_watched.freshness.arm(r.ended);
    m_phase = Phase::Recovering;
}

void FaultSchedule::watchRecovery(Ms now)
{
    Run &r = m_runs.back();
    const std::optional<Ms> fresh = m_watched.freshness.allFreshAt();
    if (!fresh && now - r.ended < recoveryLimitMs)
        return;
    if (fresh) {
        r.recoveredAt = fresh;
        r.lastFresh = m_watched.freshness.last();
    } else {
        r.notRecovered = m_watched.freshness.missing();
    }
    m_phase = Phase::Quiet;
    m_settledAt = now + settleMs;
    m_phaseEnds = now + (m_next < m_plan.size() ? Ms(m_plan[m_next].quietS) * 1000 : 0);
}

int FaultSchedule::explainedLines(const Run &r) const
{
    const std::vector<SilenceLines> silences = m_watched.scraper.silences();
    const std::vector<qint64> corrupted = m_watched.line.corruptedReplies();
    int explained = 0;
    for (size_t k = 0; k < silences.size(); ++k) {
        // The meter's silences that its corrupted replies account for: each began with one,
        // and one silent at the start ends without.
        const SilenceLines &before = r.silencesAtStart[k];
        const double lines = silences[k].lines() - before.lines();
        const double noisy =
            2 * double(corrupted[k] - r.corruptedAtStart[k]) + (before.silent() ? 1 : 0);
        explained += int(std::min(lines, noisy));
    }
    return explained;
}

void FaultSchedule::countLines(Ms now)
{
    for (Run &r : m_runs) {
        if (r.linesCounted || r.ended == 0 || now < r.windowEnd())
            continue;
        r.lines = m_watched.serve.linesBetween(r.began, r.windowEnd());
        r.explained = explainedLines(r);
        r.linesCounted = true;
    }
    // Said once its lines are counted and its recovery is known.
    for (Run &r : m_runs) {
        const bool recovering = &r == &m_runs.back() && m_phase != Phase::Quiet;
        if (r.linesCounted && !recovering && !r.printed) {
            print(r);
            r.printed = true;
        }
    }
}

void FaultSchedule::print(const Run &r) const
{
    const QString recovery = r.recoveredAt
                                 ? QStringLiteral("recovered in %1 s (last: %2)")
                                       .arg(r.recoveryS(), 0, 'f', 2)
                                       .arg(r.lastFresh)
                                 : QStringLiteral("NOT recovered within %1 s, waiting for %2")
                                       .arg(recoveryLimitMs / 1000)
                                       .arg(r.notRecovered);
    std::printf("  [%s] %s: %s; stderr %d lines, %d of them explained by the noise\n",
                qPrintable(clockText(r.began)), qPrintable(describe(r.plan)), qPrintable(recovery),
                r.lines, std::min(r.lines, r.explained));
}

bool FaultSchedule::inFault(Ms from, Ms to) const
{
    for (const Run &r : m_runs) {
        const Ms until = std::max(r.windowEnd(), r.recoveredAt.value_or(r.windowEnd()));
        if (to >= r.began && (r.ended == 0 || from < until))
            return true;
    }
    return false;
}

void FaultSchedule::reportFaults() const
{
    for (int kind = 0; kind < faultKinds; ++kind) {
        const QString summary = m_faults[size_t(kind)]->summary();
        if (!summary.isEmpty())
            std::printf("  %s: %s\n", kindName(FaultKind(kind)), qPrintable(summary));
    }
}

void FaultSchedule::reportRecovery() const
{
    std::printf("recovery (every meter's values, from a pass begun after the fault's end, on "
                "/metrics with vt480_up 1, in the MQTT states and through the gateway):\n");
    for (int kind = 0; kind < faultKinds; ++kind) {
        int n = 0;
        double worst = 0;
        bool all = true;
        for (const Run &r : m_runs) {
            if (int(r.plan.kind) != kind || r.ended == 0)
                continue;
            ++n;
            all = all && r.recoveredAt;
            worst = std::max(worst, r.recoveredAt ? r.recoveryS() : double(recoveryLimitMs) / 1000);
        }
        if (n == 0) {
            std::printf("  %-26s none in this run\n", kindName(FaultKind(kind)));
            continue;
        }
        std::printf("  %-26s %d, worst %s%.2f s   goal <= %.0f s: %s\n", kindName(FaultKind(kind)),
                    n, all ? "" : "NOT RECOVERED, > ", worst,
                    double(recoveryGoalOf(FaultKind(kind))) / 1000,
                    verdict(all && worst * 1000 <= double(recoveryGoalOf(FaultKind(kind)))));
    }
}

void FaultSchedule::printLinesOf(const Run &r) const
{
    int n = 0;
    for (const ServeProcess::Line &l : m_watched.serve.lines()) {
        if (l.atMs < r.began || l.atMs >= r.windowEnd())
            continue;
        if (++n <= printedLines)
            std::printf("      %s\n", l.text.constData());
    }
    if (n > printedLines)
        std::printf("      (%d more)\n", n - printedLines);
}

void FaultSchedule::reportLines() const
{
    std::printf("serve's stderr per fault (from its start to %lld s after its end; the noise "
                "explains the lines of meters falling silent and answering again, as the pass "
                "counters on /metrics show them, where the meter's corrupted replies account for "
                "them):\n",
                static_cast<long long>(lineWindowAfterMs / 1000));
    for (int kind = 0; kind < faultKinds; ++kind) {
        const Run *worst = nullptr;
        int total = 0;
        int most = 0;
        for (const Run &r : m_runs) {
            if (int(r.plan.kind) != kind || !r.linesCounted)
                continue;
            total += r.lines;
            most = std::max(most, r.lines);
            if (!worst || r.beyondNoise() > worst->beyondNoise())
                worst = &r;
        }
        if (!worst)
            continue;
        std::printf("  %-26s lines max %d, total %d; beyond the noise, max %d   goal <= %d: %s\n",
                    kindName(FaultKind(kind)), most, total, worst->beyondNoise(), linesGoal,
                    verdict(worst->beyondNoise() <= linesGoal));
        std::printf("    the lines of the one with the most beyond the noise (%s):\n",
                    qPrintable(clockText(worst->began)));
        printLinesOf(*worst);
    }
    int outside = 0;
    for (const ServeProcess::Line &l : m_watched.serve.lines())
        outside += l.atMs >= m_soakStart && l.atMs < m_soakEnd && !inFault(l.atMs, l.atMs) ? 1 : 0;
    std::printf("  outside the faults: %d lines over the run (no goal; a meter that falls silent "
                "on a corrupted reply and answers again writes two)\n",
                outside);
}

} // namespace soak
