// SPDX-License-Identifier: MIT
#include "tuning.h"

#include "wiretime.h"

#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vt480 {

namespace {

// Reads of two registers: address, function, byte count, four bytes, CRC.
constexpr int replyBytes = 9;
// A reply that spoils the next exchange needs its own wire time and the silence to pass; no
// gap under this.
constexpr double leastGapMs = 20;

double nearestRank(std::vector<double> v, double share)
{
    std::sort(v.begin(), v.end());
    const auto k = size_t(std::ceil(share * double(v.size())));
    return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

int roundUp10(double ms)
{
    return int(std::ceil(ms / 10.0 - 1e-9) * 10);
}

double msOf(qint64 us)
{
    return double(us) / 1000.0;
}

// What one request of the meter costs the line on average, in ms: request, turnaround, the
// rest of the reply, silence and gap for an answer; the time-out and the guard after it (twice
// the time-out) for one that got none, or whose turnaround the time-out no longer covers.
double exchangeMs(const TuneLine &line, const TuneMeter &m, int timeoutMs, int gapMs)
{
    const double request = msOf(wireUsAt(readRequestBytes, line.baud));
    const double rest = msOf(wireUsAt(replyBytes - 1, line.baud));
    const double quiet = msOf(silenceUsAt(line.baud)) + gapMs;
    const double timedOut = request + 3.0 * timeoutMs + quiet;
    const auto none = m.outcomes[size_t(ExchangeOutcome::NoAnswer)];
    double sum = double(none) * timedOut;
    for (qint64 us : m.turnaroundUs) {
        const double ta = msOf(us);
        sum += ta <= timeoutMs ? request + ta + rest + quiet : timedOut;
    }
    const auto n = double(m.turnaroundUs.size() + none);
    return n > 0 ? sum / n : request + rest + quiet;
}

} // namespace

int proposedTimeoutMs(std::vector<double> turnaroundsMs, double leastMs)
{
    if (turnaroundsMs.empty())
        return 0;
    const double high = nearestRank(std::move(turnaroundsMs), 0.999);
    return roundUp10(std::max(high + std::max(20.0, high / 4), leastMs));
}

std::vector<TuneProposal> proposeTiming(const TuneLine &line, const std::vector<TuneMeter> &meters)
{
    const double least = msOf(wireUsAt(readRequestBytes, line.baud) + silenceUsAt(line.baud));
    std::vector<TuneProposal> out;
    for (const TuneMeter &m : meters) {
        TuneProposal p;
        p.unitId = m.unitId;
        p.samples = int(m.turnaroundUs.size());
        std::vector<double> ms;
        for (qint64 us : m.turnaroundUs)
            ms.push_back(msOf(us));
        p.highMs = ms.empty() ? 0 : nearestRank(ms, 0.999);
        p.late = m.outcomes[size_t(ExchangeOutcome::Late)];
        // A late reply began after today's time-out: the turnarounds measured stop short of
        // the slowest, so that the proposal stays above today's by the margin.
        const double floor = p.late > 0 ? line.timeoutMs + std::max(20.0, line.timeoutMs / 4.0)
                                        : least;
        p.timeoutMs = ms.empty() ? line.timeoutMs : proposedTimeoutMs(ms, std::max(least, floor));
        p.otherUnit = m.outcomes[size_t(ExchangeOutcome::OtherUnit)];
        if (p.late + p.otherUnit > 0) {
            const double reply = msOf(wireUsAt(replyBytes, line.baud) + silenceUsAt(line.baud));
            p.gapMs = std::max(line.gapMs, roundUp10(std::max(leastGapMs, reply)));
        }
        p.todayMs = line.readsPerPass * exchangeMs(line, m, line.timeoutMs, line.gapMs);
        p.proposedMs = line.readsPerPass * exchangeMs(line, m, p.timeoutMs,
                                                      p.gapMs > 0 ? p.gapMs : line.gapMs);
        out.push_back(p);
    }
    return out;
}

QString metersEntry(const std::vector<TuneProposal> &proposals)
{
    QStringList entries;
    for (const TuneProposal &p : proposals) {
        QString e = QStringLiteral("{id: %1").arg(p.unitId);
        if (p.samples > 0)
            e += QStringLiteral(", timeout: %1").arg(p.timeoutMs);
        if (p.gapMs > 0)
            e += QStringLiteral(", gap: %1").arg(p.gapMs);
        entries << e + QLatin1Char('}');
    }
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString tuneText(const std::vector<TuneProposal> &proposals)
{
    QString text = QStringLiteral("tune: each time-out the 99.9th percentile of the meter's "
                                  "turnarounds plus a quarter (20 ms at least)\n");
    double today = 0;
    double proposed = 0;
    for (const TuneProposal &p : proposals) {
        today += p.todayMs;
        proposed += p.proposedMs;
        if (p.samples == 0) {
            text += QStringLiteral("id %1: no turnarounds measured: time-out kept at %2 ms\n")
                        .arg(p.unitId)
                        .arg(p.timeoutMs);
            continue;
        }
        text += QStringLiteral("id %1: time-out %2 ms (p99.9 %3 ms of %4 turnarounds)")
                    .arg(p.unitId)
                    .arg(p.timeoutMs)
                    .arg(p.highMs, 0, 'f', 1)
                    .arg(p.samples);
        if (p.gapMs > 0)
            text += QStringLiteral(", gap %1 ms (%2 late, %3 from another unit)")
                        .arg(p.gapMs)
                        .arg(p.late)
                        .arg(p.otherUnit);
        text += QStringLiteral("; its pass %1 ms, today %2 ms\n")
                    .arg(p.proposedMs, 0, 'f', 1)
                    .arg(p.todayMs, 0, 'f', 1);
    }
    text += QStringLiteral("pass period: about %1 ms proposed, against %2 ms today (estimated "
                           "from wire time, silence, turnarounds and time-outs)\n")
                .arg(proposed, 0, 'f', 1)
                .arg(today, 0, 'f', 1);
    return text;
}

QJsonArray tuneJson(const std::vector<TuneProposal> &proposals)
{
    QJsonArray out;
    for (const TuneProposal &p : proposals) {
        out.append(QJsonObject{{QStringLiteral("id"), p.unitId},
                               {QStringLiteral("samples"), p.samples},
                               {QStringLiteral("p999_ms"), p.highMs},
                               {QStringLiteral("timeout_ms"), p.timeoutMs},
                               {QStringLiteral("gap_ms"), p.gapMs},
                               {QStringLiteral("late"), qint64(p.late)},
                               {QStringLiteral("other_unit"), qint64(p.otherUnit)},
                               {QStringLiteral("pass_today_ms"), p.todayMs},
                               {QStringLiteral("pass_proposed_ms"), p.proposedMs}});
    }
    return out;
}

} // namespace vt480
