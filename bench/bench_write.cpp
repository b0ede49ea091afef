// SPDX-License-Identifier: MIT
// bench_write: the work of "Update Settings" (settingswrite::write, without the window's
// dialog) against the simulated meter. Run by hand; prints each figure beside its reference.
// Exit status 1 when a write went otherwise than expected or a goal was missed, 0 otherwise.
//
//   write          open, count write, screen-table write, close, paced to the baud rate
//   no meter       the same against a meter that never answers: how long the window is blocked

#include "benchsim.h"
#include "benchstats.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "settingswrite.h"
#include "simmeter.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int unitId = 1;
constexpr int countRequestBytes = 11; // function 16, one register
constexpr int tableRequestBytes = 29; // function 16, ten registers
constexpr int writeReplyBytes = 8;
constexpr double interFrameChars = 3.5;
constexpr double bitsPerChar = 10.0;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double charsMs(double chars, int baud)
{
    return chars * bitsPerChar * 1000.0 / baud;
}

// Both writes on the wire: request and reply, with the 3.5-character gap after each frame.
double writeLimitMs(int baud)
{
    return charsMs(countRequestBytes + writeReplyBytes + 2 * interFrameChars, baud) +
           charsMs(tableRequestBytes + writeReplyBytes + 2 * interFrameChars, baud);
}

// What the simulator itself paces: request, gap, reply. The gap after a reply is the master's
// to keep (the silence before each request), so it is not in this floor.
double simFloorMs(int baud)
{
    return charsMs(countRequestBytes + interFrameChars + writeReplyBytes, baud) +
           charsMs(tableRequestBytes + interFrameChars + writeReplyBytes, baud);
}

// A full set-up, every slot set, as the window would take it from its lists.
settingswrite::Request request(const QString &device, int baud)
{
    settingswrite::Request r;
    r.port = device;
    r.baud = baud;
    r.unitId = unitId;
    r.countText = QStringLiteral("7");
    QStringList items = regmap::screenItemTexts();
    items.removeAll(QString());
    for (int slot = 0; slot < regmap::screenSlots; ++slot)
        r.slotTexts << items.at(slot % items.size());
    return r;
}

bool benchWrite(int baud)
{
    auto sim = startSim(baud, true);
    if (!sim)
        return false;
    const settingswrite::Request r = request(sim->devicePath(), baud);
    if (settingswrite::write(r) != settingswrite::Outcome::Written) // warm-up
        return false;
    sim->resetCounts();

    constexpr int runs = 20;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const settingswrite::Outcome outcome = settingswrite::write(r);
        times.push_back(msSince(t0));
        if (outcome != settingswrite::Outcome::Written) {
            std::printf("write, %d baud: run %d gave outcome %d\n", baud, i, int(outcome));
            return false;
        }
    }
    if (sim->writeCount() != 2 * runs || sim->autoScreenCount() != 7) {
        std::printf("write, %d baud: the meter took %d writes for %d runs\n", baud,
                    sim->writeCount(), runs);
        return false;
    }
    const Stats s = stats(times);
    const double limit = writeLimitMs(baud);
    const double ratio = s.median / limit;
    std::printf("settings write, paced %5d baud (%d runs)  median %7.2f ms  min %7.2f  max %7.2f\n",
                baud, runs, s.median, s.min, s.max);
    std::printf("    wire-time limit: count (11 + 8 bytes) + table (29 + 8 bytes), each frame with "
                "its 3.5-character gap = %.2f ms\n",
                limit);
    std::printf("    median / limit = %.3f   goal within 5 %% (<= 1.05): %s\n", ratio,
                verdict(ratio <= 1.05));
    std::printf("    (simulator's pacing floor, request + gap + reply, no gap after a reply: "
                "%.2f ms; median / floor = %.3f)\n",
                simFloorMs(baud), s.median / simFloorMs(baud));
    return true;
}

bool benchNoMeter(int baud)
{
    auto sim = startSim(baud, true);
    if (!sim)
        return false;
    SimMeter::Faults f;
    f.silent = true;
    sim->setFaults(f);
    const settingswrite::Request r = request(sim->devicePath(), baud);

    constexpr int runs = 10;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const settingswrite::Outcome outcome = settingswrite::write(r);
        times.push_back(msSince(t0));
        if (outcome != settingswrite::Outcome::CountRefused) {
            std::printf("no meter, %d baud: run %d gave outcome %d\n", baud, i, int(outcome));
            return false;
        }
    }
    if (sim->writeCount() != 0)
        return false;
    const Stats s = stats(times);
    // The time-out runs from the end of the request on the wire, so the count request's own
    // send time comes on top of it; the table is never written.
    const double sendMs = charsMs(countRequestBytes, baud);
    const double reference = RtuConnection::responseTimeoutMs + sendMs;
    constexpr double allowanceMs = 10.0; // opening and closing the port
    std::printf("no meter answers, %5d baud (%d runs)     median %7.2f ms  min %7.2f  max %7.2f\n",
                baud, runs, s.median, s.min, s.max);
    std::printf("    reference: time-out %d ms + count request send time %.2f ms = %.2f ms\n",
                RtuConnection::responseTimeoutMs, sendMs, reference);
    std::printf("    goal: every run within %.0f ms above it (<= %.2f ms): %s\n", allowanceMs,
                reference + allowanceMs, verdict(s.max <= reference + allowanceMs));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("bench_write: \"Update Settings\" without the window, simulated meter on a "
                "pseudo-terminal\n\n");
    const bool ok =
        benchWrite(9600) && benchWrite(19200) && benchNoMeter(9600) && benchNoMeter(19200);
    if (!ok) {
        std::fprintf(stderr, "bench_write: a write went otherwise than expected\n");
        return 1;
    }
    return goalsStatus();
}
