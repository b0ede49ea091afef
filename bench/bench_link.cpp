// SPDX-License-Identifier: MIT
// bench_link: timing of the RTU connection against the simulated meter on a pseudo-terminal.
// Run by hand; prints each figure beside its reference. Exit status 1 when a
// pass failed or a goal was missed, 0 otherwise.
//
//   one exchange     serial-number read, unpaced: what the connection itself costs
//   one pass         open, serial number + ten two-register float reads, close
//   paced pass       the same with replies paced to the wire time of 9600 and 19200 baud
//   CPU              thread CPU time of the paced passes against their wall time
//   time-out         an unanswered request, against the 200 ms response time-out
//   mbpoll           the same eleven reads by mbpoll, one process per read

#include "benchsim.h"
#include "benchstats.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int unitId = 1;
constexpr int requestBytes = 8; // function 04 request
constexpr int replyBytes = 9;   // its reply for two registers
constexpr double interFrameChars = 3.5;
constexpr double bitsPerChar = 10.0;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuMs(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The registers of one readings pass: the serial number, then the ten measurements.
std::vector<regmap::Register> passRegisters()
{
    return {regmap::serialNumber, regmap::volts,         regmap::freq,          regmap::amps,
            regmap::activePower,  regmap::apparentPower, regmap::reactivePower, regmap::powerFactor,
            regmap::totalEnergy,  regmap::importEnergy,  regmap::exportEnergy};
}

// Each exchange: request and reply on the wire, and the 3.5-character gap after each frame.
double passWireMs(int baud)
{
    const double chars = requestBytes + replyBytes + 2 * interFrameChars;
    return double(passRegisters().size()) * chars * bitsPerChar * 1000.0 / baud;
}

// What the simulator itself paces: request, gap, reply. The gap after a reply is the master's
// to keep (the silence before each request), so it is not in this floor.
double passSimFloorMs(int baud)
{
    const double chars = requestBytes + interFrameChars + replyBytes;
    return double(passRegisters().size()) * chars * bitsPerChar * 1000.0 / baud;
}

bool runPass(const QString &device, int baud)
{
    RtuConnection link(device, baud);
    if (!link.open())
        return false;
    for (const regmap::Register &r : passRegisters()) {
        if (link.readInputRegisters(r.address, r.words, unitId).failed())
            return false;
    }
    link.close();
    return true;
}

bool benchExchange()
{
    auto sim = startSim(9600, false);
    if (!sim)
        return false;
    RtuConnection link(sim->devicePath(), 9600);
    if (!link.open())
        return false;
    std::vector<double> times;
    for (int i = 0; i < 520; ++i) {
        const auto t0 = Clock::now();
        if (link.readInputRegisters(regmap::serialNumber.address, 2, unitId).failed())
            return false;
        if (i >= 20) // the first ones warm caches and the simulator's thread
            times.push_back(msSince(t0));
    }
    const Stats s = stats(times);
    std::printf("one exchange, unpaced (%zu reads)      median %7.3f ms  min %7.3f  max %7.3f\n",
                times.size(), s.median, s.min, s.max);
    return true;
}

bool benchPassUnpaced()
{
    auto sim = startSim(9600, false);
    if (!sim)
        return false;
    std::vector<double> times;
    for (int i = 0; i < 55; ++i) {
        const auto t0 = Clock::now();
        if (!runPass(sim->devicePath(), 9600))
            return false;
        if (i >= 5)
            times.push_back(msSince(t0));
    }
    const Stats s = stats(times);
    std::printf("pass, unpaced (%zu passes)              median %7.3f ms  min %7.3f  max %7.3f\n",
                times.size(), s.median, s.min, s.max);
    return true;
}

bool benchPassPaced(int baud)
{
    auto sim = startSim(baud, true);
    if (!sim)
        return false;
    if (!runPass(sim->devicePath(), baud)) // warm-up
        return false;
    constexpr int passes = 10;
    std::vector<double> times;
    const double cpuThread0 = cpuMs(RUSAGE_THREAD);
    const double cpuProcess0 = cpuMs(RUSAGE_SELF);
    const auto wall0 = Clock::now();
    for (int i = 0; i < passes; ++i) {
        const auto t0 = Clock::now();
        if (!runPass(sim->devicePath(), baud))
            return false;
        times.push_back(msSince(t0));
    }
    const double wall = msSince(wall0);
    const double cpuThread = cpuMs(RUSAGE_THREAD) - cpuThread0;
    const double cpuProcess = cpuMs(RUSAGE_SELF) - cpuProcess0;

    const Stats s = stats(times);
    const double limit = passWireMs(baud);
    const double ratio = s.median / limit;
    std::printf("pass, paced %5d baud (%d passes)     median %7.2f ms  min %7.2f  max %7.2f\n",
                baud, passes, s.median, s.min, s.max);
    std::printf("    wire-time limit %7.2f ms; median / limit = %.3f   goal <= 1.05: %s\n", limit,
                ratio, verdict(ratio <= 1.05));
    std::printf("    (simulator's pacing floor, no gap after a reply: %7.2f ms; median / floor "
                "= %.3f)\n",
                passSimFloorMs(baud), s.median / passSimFloorMs(baud));
    std::printf(
        "    CPU of the master thread %6.2f ms of %7.1f ms wall = %5.2f %%   goal < 5 %%: %s\n",
        cpuThread, wall, 100.0 * cpuThread / wall, verdict(cpuThread < 0.05 * wall));
    std::printf("    (whole process, simulator thread included: %6.2f ms = %5.2f %%)\n", cpuProcess,
                100.0 * cpuProcess / wall);
    return true;
}

bool benchTimeout(int baud)
{
    auto sim = startSim(baud, false);
    if (!sim)
        return false;
    SimMeter::Faults f;
    f.silent = true;
    sim->setFaults(f);
    RtuConnection link(sim->devicePath(), baud);
    if (!link.open())
        return false;
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        // The guard after the try before is the line's, not this try's time-out.
        std::this_thread::sleep_for(std::chrono::microseconds(link.guardUs()));
        const auto t0 = Clock::now();
        if (!link.readInputRegisters(regmap::serialNumber.address, 2, unitId).failed())
            return false;
        times.push_back(msSince(t0));
    }
    const Stats s = stats(times);
    // The time-out runs from the end of the request on the wire; on a pseudo-terminal the
    // request leaves at once, so its wire time shows as part of the measured wait.
    const double bare = RtuConnection::responseTimeoutMs;
    const double wire = requestBytes * bitsPerChar * 1000.0 / baud;
    const double target = bare + wire;
    std::printf("time-out, unanswered read, %5d baud (10 tries)  mean %7.2f ms  min %7.2f  max "
                "%7.2f\n",
                baud, s.mean, s.min, s.max);
    std::printf(
        "    reference %.0f ms + request wire time %.2f ms = %.2f ms; goal every try within "
        "+-5 ms of it: %s\n",
        bare, wire, target, verdict(s.min >= target - 5 && s.max <= target + 5));
    std::printf("    against a bare %.0f ms +-5 ms: %s\n", bare,
                verdict(s.min >= bare - 5 && s.max <= bare + 5));
    return true;
}

// One mbpoll process per read, as a user would script it; mbpoll opens the port each time.
bool mbpollPass(const QString &mbpoll, const QString &device, int baud)
{
    for (const regmap::Register &r : passRegisters()) {
        // The serial number is a 32-bit integer; the readings are floats.
        const bool isFloat = r.address != regmap::serialNumber.address;
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(mbpoll, {"-m", "rtu",
                         "-a", QString::number(unitId),
                         "-b", QString::number(baud),
                         "-P", "none",
                         "-d", "8",
                         "-s", "1",
                         "-t", isFloat ? QStringLiteral("3:float") : QStringLiteral("3:int"),
                         "-B", "-0",
                         "-r", QString::number(r.address),
                         "-c", "1",
                         "-o", "1",
                         "-1", device});
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return false;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return false;
    }
    return true;
}

bool benchMbpoll()
{
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty()) {
        std::printf("mbpoll: not installed, skipped\n");
        return true;
    }
    std::printf("mbpoll, eleven reads = eleven processes (each opens the port), against ours:\n");
    for (const auto &[baud, paced] :
         {std::pair{9600, false}, std::pair{9600, true}, std::pair{19200, true}}) {
        auto sim = startSim(baud, paced);
        if (!sim)
            return false;
        std::vector<double> theirs, ours;
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            if (!mbpollPass(mbpoll, sim->devicePath(), baud)) {
                std::printf("    mbpoll failed a read at %d baud\n", baud);
                return false;
            }
            theirs.push_back(msSince(t0));
            t0 = Clock::now();
            if (!runPass(sim->devicePath(), baud))
                return false;
            ours.push_back(msSince(t0));
        }
        const Stats m = stats(theirs);
        const Stats o = stats(ours);
        char mode[32];
        char limit[32] = "";
        std::snprintf(mode, sizeof mode, paced ? "paced %d baud" : "unpaced", baud);
        if (paced)
            std::snprintf(limit, sizeof limit, "(wire limit %.2f ms)", passWireMs(baud));
        std::printf("    %-16s mbpoll median %8.2f ms   ours %7.2f ms   %s\n", mode, m.median,
                    o.median, limit);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("bench_link: RtuConnection over libmodbus %s, simulated meter on a "
                "pseudo-terminal\n\n",
                LIBMODBUS_VERSION_STRING);
    const bool ok = benchExchange() && benchPassUnpaced() && benchPassPaced(9600) &&
                    benchPassPaced(19200) && benchTimeout(9600) && benchTimeout(19200) &&
                    benchMbpoll();
    if (!ok) {
        std::fprintf(stderr, "bench_link: a request failed\n");
        return 1;
    }
    return goalsStatus();
}
