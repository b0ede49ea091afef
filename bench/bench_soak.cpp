// SPDX-License-Identifier: MIT
// bench_soak: long runs of the tools against the simulated meter, looking for growth in what the
// process holds: resident memory (VmRSS), the heap in use (malloc's count, which also shows growth
// that RSS hides by reusing freed memory), open descriptors (all of them, and those on the meter's
// port), threads, the workers' own threads and the worker objects still alive. Run by hand;
// prints each part's samples and verdicts, then a summary table. Exit status 1 when a part
// could not run to its end or a goal was missed, 0 otherwise.
//
//   a  the meterview worker (QThread2 with the readings pass) against the unpaced meter
//      fast route   a fault on the last reading abandons every pass there, and an abandoned pass
//                   starts the next at once: serial number and ten exchanges a pass, no pause
//      real pause   complete passes, each followed by the 0.5 s pause (the projected time of
//                   10,000 such passes is printed before and after the run)
//   b  Connect / Disconnect in the real meterview window: Connect, the serial number shows,
//      Disconnect, the button is idle and the worker's last pass has ended
//   c  "Read Settings" in the real screencfg window: each read ends with "Finished", whose idle
//      reset rebuilds the port list
//   d  noisy lines: the meterview worker against meters that flip bits in one byte of 500
//      they send, several lines side by side (each worker pauses 0.5 s between passes); a
//      failed serial-number read ends a worker, and a new one takes over its line. Counts the
//      corrupted replies, the failed replies and the wrong values shown (goal 0), the longest
//      run of failed passes and the longest silence of a line
//
// usage: bench_soak [--fast-passes N] [--passes N] [--cycles N] [--reads N]
//                   [--noisy-passes N] [--noisy-lines N] [--noisy-seed N]
//   --fast-passes N   passes of the fast route (10000)
//   --passes N        passes with the real pause (10000: about 85 minutes)
//   --cycles N        Connect / Disconnect cycles (500)
//   --reads N         Read Settings clicks (200)
//   --noisy-passes N  passes over all noisy lines (10000: about 5 minutes on 20 lines)
//   --noisy-lines N   noisy lines side by side (20)
//   --noisy-seed N    seed of the first line's noise (1); line k uses N + k
// A count of 0 skips that part. The windows run on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise.

#include "benchsim.h"
#include "benchstats.h"
#include "meterviewspec.h"
#include "noisysoak.h"
#include "portdiscovery.h"
#include "procstats.h"
#include "pushbut1.h"
#include "qthread2.h"
#include "qthreadapp.h"
#include "readingspass.h"
#include "registermap.h"
#include "screencfgspec.h"
#include "settingspage.h"
#include "simmeter.h"
#include "windowfixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPixmapCache>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <malloc.h>

namespace {

constexpr int unitId = 1;
constexpr int workerFailureCode = 99;
constexpr int projectedPasses = 10000;
const QByteArray workerThreadPrefix = "Worker-";
const QString serialName = QString::fromLatin1(regmap::serialNumber.resultName);

// Resident memory and the heap may move by a few pages between samples (allocator and heap
// trimming); more than this after the warm-up counts as growth.
constexpr long workerMemSlackKb = 128;
constexpr long windowMemSlackKb = 512;

struct Sample
{
    int count = 0; // passes, cycles or reads done
    long rssKb = 0;
    long heapKb = 0; // allocated by malloc and not freed, all arenas
    int fds = 0;
    int portFds = 0;
    int threads = 0;
    int workerThreads = 0;
    int workersAlive = 0; // QThread2 objects not yet destroyed
};

struct Part
{
    QString name;
    QString unit; // "passes", "cycles", "reads"
    int count = 0;
    double seconds = 0;
    Sample start, warm, last, after; // after: once the window or worker is gone
    long heapEndNoCacheKb = -1;      // heap in use at the end once Qt's pixmap cache is emptied
    bool ran = false;
    bool flat = false;
};

std::vector<Part> parts;

// Runs the event loop until done() holds or the time is up; true when done() holds. Polls
// rather than waiting for a particular signal, so that any condition can be awaited.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start();
    loop.exec();
    // Workers released by the window go with deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
}

long heapInUseKb()
{
    const struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
}

class Sampler
{
public:
    Sampler(QString port, const int &workersAlive) : m_port(std::move(port)), m_alive(workersAlive)
    {
        m_clock.start();
        std::printf("    %-16s %8s %8s %10s %9s %5s %8s %8s %8s %8s\n", "point", "count", "time s",
                    "VmRSS kB", "heap kB", "fds", "on port", "threads", "workers", "QThread2");
        std::printf("    %-16s %8s %8s %10s %9s %5s %8s %8s %8s %8s\n", "", "", "", "", "in use",
                    "", "", "", "running", "alive");
    }

    Sample take(const char *point, int count)
    {
        Sample s;
        s.count = count;
        s.rssKb = procstats::residentKb();
        s.heapKb = heapInUseKb();
        s.fds = procstats::openFds();
        s.portFds = procstats::openFds(m_port);
        s.threads = procstats::threadCount();
        s.workerThreads = procstats::threadsNamed(workerThreadPrefix);
        s.workersAlive = m_alive;
        std::printf("    %-16s %8d %8.1f %10ld %9ld %5d %8d %8d %8d %8d\n", point, count,
                    m_clock.elapsed() / 1000.0, s.rssKb, s.heapKb, s.fds, s.portFds, s.threads,
                    s.workerThreads, s.workersAlive);
        std::fflush(stdout);
        return s;
    }

private:
    QString m_port;
    const int &m_alive;
    QElapsedTimer m_clock;
};

// Flat: memory within the slack after the warm-up, the same descriptors and threads at the end
// as after the warm-up and once the work has stopped, nothing left on the port, no worker thread
// running and no worker object left once its owner is gone.
bool judge(Part &p, long memSlackKb)
{
    const long growth = p.last.rssKb - p.warm.rssKb;
    const bool rssFlat = growth <= memSlackKb;
    // A worker holds the port open during its exchanges and not in the pause, so while it runs
    // the port counts apart: at most its one descriptor on top of the simulator's.
    const bool fdsFlat = p.last.fds - p.last.portFds == p.warm.fds - p.warm.portFds &&
                         p.last.portFds <= p.start.portFds + 1 && p.after.fds == p.start.fds &&
                         p.after.portFds == p.start.portFds;
    const bool threadsFlat = p.last.threads == p.warm.threads && p.after.threads == p.start.threads;
    const bool released = p.after.workerThreads == 0 && p.after.workersAlive == 0;
    std::printf("    VmRSS after warm-up %ld kB, at the end %ld kB: %+ld kB   goal flat "
                "(<= %ld kB): %s\n",
                p.warm.rssKb, p.last.rssKb, growth, memSlackKb, verdict(rssFlat));
    // RSS alone can hide growth that reuses memory freed earlier (the throwaway window's).
    const long heapGrowth = p.last.heapKb - p.warm.heapKb;
    const bool heapFlat = heapGrowth <= memSlackKb;
    const int cycles = std::max(1, p.last.count - p.warm.count);
    std::printf("    heap in use after warm-up %ld kB, at the end %ld kB: %+ld kB (%.2f kB each)",
                p.warm.heapKb, p.last.heapKb, heapGrowth, double(heapGrowth) / cycles);
    if (p.heapEndNoCacheKb >= 0)
        std::printf("; with Qt's pixmap cache emptied %ld kB: %+ld kB (%.2f kB each)",
                    p.heapEndNoCacheKb, p.heapEndNoCacheKb - p.warm.heapKb,
                    double(p.heapEndNoCacheKb - p.warm.heapKb) / cycles);
    std::printf("   goal flat (<= %ld kB): %s\n", memSlackKb, verdict(heapFlat));
    std::printf("    descriptors %d at start, %d after warm-up, %d at the end, %d after; on the "
                "port %d at start, %d after   goal flat: %s\n",
                p.start.fds, p.warm.fds, p.last.fds, p.after.fds, p.start.portFds, p.after.portFds,
                verdict(fdsFlat));
    std::printf("    threads %d at start, %d after warm-up, %d at the end, %d after   goal flat: "
                "%s\n",
                p.start.threads, p.warm.threads, p.last.threads, p.after.threads,
                verdict(threadsFlat));
    std::printf("    after: %d worker threads running, %d QThread2 objects alive   goal 0 and 0: "
                "%s\n",
                p.after.workerThreads, p.after.workersAlive, verdict(released));
    p.flat = rssFlat && heapFlat && fdsFlat && threadsFlat && released;
    return p.flat;
}

// What the window would see of a worker: its results, queued to this thread.
class Tally
{
public:
    explicit Tally(QThread2 &worker)
    {
        QObject::connect(
            &worker, &QThread2::sig4, &m_context,
            [this](int i, const QString &name, const QString &data) {
                if (i == workerFailureCode || i == 0 || name == QLatin1String("Error")) {
                    if (failure.isEmpty())
                        failure = QStringLiteral("%1 %2 %3").arg(i).arg(name, data);
                } else if (name == serialName) {
                    ++serials;
                } else {
                    ++readings;
                }
            },
            Qt::QueuedConnection);
    }

    int serials = 0; // one a pass
    int readings = 0;
    QString failure;

private:
    QObject m_context;
};

// Part a: one worker for `passes` passes.
bool soakWorker(int passes, bool fast)
{
    Part p;
    p.name = fast ? QStringLiteral("a fast route") : QStringLiteral("a real pause");
    p.unit = QStringLiteral("passes");
    auto sim = startSim();
    if (!sim)
        return false;
    const QString port = sim->devicePath();
    if (fast) {
        SimMeter::Faults f;
        f.exceptionAddress = ReadingsPass::order.back().address;
        sim->setFaults(f);
        std::printf("a) meterview worker, fast route: %d passes, every one abandoned at the "
                    "last reading (\"%s\" refused), no pause\n",
                    passes, ReadingsPass::order.back().resultName);
    } else {
        std::printf("a) meterview worker, real pause: %d complete passes, each followed by the "
                    "%d ms pause\n",
                    passes, ReadingsPass::pauseMs);
        std::printf("    projected: %d passes take at least %d x %d ms = %.1f min (plus the "
                    "exchanges)\n",
                    passes, passes, ReadingsPass::pauseMs,
                    passes * double(ReadingsPass::pauseMs) / 60000.0);
    }

    int alive = 0;
    Sampler sampler(port, alive);
    p.start = sampler.take("start", 0);
    auto worker = std::make_unique<QThread2>(std::make_unique<ReadingsPass>(),
                                             result::PortFailure::SilentMeterCode);
    ++alive;
    QObject watch;
    QObject::connect(worker.get(), &QObject::destroyed, &watch, [&alive] { --alive; });
    worker->on_source(true, port, QStringLiteral("9600"), QString(), QString::number(unitId));
    Tally tally(*worker);

    QElapsedTimer clock;
    clock.start();
    worker->start();
    // Ten samples over the run; the first one is the warm-up reference.
    bool ok = true;
    int previous = 0;
    for (int k = 1; k <= 10 && ok; ++k) {
        const int target = int(qint64(passes) * k / 10);
        if (target == previous)
            continue;
        // Generous: a fast pass takes milliseconds, a real one about half a second.
        const int timeoutMs =
            (target - previous) * (fast ? 100 : 2 * ReadingsPass::pauseMs) + 30000;
        previous = target;
        ok = waitUntil([&] { return tally.serials >= target || !tally.failure.isEmpty(); },
                       timeoutMs) &&
             tally.failure.isEmpty();
        const Sample s = sampler.take(k == 10 ? "end" : "", tally.serials);
        if (p.warm.rssKb == 0)
            p.warm = s;
        p.last = s;
    }
    p.seconds = clock.elapsed() / 1000.0;
    p.count = tally.serials;
    // As the idle reset does; the pass under way ends first.
    worker->running = false;
    const bool ended = worker->wait(10000);
    waitUntil([] { return false; }, 50); // the results still queued
    worker.reset();
    waitUntil([&] { return procstats::threadsNamed(workerThreadPrefix) == 0; }, 5000);
    p.after = sampler.take("worker deleted", p.count);
    p.ran = ok && ended;

    if (!p.ran) {
        std::printf("    worker failed after %d passes (%s)\n", tally.serials,
                    tally.failure.isEmpty() ? (ended ? "no result in time" : "did not end")
                                            : qPrintable(tally.failure));
        parts.push_back(p);
        return false;
    }
    const int expectedReadings = fast ? 9 : 10;
    std::printf("    %d passes in %.1f s = %.2f ms a pass; %d readings (%.2f a pass, expected "
                "%d); %d requests seen by the meter\n",
                p.count, p.seconds, 1000.0 * p.seconds / p.count, tally.readings,
                double(tally.readings) / p.count, expectedReadings, sim->requestCount());
    if (!fast)
        std::printf("    projected for %d passes at that period: %.1f min\n", projectedPasses,
                    projectedPasses * p.seconds / p.count / 60.0);
    judge(p, workerMemSlackKb);
    parts.push_back(p);
    return true;
}

// Parts b and c: a real window of one of the tools, driven through its buttons.
class WindowSoak
{
public:
    WindowSoak(ToolSpec toolSpec, SimMeter &sim)
        : m_spec(std::move(toolSpec)), m_port(sim.devicePath())
    {
        m_ports.ports = {PortSource::usb(m_port)};
        gc::getCOMs();
    }
    ~WindowSoak() { window.reset(); }

    void open()
    {
        window = std::make_unique<QthreadApp>(m_spec);
        window->show();
    }

    // Clicks the start button; false when no new worker started.
    bool start()
    {
        QThread2 *before = window->thread2;
        window->but1->click();
        QThread2 *w = window->thread2;
        if (!w || w == before)
            return false;
        ++alive;
        QObject::connect(w, &QObject::destroyed, &m_watch, [this] { --alive; });
        return true;
    }

    QString port() const { return m_port; }

    std::unique_ptr<QthreadApp> window;
    DialogCatcher dialogs;
    int alive = 0; // workers the window made that are not destroyed yet

    int discoveries() const { return m_ports.discoveries; }

private:
    PortSource m_ports;
    ToolSpec m_spec;
    QString m_port;
    QObject m_watch;
};

bool soakWindow(Part &p, int count, const ToolSpec &toolSpec, SimMeter &sim,
                const std::function<bool(WindowSoak &)> &cycle)
{
    WindowSoak soak(toolSpec, sim);
    Sampler sampler(soak.port(), soak.alive);
    // Qt sets up some things for good with the first window it shows (its pooled threads among
    // them): a throwaway window first, so that the start is what a window leaves behind.
    soak.open();
    waitUntil([] { return false; }, 100);
    soak.window.reset();
    p.start = sampler.take("start", 0);
    soak.open();
    QElapsedTimer clock;
    clock.start();
    bool ok = true;
    int done = 0;
    int nextSample = 1;
    while (ok && done < count) {
        ok = cycle(soak) && soak.dialogs.seen.isEmpty();
        if (!ok)
            break;
        ++done;
        if (done == nextSample || done == count) {
            // The last worker's thread leaves a moment after its run has returned.
            waitUntil([] { return procstats::threadsNamed(workerThreadPrefix) == 0; }, 1000);
            // Qt's styles keep pixmaps of what they drew in a global cache of up to 10 MB, new
            // ones whenever a restyled widget's palette changes; the warm-up reference is taken
            // with it empty, and the end is shown both ways.
            if (done == 1)
                QPixmapCache::clear();
            const Sample s = sampler.take(done == 1       ? "after the first"
                                          : done == count ? "end"
                                                          : "",
                                          done);
            if (done == 1)
                p.warm = s;
            p.last = s;
            nextSample = done == 1 ? std::max(2, count / 10) : nextSample + std::max(1, count / 10);
        }
    }
    p.seconds = clock.elapsed() / 1000.0;
    p.count = done;
    QPixmapCache::clear();
    p.heapEndNoCacheKb = heapInUseKb();
    const QStringList dialogTexts = soak.dialogs.informativeTexts();
    soak.window.reset(); // stops and waits for its workers
    waitUntil([&] { return procstats::threadsNamed(workerThreadPrefix) == 0; }, 5000);
    p.after = sampler.take("window closed", done);
    p.ran = ok;
    if (!ok) {
        std::printf("    cycle %d did not complete%s%s\n", done + 1,
                    dialogTexts.isEmpty() ? "" : ": dialog ",
                    qPrintable(dialogTexts.join(QLatin1String(" | "))));
        parts.push_back(p);
        return false;
    }
    std::printf("    %d %s in %.1f s = %.1f ms each; %d port discoveries\n", p.count,
                qPrintable(p.unit), p.seconds, 1000.0 * p.seconds / p.count, soak.discoveries());
    judge(p, windowMemSlackKb);
    parts.push_back(p);
    return true;
}

bool soakConnectDisconnect(int cycles)
{
    auto sim = startSim();
    if (!sim)
        return false;
    const ToolSpec toolSpec = meterviewSpec();
    std::printf("b) meterview window: %d x Connect, serial number shown, Disconnect, idle and "
                "the worker ended\n",
                cycles);
    Part p;
    p.name = QStringLiteral("b connect/disconnect");
    p.unit = QStringLiteral("cycles");
    return soakWindow(p, cycles, toolSpec, *sim, [&toolSpec](WindowSoak &s) {
        QthreadApp &w = *s.window;
        w.but3->click(); // Clear Readings empties the serial number
        if (!s.start())
            return false;
        QThread2 *worker = w.thread2;
        if (!waitUntil(
                [&] { return !w.serialValue->text().isEmpty() || !s.dialogs.seen.isEmpty(); },
                10000))
            return false;
        w.but2->click(); // Disconnect
        // The button is idle at once; the pass under way runs to its end, pause included.
        return waitUntil(
            [&] {
                return (w.but1->isEnabled() && w.but1->text() == toolSpec.idleText &&
                        worker->isFinished()) ||
                       !s.dialogs.seen.isEmpty();
            },
            10000);
    });
}

bool soakReadSettings(int reads)
{
    auto sim = startSim();
    if (!sim)
        return false;
    sim->setAutoScreenCount(7);
    std::printf("c) screencfg window: %d x Read Settings, each until \"Finished\" has rebuilt "
                "the port list and the worker ended\n",
                reads);
    Part p;
    p.name = QStringLiteral("c read settings");
    p.unit = QStringLiteral("reads");
    return soakWindow(p, reads, screencfgSpec(), *sim, [](WindowSoak &s) {
        QthreadApp &w = *s.window;
        auto *page = static_cast<SettingsPage *>(w.toolPage());
        page->AS1->setCurrentIndex(0);
        const int before = s.discoveries();
        if (!s.start())
            return false;
        QThread2 *worker = w.thread2;
        return waitUntil(
                   [&] {
                       return (s.discoveries() > before && worker->isFinished()) ||
                              !s.dialogs.seen.isEmpty();
                   },
                   10000) &&
               page->AS1->currentText() == QLatin1String("7");
    });
}

// Part d.
bool soakNoisyLines(int passes, int lines, quint32 seed)
{
    noisysoak::Config c;
    c.lines = lines;
    c.passes = passes;
    c.noiseShare = 1.0 / 500;
    c.seed = seed;
    std::printf("d) meterview worker on %d noisy lines: %d passes, one byte in 500 of every reply "
                "corrupted (seeds %u to %u)\n",
                lines, passes, seed, seed + quint32(lines) - 1);
    std::fflush(stdout);
    noisysoak::Figures f;
    const bool ran = noisysoak::Soak(c).run(f);
    for (const QString &r : qAsConst(f.reports))
        std::printf("    %s\n", qPrintable(r));
    if (!ran)
        return false;
    const double passRate = f.judged() ? double(f.complete) / f.judged() : 0;
    const double afterRate =
        f.passesAfterFailure ? double(f.completeAfterFailure) / f.passesAfterFailure : 0;
    std::printf("    %d passes in %.1f s (%.2f a second), %d workers; %d passes cut short by the "
                "stop at the end are left out below\n",
                f.passes, f.seconds, f.passes / qMax(0.001, f.seconds), f.workers, f.cut);
    std::printf("    corrupted replies %d (%d bytes); failed replies %d: %d readings (pass "
                "abandoned), %d serial numbers (worker ended)\n",
                f.corruptedReplies, f.corruptedBytes, f.failedReplies(), f.readingFailures,
                f.serialFailures);
    std::printf("    values delivered %d, wrong %d   goal 0: %s\n", f.valuesDelivered,
                f.wrongValues, verdict(f.wrongValues == 0));
    std::printf("    other failure results %d   goal 0: %s\n", f.otherFailures,
                verdict(f.otherFailures == 0));
    std::printf("    complete passes %d of %d (%.1f %%); of the passes right after a failure %d of %d "
                "(%.1f %%); longest run of failed passes %d\n",
                f.complete, f.judged(), 100 * passRate, f.completeAfterFailure, f.passesAfterFailure,
                100 * afterRate, f.longestFailStreak);
    std::printf("    longest silence of a line %lld ms (limit %d)   goal no hang: %s\n",
                static_cast<long long>(f.longestSilenceMs), c.silenceLimitMs,
                verdict(!f.hung));
    return !f.hung && f.wrongValues == 0 && f.otherFailures == 0;
}

void printSummary()
{
    if (parts.empty())
        return;
    std::printf("\nsummary (in kB: RSS at start / after warm-up / at the end, heap in use after "
                "warm-up / at the end (with Qt's pixmap cache emptied); fds and threads at start "
                "/ after warm-up / at the end / after)\n");
    std::printf("| %-20s | %-22s | %-22s | %-12s | %-12s | %-13s | %-8s | %-7s | %-6s |\n", "part",
                "RSS kB", "heap kB", "fds", "threads", "count", "time s", "workers", "flat");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------",
                "------------------------", "------------------------", "--------------",
                "--------------", "---------------", "----------", "---------", "--------");
    for (const Part &p : parts) {
        const QString rss =
            QStringLiteral("%1 / %2 / %3").arg(p.start.rssKb).arg(p.warm.rssKb).arg(p.last.rssKb);
        QString heap = QStringLiteral("%1 / %2").arg(p.warm.heapKb).arg(p.last.heapKb);
        if (p.heapEndNoCacheKb >= 0)
            heap += QStringLiteral(" (%1)").arg(p.heapEndNoCacheKb);
        const auto four = [](int a, int b, int c, int d) {
            return QStringLiteral("%1/%2/%3/%4").arg(a).arg(b).arg(c).arg(d);
        };
        const QString fds = four(p.start.fds, p.warm.fds, p.last.fds, p.after.fds);
        const QString threads =
            four(p.start.threads, p.warm.threads, p.last.threads, p.after.threads);
        const QString count = QStringLiteral("%1 %2").arg(p.count).arg(p.unit);
        const QString workers =
            QStringLiteral("%1 / %2").arg(p.after.workerThreads).arg(p.after.workersAlive);
        const char *flat = !p.ran ? "FAILED" : p.flat ? "yes" : "NO";
        std::printf("| %-20s | %-22s | %-22s | %-12s | %-12s | %-13s | %8.1f | %-7s | %-6s |\n",
                    qPrintable(p.name), qPrintable(rss), qPrintable(heap), qPrintable(fds),
                    qPrintable(threads), qPrintable(count), p.seconds, qPrintable(workers), flat);
    }
    std::printf("(workers: threads still running / QThread2 objects still alive, after the worker "
                "or window is gone)\n");
}

bool parseCount(const char *text, int &out)
{
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 0 || n > 10000000)
        return false;
    out = int(n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Qt's pooled threads would otherwise end after 30 s idle and blur the thread counts.
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    int fastPasses = 10000;
    int passes = projectedPasses;
    int cycles = 500;
    int reads = 200;
    int noisyPasses = 10000;
    int noisyLines = 20;
    int noisySeed = 1;
    for (int i = 1; i < argc; ++i) {
        int *target = nullptr;
        if (std::strcmp(argv[i], "--fast-passes") == 0)
            target = &fastPasses;
        else if (std::strcmp(argv[i], "--passes") == 0)
            target = &passes;
        else if (std::strcmp(argv[i], "--cycles") == 0)
            target = &cycles;
        else if (std::strcmp(argv[i], "--reads") == 0)
            target = &reads;
        else if (std::strcmp(argv[i], "--noisy-passes") == 0)
            target = &noisyPasses;
        else if (std::strcmp(argv[i], "--noisy-lines") == 0)
            target = &noisyLines;
        else if (std::strcmp(argv[i], "--noisy-seed") == 0)
            target = &noisySeed;
        if (!target || i + 1 >= argc || !parseCount(argv[++i], *target)) {
            std::fprintf(stderr, "usage: bench_soak [--fast-passes N] [--passes N] [--cycles N] "
                                 "[--reads N] [--noisy-passes N] [--noisy-lines N] "
                                 "[--noisy-seed N]\n");
            return 2;
        }
    }

    std::printf("bench_soak: the tools' workers and windows against the simulated meter on a "
                "pseudo-terminal (pid %lld)\n\n",
                static_cast<long long>(QCoreApplication::applicationPid()));
    bool ok = true;
    if (fastPasses > 0)
        ok = soakWorker(fastPasses, true) && ok;
    if (passes > 0) {
        std::printf("\n");
        ok = soakWorker(passes, false) && ok;
    }
    if (cycles > 0) {
        std::printf("\n");
        ok = soakConnectDisconnect(cycles) && ok;
    }
    if (reads > 0) {
        std::printf("\n");
        ok = soakReadSettings(reads) && ok;
    }
    if (noisyPasses > 0) {
        std::printf("\n");
        ok = soakNoisyLines(noisyPasses, qMax(1, noisyLines), quint32(noisySeed)) && ok;
    }
    printSummary();
    if (!ok) {
        std::fprintf(stderr, "bench_soak: a part did not run to its end\n");
        return 1;
    }
    return goalsStatus();
}
