// SPDX-License-Identifier: MIT
// bench_poll: the meterview worker (QThread2 with the readings pass) against the simulated meter.
// Run by hand; prints each figure beside its reference. Exit status 1 when
// polling failed or a goal was missed, 0 otherwise.
//
//   pass period   from one "Serial" result to the next, as the window receives them (queued),
//                 paced at 9600 and 19200 baud, and unpaced for reference
//   after a failure  from the last result of a pass that a failed reading abandoned to the
//                 next "Serial": the worker starts again without the pause
//   CPU           the process while polling a paced meter at 9600 baud (the meter runs as a
//                 separate vt480sim process, so that its own work is not counted), then idle
//                 after the worker has stopped
//   memory        resident size and open descriptors over many passes (unpaced)
//
// usage: bench_poll [--passes N] [--memory-only]
//   --passes N      passes of the memory run (1000; 0 skips it). Each pass takes the 0.5 s
//                   pause, so 1000 passes take about 500 s.
//   --memory-only   only the memory run

#include "benchsim.h"
#include "benchstats.h"
#include "procstats.h"
#include "qthread2.h"
#include "readingspass.h"
#include "registermap.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int unitId = 1;
constexpr int requestsPerPass = 11; // serial number and ten readings
constexpr int resultsPerPass = 11;
constexpr int requestBytes = 8; // function 04 request
constexpr int replyBytes = 9;   // its reply for two registers
constexpr double interFrameChars = 3.5;
constexpr double bitsPerChar = 10.0;
constexpr int workerFailureCode = 99;

const QString serialName = QString::fromLatin1(regmap::serialNumber.resultName);
const QString lastReadingName = QString::fromLatin1(ReadingsPass::order.back().resultName);

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Times the process's threads went to sleep: each one is a wake-up afterwards.
long processSwitches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double processCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// CPU time of another process, all its threads, from the scheduler's nanosecond counters;
// negative when it cannot be read.
double otherProcessCpuMs(qint64 pid)
{
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    DIR *dir = opendir(QFile::encodeName(taskDir).constData());
    if (!dir)
        return -1;
    double ns = 0;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        QFile f(taskDir + QLatin1Char('/') + QString::fromLatin1(e->d_name) +
                QStringLiteral("/schedstat"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ns += f.readLine().split(' ').value(0).toDouble();
    }
    closedir(dir);
    return ns / 1e6;
}

// One pass on the wire: each request and its reply, with the 3.5-character gap after each
// frame; then the pause that follows a complete pass.
double passLimitMs(int baud)
{
    const double chars = requestBytes + replyBytes + 2 * interFrameChars;
    return requestsPerPass * chars * bitsPerChar * 1000.0 / baud + ReadingsPass::pauseMs;
}

// What the simulator itself paces: request, gap, reply. The gap after a reply is the master's
// to keep (the silence before each request), so it is not in this floor.
double passSimFloorMs(int baud)
{
    const double chars = requestBytes + interFrameChars + replyBytes;
    return requestsPerPass * chars * bitsPerChar * 1000.0 / baud + ReadingsPass::pauseMs;
}

// What the window sees of a worker: its results, delivered queued to this thread.
class Receiver
{
public:
    explicit Receiver(QThread2 &worker)
    {
        QObject::connect(
            &worker, &QThread2::sig4, &m_context,
            [this](int i, const QString &name, const QString &data) { onResult(i, name, data); },
            Qt::QueuedConnection);
    }

    std::vector<Clock::time_point> serials; // arrival of each "Serial"
    int completePasses = 0;
    int brokenPasses = 0;
    QString failure; // the first failure result, if any
    std::function<void()> afterResult;

    // Runs the event loop until done() holds or the time is up; true when done() holds.
    bool runUntil(const std::function<bool()> &done, int timeoutMs)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        afterResult = [&] {
            if (done())
                loop.quit();
        };
        loop.exec();
        afterResult = nullptr;
        return done();
    }

private:
    void onResult(int i, const QString &name, const QString &data)
    {
        if (i == workerFailureCode || name == QLatin1String("Error")) {
            if (failure.isEmpty())
                failure = QStringLiteral("%1 %2 %3").arg(i).arg(name, data);
        } else if (name == serialName) {
            if (m_inPass != 0)
                ++brokenPasses;
            m_inPass = 1;
            serials.push_back(Clock::now());
        } else if (m_inPass > 0) {
            ++m_inPass;
            if (name == lastReadingName) {
                if (m_inPass == resultsPerPass)
                    ++completePasses;
                else
                    ++brokenPasses;
                m_inPass = 0;
            }
        }
        if (afterResult)
            afterResult();
    }

    QObject m_context;
    int m_inPass = 0; // results of the pass under way
};

std::unique_ptr<QThread2> makeWorker(const QString &device, int baud)
{
    auto worker = std::make_unique<QThread2>(std::make_unique<ReadingsPass>(),
                                             result::PortFailure::SilentMeterCode);
    worker->on_source(true, device, QString::number(baud), QString(), QString::number(unitId));
    return worker;
}

// As the idle reset does: clear the flag; then wait for the run to end (a pass under way
// finishes first) and take in the results it still sent.
bool stopWorker(QThread2 &worker)
{
    worker.running = false;
    const bool ended = worker.wait(10000);
    QCoreApplication::processEvents();
    return ended;
}

// The meter as a process of its own; ends when its standard input closes.
class ExternalSim
{
public:
    bool start(int baud)
    {
        m_process.setProgram(QStringLiteral(VT480SIM_PATH));
        m_process.setArguments({QStringLiteral("--paced"), QStringLiteral("--baud"),
                                QString::number(baud), QStringLiteral("--static"),
                                QStringLiteral("--exit-on-eof")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(5000))
                return false;
        }
        m_device = QString::fromLocal8Bit(m_process.readLine().trimmed());
        return !m_device.isEmpty();
    }

    ~ExternalSim()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    QString device() const { return m_device; }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QString m_device;
};

bool benchPeriod(int baud, bool paced)
{
    auto sim = startSim(baud, paced);
    if (!sim)
        return false;
    auto worker = makeWorker(sim->devicePath(), baud);
    Receiver rx(*worker);
    worker->start();

    // The first interval includes the worker's start; the ten after it are measured.
    constexpr int intervals = 10;
    const bool done = rx.runUntil([&] { return int(rx.serials.size()) >= intervals + 2; },
                                  (intervals + 2) * 2000);
    const bool stopped = stopWorker(*worker);
    if (!done || !stopped || !rx.failure.isEmpty() || rx.brokenPasses != 0) {
        std::printf("pass period %5d baud: polling failed (%s)\n", baud,
                    rx.failure.isEmpty() ? "no result" : qPrintable(rx.failure));
        return false;
    }
    std::vector<double> periods;
    for (size_t k = 2; k < rx.serials.size(); ++k)
        periods.push_back(msBetween(rx.serials[k - 1], rx.serials[k]));
    const Stats s = stats(periods);
    const int requests = sim->requestCount();
    if (paced) {
        const double limit = passLimitMs(baud);
        const double ratio = s.median / limit;
        std::printf("pass period, paced %5d baud (%zu passes)  median %7.2f ms  min %7.2f  max "
                    "%7.2f\n",
                    baud, periods.size(), s.median, s.min, s.max);
        std::printf("    limit: 11 x (8 + 9 bytes + 2 x 3.5 gaps) at %d baud + %d ms pause = "
                    "%.2f ms\n",
                    baud, ReadingsPass::pauseMs, limit);
        std::printf("    median / limit = %.3f   goal within 5 %% (<= 1.05): %s\n", ratio,
                    verdict(ratio <= 1.05));
        std::printf("    (simulator's pacing floor, no gap after a reply: %.2f ms; median / floor "
                    "= %.3f)\n",
                    passSimFloorMs(baud), s.median / passSimFloorMs(baud));
    } else {
        std::printf("pass period, unpaced (%zu passes)           median %7.2f ms  min %7.2f  max "
                    "%7.2f\n",
                    periods.size(), s.median, s.min, s.max);
        std::printf("    reference: the %d ms pause alone; the rest (%.2f ms) is the eleven "
                    "exchanges,\n    open and close without wire time\n",
                    ReadingsPass::pauseMs, s.median - ReadingsPass::pauseMs);
    }
    // The pass under way at the stop adds its serial-number read, and its readings when the
    // flag was cleared after the second stop check.
    std::printf("    requests seen by the meter: %d = 11 x %d complete passes + %d\n", requests,
                rx.completePasses, requests - requestsPerPass * rx.completePasses);
    return true;
}

bool benchAbandoned()
{
    auto sim = startSim(9600, false);
    if (!sim)
        return false;
    SimMeter::Faults f;
    f.exceptionAddress = regmap::powerFactor.address; // the fifth reading of each pass
    sim->setFaults(f);
    auto worker = makeWorker(sim->devicePath(), 9600);
    Receiver rx(*worker);
    const QString before = QString::fromLatin1(regmap::importEnergy.resultName); // the fourth
    std::vector<double> gaps;
    Clock::time_point beforeAt;
    QObject::connect(
        worker.get(), &QThread2::sig4, worker.get(),
        [&](int, const QString &name, const QString &) {
            if (name == before)
                beforeAt = Clock::now();
            else if (name == serialName && beforeAt != Clock::time_point())
                gaps.push_back(msBetween(beforeAt, Clock::now()));
        },
        Qt::QueuedConnection);
    worker->start();
    constexpr int samples = 10;
    const bool done = rx.runUntil([&] { return int(gaps.size()) >= samples; }, samples * 2000);
    const bool stopped = stopWorker(*worker);
    if (!done || !stopped) {
        std::printf("after a failure: polling failed (%s)\n",
                    rx.failure.isEmpty() ? "no result" : qPrintable(rx.failure));
        return false;
    }
    const Stats s = stats(gaps);
    // The failed reading's exchange and the new pass's serial number, unpaced, take a few ms;
    // the pause would add 500.
    std::printf("after a failure, unpaced (%zu passes)       median %7.2f ms  min %7.2f  max "
                "%7.2f\n",
                gaps.size(), s.median, s.min, s.max);
    std::printf("    goal: no pause, max < %d ms: %s\n", ReadingsPass::pauseMs - 100,
                verdict(s.max < ReadingsPass::pauseMs - 100));
    return true;
}

bool benchCpu()
{
    constexpr int baud = 9600;
    constexpr int pollWindowMs = 10000;
    constexpr int idleWindowMs = 5000;

    ExternalSim external;
    std::unique_ptr<SimMeter> inProcess;
    QString device;
    const bool separate = QFileInfo::exists(QStringLiteral(VT480SIM_PATH)) && external.start(baud);
    if (separate) {
        device = external.device();
    } else {
        inProcess = startSim(baud, true);
        if (!inProcess)
            return false;
        device = inProcess->devicePath();
        std::printf("CPU: vt480sim (%s) did not start; the simulator runs in this process and its "
                    "thread counts too\n",
                    VT480SIM_PATH);
    }

    auto worker = makeWorker(device, baud);
    Receiver rx(*worker);
    worker->start();
    // Two passes to settle before the window opens.
    if (!rx.runUntil([&] { return rx.completePasses >= 2 || !rx.failure.isEmpty(); }, 10000) ||
        !rx.failure.isEmpty()) {
        stopWorker(*worker);
        std::printf("CPU: polling failed (%s)\n", qPrintable(rx.failure));
        return false;
    }

    const int passes0 = rx.completePasses;
    const double cpu0 = processCpuMs();
    const auto simCpu0 = separate ? otherProcessCpuMs(external.pid()) : -1.0;
    const auto wall0 = Clock::now();
    rx.runUntil([] { return false; }, pollWindowMs);
    const double wall = msBetween(wall0, Clock::now());
    const double cpu = processCpuMs() - cpu0;
    const auto simCpu1 = separate ? otherProcessCpuMs(external.pid()) : -1.0;
    const int passes = rx.completePasses - passes0;

    const double percent = 100.0 * cpu / wall;
    std::printf("CPU while polling, paced %d baud, %.1f s window (%d passes)\n", baud,
                wall / 1000.0, passes);
    std::printf("    process %.2f ms = %.3f %% of one core   goal < 2 %%: %s\n", cpu, percent,
                verdict(percent < 2.0));
    if (simCpu0 >= 0 && simCpu1 >= 0)
        std::printf("    (the meter, vt480sim pid %lld, not counted above: %.2f ms = %.3f %%)\n",
                    static_cast<long long>(external.pid()), simCpu1 - simCpu0,
                    100.0 * (simCpu1 - simCpu0) / wall);

    const auto stop0 = Clock::now();
    if (!stopWorker(*worker)) {
        std::printf("CPU: the worker did not end\n");
        return false;
    }
    std::printf("    worker ended %.1f ms after its flag was cleared\n",
                msBetween(stop0, Clock::now()));

    // The window keeps its event loop running with the finished worker still held.
    const double idleCpu0 = processCpuMs();
    const long idleSwitches0 = processSwitches();
    const auto idleWall0 = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(idleWindowMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const double idleWall = msBetween(idleWall0, Clock::now());
    const double idleCpu = processCpuMs() - idleCpu0;
    const long idleSwitches = processSwitches() - idleSwitches0;
    std::printf("CPU idle after the worker stopped, %.1f s window\n", idleWall / 1000.0);
    std::printf("    process %.3f ms = %.4f %% of one core   goal 0 (< 1 ms in the window): %s\n",
                idleCpu, 100.0 * idleCpu / idleWall, verdict(idleCpu < 1.0));
    std::printf("    context switches in the window: %ld (the window's own end timer among them)\n",
                idleSwitches);
    return true;
}

bool benchMemory(int passes)
{
    auto sim = startSim(9600, false);
    if (!sim)
        return false;
    const QString device = sim->devicePath();
    std::printf("memory over %d passes, unpaced (each pass still pauses %d ms)\n", passes,
                ReadingsPass::pauseMs);
    std::printf("    %-10s %10s %8s %12s\n", "passes", "VmRSS kB", "fds", "fds on port");
    struct Sample
    {
        long rss;
        struct
        {
            int total;  // open descriptors of the process
            int onPort; // of these, the ones open on the serial device
        } fds;
    };
    auto sample = [&](const char *label, int n) {
        const Sample s{procstats::residentKb(), {procstats::openFds(), procstats::openFds(device)}};
        if (n >= 0)
            std::printf("    %-10d %10ld %8d %12d\n", n, s.rss, s.fds.total, s.fds.onPort);
        else
            std::printf("    %-10s %10ld %8d %12d\n", label, s.rss, s.fds.total, s.fds.onPort);
        std::fflush(stdout);
        return s;
    };

    const Sample start = sample("start", -1);
    std::vector<Sample> during;
    auto worker = makeWorker(device, 9600);
    Receiver rx(*worker);
    // Each sample is taken 100 ms into the pause after every hundredth pass, when the worker
    // has closed the port and sleeps, so that it sees the same state each time.
    QObject sampler;
    int sampledAt = 0;
    auto step = [&] {
        if (rx.completePasses % 100 == 0 && rx.completePasses != sampledAt) {
            sampledAt = rx.completePasses;
            QTimer::singleShot(100, Qt::PreciseTimer, &sampler,
                               [&, n = sampledAt] { during.push_back(sample("", n)); });
        }
    };
    worker->start();
    const bool done = rx.runUntil(
        [&] {
            step();
            return (rx.completePasses >= passes && int(during.size()) >= passes / 100) ||
                   !rx.failure.isEmpty();
        },
        passes * 1000 + 60000);
    const bool stopped = stopWorker(*worker);
    worker.reset();
    const Sample end = sample("end", -1);

    if (!done || !stopped || !rx.failure.isEmpty()) {
        std::printf("    polling failed after %d passes (%s)\n", rx.completePasses,
                    rx.failure.isEmpty() ? "no result" : qPrintable(rx.failure));
        return false;
    }
    std::printf("    %d complete passes, %d broken, %d requests seen by the meter\n",
                rx.completePasses, rx.brokenPasses, sim->requestCount());

    // Flat: no growth once the first hundred passes have warmed up, and every descriptor
    // of the run given back.
    const Sample &warm = during.empty() ? start : during.front();
    const Sample &last = during.empty() ? end : during.back();
    const long growth = last.rss - warm.rss;
    // In the pause the port is closed: the samples differ from the start only by what the
    // worker thread itself holds, and not at all from one another.
    bool fdsBounded = true;
    for (const Sample &s : during)
        fdsBounded =
            fdsBounded && s.fds.onPort == start.fds.onPort && s.fds.total == warm.fds.total;
    const bool rssFlat = growth <= 64;
    const bool fdsFlat = end.fds.total == start.fds.total && fdsBounded;
    std::printf("    VmRSS after 100 passes %ld kB, at the last sample %ld kB: %+ld kB   goal flat "
                "(<= 64 kB): %s\n",
                warm.rss, last.rss, growth, verdict(rssFlat));
    std::printf("    descriptors at start %d, in every pause %d (port closed), at end %d   "
                "goal flat: %s\n",
                start.fds.total, warm.fds.total, end.fds.total, verdict(fdsFlat));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int passes = 1000;
    bool memoryOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            char *end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 0 || n > 1000000) {
                std::fprintf(stderr, "bench_poll: --passes needs a count\n");
                return 2;
            }
            passes = int(n);
        } else if (std::strcmp(argv[i], "--memory-only") == 0) {
            memoryOnly = true;
        } else {
            std::fprintf(stderr, "usage: bench_poll [--passes N] [--memory-only]\n");
            return 2;
        }
    }

    std::printf("bench_poll: meterview worker with the readings pass, simulated meter on a "
                "pseudo-terminal\n\n");
    bool ok = true;
    if (!memoryOnly) {
        ok = benchPeriod(9600, false) && benchPeriod(9600, true) && benchPeriod(19200, true) &&
             benchAbandoned() && benchCpu();
        std::printf("\n");
    }
    if (ok && passes > 0)
        ok = benchMemory(passes);
    if (!ok) {
        std::fprintf(stderr, "bench_poll: polling failed\n");
        return 1;
    }
    return goalsStatus();
}
