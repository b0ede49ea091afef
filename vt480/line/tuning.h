// SPDX-License-Identifier: MIT
#pragma once

// Per-meter timing proposed from what the line shows: a time-out from each meter's measured
// turnarounds, a gap where its replies come late or spoil the next exchange, and the pass
// period each would give against today's. Pure: from plain values, for `vt480 doctor --tune`
// and bench_timing alike.
#include "diagnosis.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <vector>

namespace vt480 {

// A meter's own time-out from its turnarounds (ms): their 99.9th percentile (nearest rank)
// plus a margin of a quarter, 20 ms at least, rounded up to 10 ms; never under `leastMs`
// (the request's wire time plus the silence). 0 without a turnaround.
int proposedTimeoutMs(std::vector<double> turnaroundsMs, double leastMs);

struct TuneLine
{
    int baud = 0;      // 0: a network line, without wire time or silence
    int timeoutMs = 0; // today's time-out
    int gapMs = 0;     // today's gap
    // The requests a meter's pass makes: the instant readings, seven of two registers each.
    int readsPerPass = 7;
};

struct TuneMeter
{
    int unitId = 0;
    std::vector<qint64> turnaroundUs; // its answered exchanges'
    OutcomeCounts outcomes{};
};

struct TuneProposal
{
    int unitId = 0;
    int samples = 0;     // turnarounds the time-out stands on; 0: today's is kept
    double highMs = 0;   // their 99.9th percentile
    int timeoutMs = 0;   // proposed
    int gapMs = 0;       // proposed; 0: none
    std::uint64_t late = 0;      // the outcomes that call for a gap
    std::uint64_t otherUnit = 0;
    double todayMs = 0;    // the meter's share of a pass, today and with the proposal
    double proposedMs = 0;
};

// Per meter: the time-out of proposedTimeoutMs(), kept above today's by the margin for a meter
// with late replies (its slowest turnarounds went unmeasured), today's for one never heard;
// a gap for one whose replies came late or from another unit.
std::vector<TuneProposal> proposeTiming(const TuneLine &line, const std::vector<TuneMeter> &meters);

// The proposals as text: one line a meter, the pass period today and proposed, and the
// `meters:` value of a site file's line ("[{id: 1, timeout: 40}, {id: 7}]").
QString tuneText(const std::vector<TuneProposal> &proposals);
QString metersEntry(const std::vector<TuneProposal> &proposals);
QJsonArray tuneJson(const std::vector<TuneProposal> &proposals);

} // namespace vt480
