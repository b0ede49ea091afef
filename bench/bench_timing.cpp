// SPDX-License-Identifier: MIT
// bench_timing: time-outs per meter, taken from the turnarounds the line shows. Eight simulated
// meters on one strict line paced at 9600 baud, each answering after a turnaround of its own
// (5 to 150 ms) with jitter, the slowest reaching past the default time-out now and then. Run
// by hand; prints each figure beside its goal, exit status 1 when a goal is missed.
//
//   defaults   MINUTES / 2 of passes with the default time-out: the period, the time-outs it
//              gave, and each meter's turnarounds (the answered exchanges')
//   proposed   MINUTES of passes with each meter's own time-out, proposed from those
//              turnarounds by the rule of `vt480 doctor --tune` (proposedTimeoutMs): their
//              99.9th percentile plus a margin of a quarter (20 ms at least),
//              never under the request's wire time plus the silence. Goals: 0 time-outs; the
//              period within 5 % of the limit that the wire time, the silence and the meters'
//              measured turnarounds set (each exchange's own, summed over the pass)
//
// A pass reads seven readings of two registers from each meter, as serve's power class does;
// a meter whose exchange fails is left for that pass.
//
// usage: bench_timing [minutes]   10 by default (the proposed run; the defaults' half of it)

#include "benchstats.h"
#include "meter.h"
#include "rtuconnection.h"
#include "simmeter.h"
#include "tuning.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int baud = 9600;
constexpr int requestBytes = 8;
constexpr int replyBytes = 9; // two registers
constexpr double periodGoal = 1.05;

struct MeterTiming
{
    int id;
    int lateMs;   // the simulator's lateness, on top of its 3.5-character gap
    int jitterMs; // either way
};
// 5 to 150 ms; the slowest spreads from 90 to 210 ms, past the default 200 ms.
constexpr MeterTiming meters[] = {{1, 5, 3},    {2, 25, 5},    {3, 45, 8},    {4, 65, 10},
                                  {5, 85, 12}, {6, 105, 15}, {7, 125, 20}, {8, 150, 60}};
const quint16 addresses[] = {0x0010, 0x0052, 0x004E, 0x0152, 0x0092, 0x0112, 0x00D2};

double wireMs(int bytes)
{
    return bytes * 10.0 * 1000.0 / baud;
}

struct Phase
{
    std::vector<double> passMs;     // every pass
    std::vector<double> cleanMs;    // the passes where every exchange was answered
    std::vector<double> limitMs;    // their limits
    std::map<int, std::vector<double>> turnaroundMs;
    std::map<int, int> timeouts;
    int otherFailures = 0;
    int exchanges = 0;
    int totalTimeouts() const
    {
        int n = 0;
        for (const auto &t : timeouts)
            n += t.second;
        return n;
    }
};

// One pass over the meters; true when every exchange was answered.
bool pass(RtuConnection &link, const std::map<int, LineTiming> &timing, Phase &phase,
          double &limitMs)
{
    const double silenceMs = double(link.silenceUs()) / 1000.0;
    bool clean = true;
    for (const MeterTiming &m : meters) {
        const auto own = timing.find(m.id);
        link.setTiming(own == timing.end() ? LineTiming{} : own->second);
        for (quint16 address : addresses) {
            const RegisterReply reply = link.readInputRegisters(address, 2, m.id);
            ++phase.exchanges;
            if (reply.failed()) {
                clean = false;
                if (reply.outcome() == RegisterReply::Outcome::NoAnswer)
                    ++phase.timeouts[m.id];
                else
                    ++phase.otherFailures;
                break;
            }
            const double ta = double(reply.turnaroundUs()) / 1000.0;
            phase.turnaroundMs[m.id].push_back(ta);
            // Request, turnaround to the reply's first byte, the rest of the reply, silence.
            limitMs += wireMs(requestBytes) + ta + wireMs(replyBytes - 1) + silenceMs;
        }
    }
    return clean;
}

Phase run(RtuConnection &link, const std::map<int, LineTiming> &timing, double seconds)
{
    Phase phase;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const Clock::time_point start = Clock::now();
        double limitMs = 0;
        const bool clean = pass(link, timing, phase, limitMs);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        phase.passMs.push_back(ms);
        if (clean) {
            phase.cleanMs.push_back(ms);
            phase.limitMs.push_back(limitMs);
        }
    }
    return phase;
}

double answeredPerSecond(const Phase &p)
{
    double ms = 0;
    for (double m : p.passMs)
        ms += m;
    const int answered = p.exchanges - p.totalTimeouts() - p.otherFailures;
    return ms > 0 ? answered * 1000.0 / ms : 0;
}

void printPhase(const char *name, const Phase &p)
{
    const Stats s = stats(p.passMs);
    std::printf("%-9s %4zu passes  period mean %7.1f ms  median %7.1f  max %7.1f   "
                "time-outs %d of %d exchanges, other failures %d\n",
                name, p.passMs.size(), s.mean, s.median, s.max, p.totalTimeouts(), p.exchanges,
                p.otherFailures);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it comes, also into a file
    double minutes = 10;
    if (app.arguments().size() > 1)
        minutes = std::max(0.2, app.arguments().at(1).toDouble());

    QVector<int> ids;
    for (const MeterTiming &m : meters)
        ids << m.id;
    SimMeter::Options options = quietMeter(ids, baud, true);
    options.strict = true;
    options.live = false;
    auto sim = startMeter(options);
    if (!sim) {
        std::fprintf(stderr, "bench_timing: the simulator did not start\n");
        return 1;
    }
    for (const MeterTiming &m : meters) {
        SimMeter::Faults f;
        f.lateMs = m.lateMs;
        f.jitterMs = m.jitterMs;
        f.jitterSeed = quint32(m.id);
        sim->setFaults(f, m.id);
    }
    RtuConnection link(sim->devicePath(), baud);
    if (!link.open()) {
        std::fprintf(stderr, "bench_timing: cannot open %s\n", qPrintable(sim->devicePath()));
        return 1;
    }
    const double silenceMs = double(link.silenceUs()) / 1000.0;
    std::printf("8 meters on one strict line paced at %d baud, turnarounds 5 to 150 ms with "
                "jitter; %.1f + %.1f minutes\n",
                baud, minutes / 2, minutes);

    const Phase defaults = run(link, {}, minutes * 30);
    std::printf("%-4s %-10s %-14s %6s %6s %6s %s\n", "id", "late (ms)", "answered", "p50", "p99.9",
                "max", "time-outs  proposed time-out");
    std::map<int, LineTiming> proposed;
    for (const MeterTiming &m : meters) {
        const std::vector<double> &t = defaults.turnaroundMs.at(m.id);
        LineTiming own;
        own.timeoutMs = vt480::proposedTimeoutMs(t, wireMs(requestBytes) + silenceMs);
        proposed[m.id] = own;
        std::printf("%-4d %3d +-%-5d %-14zu %6.1f %6.1f %6.1f %-10d %d ms\n", m.id, m.lateMs,
                    m.jitterMs, t.size(), percentile(t, 0.5), percentile(t, 0.999),
                    stats(t).max, defaults.timeouts.count(m.id) ? defaults.timeouts.at(m.id) : 0,
                    own.timeoutMs);
    }

    // The proposal as a line of the site file takes it.
    QStringList entries;
    for (const auto &p : proposed)
        entries << QStringLiteral("{id: %1, timeout: %2}").arg(p.first).arg(p.second.timeoutMs);
    std::printf("    meters: [%s]\n", qPrintable(entries.join(QStringLiteral(", "))));

    const Phase tuned = run(link, proposed, minutes * 60);
    printPhase("defaults", defaults);
    printPhase("proposed", tuned);
    const double period = stats(tuned.cleanMs).mean;
    const double limit = stats(tuned.limitMs).mean;
    std::printf("time-outs with the proposed time-outs   %d                 goal 0          %s\n",
                tuned.totalTimeouts(), verdict(tuned.totalTimeouts() == 0 && tuned.otherFailures == 0));
    std::printf("period against its limit                %.1f ms / %.1f ms = %.3f   goal <= %.2f   %s\n",
                period, limit, limit > 0 ? period / limit : 0.0, periodGoal,
                verdict(limit > 0 && period <= periodGoal * limit));
    // A time-out leaves the rest of that meter's pass unread, so that a pass with one is
    // shorter: readings a second tell what the line delivers.
    std::printf("with the defaults: period %.1f ms, %d time-outs, %zu of %zu passes with a meter "
                "left; readings answered a second %.2f, against %.2f with the proposed time-outs\n",
                stats(defaults.passMs).mean, defaults.totalTimeouts(),
                defaults.passMs.size() - defaults.cleanMs.size(), defaults.passMs.size(),
                answeredPerSecond(defaults), answeredPerSecond(tuned));
    return goalsStatus();
}
