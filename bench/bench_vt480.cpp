// SPDX-License-Identifier: MIT
// bench_vt480: the vt480 program against the simulated meter on a pseudo-terminal.
// Run by hand; prints each figure beside its reference. Exit status 1 when a run failed or a
// goal was missed, 0 otherwise.
//
//   watch          vt480 watch --interval 0, replies paced to the wire time of 9600 and 19200
//                  baud: the pass period (from the records' time stamps) against the wire-time
//                  limit of a pass, and the program's CPU time per pass
//   scan           the scan loop over a line where nobody answers, against the time the wire
//                  and the time-out take: attempts x (200 ms response time-out + the wire
//                  time of the request's 8 bytes)

#include "benchsim.h"
#include "benchstats.h"
#include "rtuconnection.h"
#include "scan.h"
#include "stopflag.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// One pass: the serial number and ten readings, each a request of 8 bytes and a reply of 9,
// each frame followed by the 3.5-character silence of the line; 10 bits a character.
constexpr int exchangesPerPass = 11;
constexpr double charsPerExchange = 8 + 9 + 2 * 3.5;

double passWireMs(int baud)
{
    return exchangesPerPass * charsPerExchange * 10 * 1000.0 / baud;
}

// An attempt of a scan that nobody answers: the request on the wire, then the serial line's
// response time-out (200 ms, the README's figure), counted from the end of the request (the
// silence that ends the request's frame lies inside it).
constexpr double scanTimeoutMs = 200;
constexpr double scanRequestChars = 8;

double scanAttemptMs(int baud)
{
    return scanTimeoutMs + scanRequestChars * 10 * 1000.0 / baud;
}

// What the simulator itself paces: request, gap, reply; it does not hold the master to the gap
// after a reply.
double passSimFloorMs(int baud)
{
    return exchangesPerPass * (8 + 3.5 + 9) * 10 * 1000.0 / baud;
}

double childrenCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Runs vt480 watch for `passes` passes; the records' time stamps, and the CPU it used.
bool runWatch(const QString &device, int baud, int passes, std::vector<QDateTime> &times,
              double &cpuMs)
{
    const double cpu0 = childrenCpuMs();
    QProcess p;
    p.start(QStringLiteral(VT480_PATH),
            {QStringLiteral("watch"), QStringLiteral("--port"), device, QStringLiteral("--baud"),
             QString::number(baud), QStringLiteral("--interval"), QStringLiteral("0"),
             QStringLiteral("--count"), QString::number(passes)});
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::fprintf(stderr, "vt480 watch failed: %s\n", p.readAllStandardError().constData());
        return false;
    }
    cpuMs = childrenCpuMs() - cpu0;
    times.clear();
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines.mid(1)) { // after the header
        if (!line.isEmpty())
            times.push_back(QDateTime::fromString(QString::fromLatin1(line.left(line.indexOf(','))),
                                                  Qt::ISODateWithMs));
    }
    return int(times.size()) == passes;
}

bool benchWatch(int baud)
{
    auto sim = startSim(baud, true);
    if (!sim)
        return false;
    constexpr int shortRun = 3;
    const int longRun = baud >= 19200 ? 83 : 43; // about 12 s each
    std::vector<QDateTime> times;
    double cpuShort = 0, cpuLong = 0;
    if (!runWatch(sim->devicePath(), baud, shortRun, times, cpuShort) ||
        !runWatch(sim->devicePath(), baud, longRun, times, cpuLong))
        return false;

    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i)
        periods.push_back(double(times[i - 1].msecsTo(times[i])));
    const Stats s = stats(periods);
    const double limit = passWireMs(baud);
    const double mean = double(times.front().msecsTo(times.back())) / double(times.size() - 1);
    std::printf("watch --interval 0, paced %5d baud (%d passes)\n", baud, longRun);
    std::printf("    pass period mean %7.2f ms  median %7.2f  min %7.2f  max %7.2f\n", mean,
                s.median, s.min, s.max);
    std::printf("    wire-time limit %7.2f ms; mean / limit = %.3f   goal <= 1.05: %s\n", limit,
                mean / limit, verdict(mean <= 1.05 * limit));
    std::printf("    (simulator's pacing floor %7.2f ms; mean / floor = %.3f)\n", passSimFloorMs(baud),
                mean / passSimFloorMs(baud));
    // Start-up and exit cancel out between the two runs.
    const double perPass = (cpuLong - cpuShort) / (longRun - shortRun);
    std::printf("    CPU per pass %6.3f ms = %5.2f %% of the pass   (start-up and exit: %6.2f ms)\n",
                perPass, 100.0 * perPass / mean, cpuShort - shortRun * perPass);
    return true;
}

bool benchScan(const QVector<int> &bauds, int ids)
{
    auto sim = startSim(4800, false); // answers at no rate tried here
    if (!sim)
        return false;
    vt480::ScanSettings settings;
    settings.port = sim->devicePath();
    settings.bauds = bauds;
    for (int id = 1; id <= ids; ++id)
        settings.ids << id;
    vt480::StopFlag stop;
    const auto t0 = Clock::now();
    const vt480::Failure f = vt480::scan(settings, {}, {}, stop);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (f.kind != vt480::Failure::Kind::Meter) {
        std::fprintf(stderr, "scan: %s\n", qPrintable(f.what));
        return false;
    }
    double wire = 0;
    QStringList rates;
    for (int b : bauds) {
        rates << QString::number(b);
        wire += ids * scanAttemptMs(b);
    }
    std::printf("scan, nobody answers: %s baud x %d ids = %d attempts\n",
                qPrintable(rates.join(QLatin1Char(','))), ids, int(bauds.size()) * ids);
    std::printf("    took %8.1f ms; time-outs and wire time %8.1f ms; over %+.2f %%   goal <= +2 %%: "
                "%s\n",
                ms, wire, 100.0 * (ms / wire - 1), verdict(ms <= 1.02 * wire));
    // What scan promises its progress display, beside it (no goal).
    std::printf("    (scan's own budget %8.1f ms)\n", double(vt480::scanBudgetUs(settings)) / 1000.0);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool ok = benchWatch(9600) && benchWatch(19200);
    ok = benchScan({9600, 19200}, 25) && ok;
    ok = benchScan({1200, 2400, 9600, 19200}, 10) && ok;
    if (!ok) {
        std::fprintf(stderr, "bench_vt480: a run failed\n");
        return 1;
    }
    return goalsStatus();
}
