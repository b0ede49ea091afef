// SPDX-License-Identifier: MIT
// bench_silence: the silence that each master keeps before a request, on a paced line with the
// strict simulated meter (it ignores a request that starts within 3.5 characters of the last
// frame on the line). Run by hand; prints each figure beside its goal, exit status 1 when a
// goal is missed or a run failed.
//
//   for vt480 watch, vt480 serve and the windows' worker (QThread2 with the readings pass), at
//   9600 and 19200 baud:
//   silence   the shortest silence before a request, against 3.5 characters; and the requests
//             the strict meter ignored (goal: none)
//   period    watch and the worker: the pass period against the wire-time limit with the
//             silence counted, 11 x (8 + 9 bytes + 2 x 3.5 characters) (the worker adds its
//             pause between passes); goal within 5 %
//
// usage: bench_silence

#include "benchsim.h"
#include "benchstats.h"
#include "qthread2.h"
#include "readingspass.h"
#include "registermap.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int exchangesPerPass = 11; // the serial number and ten readings
constexpr double charsPerExchange = 8 + 9 + 2 * 3.5;
constexpr double bitsPerChar = 10;

double passWireMs(int baud)
{
    return exchangesPerPass * charsPerExchange * bitsPerChar * 1000.0 / baud;
}

std::unique_ptr<SimMeter> startStrictSim(int baud)
{
    SimMeter::Options o = quietMeter({1}, baud, true);
    o.strict = true;
    return startMeter(o);
}

// The silence figures of one face, read from the strict meter after its run.
void reportSilence(const char *face, const SimMeter &sim)
{
    const double shortest = double(sim.shortestSilenceUs()) / 1000.0;
    const double asked = double(sim.frameSilenceUs()) / 1000.0;
    std::printf("    %-7s shortest silence before a request %6.3f ms; 3.5 characters %5.3f ms   "
                "goal never less: %s\n",
                face, shortest, asked, verdict(sim.shortestSilenceUs() >= sim.frameSilenceUs()));
    std::printf("    %-7s requests the strict meter ignored: %d (of %d heard)   goal 0: %s\n", face,
                sim.ignoredRequests(), sim.requestCount(), verdict(sim.ignoredRequests() == 0));
}

void reportPeriod(const char *face, double meanMs, double limitMs)
{
    std::printf("    %-7s pass period %7.2f ms; wire-time limit %7.2f ms; period / limit = %.3f   "
                "goal <= 1.05: %s\n",
                face, meanMs, limitMs, meanMs / limitMs, verdict(meanMs <= 1.05 * limitMs));
}

bool benchWatch(SimMeter &sim, int baud)
{
    constexpr int passes = 30;
    QProcess p;
    p.start(QStringLiteral(VT480_PATH),
            {QStringLiteral("watch"), QStringLiteral("--port"), sim.devicePath(),
             QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--interval"),
             QStringLiteral("0"), QStringLiteral("--count"), QString::number(passes)});
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        std::printf("    watch failed: %s\n", p.readAllStandardError().constData());
        ++missedGoals();
        return false;
    }
    std::vector<QDateTime> times;
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines.mid(1)) { // after the header
        if (!line.isEmpty())
            times.push_back(QDateTime::fromString(
                QString::fromLatin1(line.left(line.indexOf(','))), Qt::ISODateWithMs));
    }
    reportSilence("watch", sim);
    if (times.size() < 3)
        return false;
    // The first pass includes the start-up.
    const double mean = double(times[1].msecsTo(times.back())) / double(times.size() - 2);
    reportPeriod("watch", mean, passWireMs(baud));
    return true;
}

bool benchServe(SimMeter &sim, int baud)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(VT480_PATH),
            {QStringLiteral("serve"), QStringLiteral("--port"), sim.devicePath(),
             QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--interval"),
             QStringLiteral("0"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    if (!p.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    // Some 300 requests, however slow the start.
    while (sim.requestCount() < 300 && t.elapsed() < 60000 && p.state() == QProcess::Running)
        p.waitForFinished(100);
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
    }
    reportSilence("serve", sim);
    return sim.requestCount() >= 300;
}

bool benchWorker(SimMeter &sim, int baud)
{
    QThread2 worker(std::make_unique<ReadingsPass>(), result::PortFailure::SilentMeterCode);
    worker.on_source(true, sim.devicePath(), QString::number(baud), QString(), QStringLiteral("1"));
    std::vector<qint64> serials;
    QElapsedTimer clock;
    clock.start();
    QObject context;
    const QString serialName = QString::fromLatin1(regmap::serialNumber.resultName);
    QEventLoop loop;
    QObject::connect(
        &worker, &QThread2::sig4, &context,
        [&](int, const QString &name, const QString &) {
            if (name == serialName)
                serials.push_back(clock.nsecsElapsed());
            if (serials.size() >= 12)
                loop.quit();
        },
        Qt::QueuedConnection);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    worker.start();
    loop.exec();
    worker.running = false;
    worker.wait(10000);
    reportSilence("windows", sim);
    if (serials.size() < 12)
        return false;
    const double mean = double(serials.back() - serials[1]) / 1e6 / double(serials.size() - 2);
    reportPeriod("windows", mean, passWireMs(baud) + ReadingsPass::pauseMs);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool ok = true;
    for (const int baud : {9600, 19200}) {
        std::printf("paced %d baud, strict meter\n", baud);
        using Face = bool (*)(SimMeter &, int);
        for (const Face face : {Face(benchWatch), Face(benchServe), Face(benchWorker)}) {
            const auto sim = startStrictSim(baud);
            ok = sim && face(*sim, baud) && ok;
        }
    }
    if (!ok)
        std::printf("a run failed\n");
    return ok && missedGoals() == 0 ? 0 : 1;
}
