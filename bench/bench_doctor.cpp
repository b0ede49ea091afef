// SPDX-License-Identifier: MIT
// bench_doctor: the line doctor names each fault, and stays quiet on a healthy line. Simulated
// meters (ids 1 to 4) on lines paced at 9600 baud, polled by vt480's poller with serve's
// defaults into the line state, whose findings are drawn after each pass as serve draws them.
// Run by hand; prints each figure beside its goal. Exit status 0 unless a goal was missed.
//
//   each fault     a fault made by the simulator after 10 s of healthy polling (a master at
//                  another baud rate: from the start), and the time until its finding is
//                  drawn: goal within 30 s, every row
//   healthy        findings drawn in `minutes` on a healthy line of 4 meters: goal 0
//   noise          findings other than "noise" in `minutes` at 0.1 % byte noise: goal 0
//   CPU            the polling thread's CPU time per exchange with the line state's ring and
//                  rules against the same polling whose exchanges do not reach the ring (the
//                  classification itself, in the transports, runs in both): goal at most +5 %
//
// usage: bench_doctor [minutes]   (10 by default; 1 for a short run)

#include "benchstats.h"
#include "linestate.h"
#include "meter.h"
#include "poller.h"
#include "stopflag.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

const QVector<int> ids{1, 2, 3, 4};
constexpr int warmUpMs = 10000;
constexpr int findingGoalMs = 30000;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The rules named while a line is polled: each rule (with its ids) once, and when it came first.
class FindingLog
{
public:
    void drawn(const std::vector<vt480::Finding> &findings)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const vt480::Finding &f : findings) {
            QStringList idTexts;
            for (int id : f.ids)
                idTexts << QString::number(id);
            const QString name = f.rule + (idTexts.isEmpty() ? QString() : ":" + idTexts.join(','));
            if (m_names.insert(name).second)
                m_first.emplace_back(name, m_clock.elapsed());
        }
    }
    // The first time `rule` (any ids) was drawn after `fromMs`; -1: not yet.
    qint64 firstOf(const QString &rule, qint64 fromMs) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &[name, ms] : m_first) {
            if ((name == rule || name.startsWith(rule + ':')) && ms >= fromMs)
                return ms;
        }
        return -1;
    }
    // Every rule drawn but `rule` (empty: every rule drawn).
    QStringList namesBesides(const QString &rule = {}) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QStringList out;
        for (const auto &[name, ms] : m_first) {
            if (rule.isEmpty() || (name != rule && !name.startsWith(rule + ':')))
                out << name;
        }
        return out;
    }
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    void start() { m_clock.start(); }

private:
    mutable std::mutex m_mutex;
    std::set<QString> m_names;
    std::vector<std::pair<QString, qint64>> m_first;
    QElapsedTimer m_clock;
};

// One line polled with serve's defaults on its own thread, its findings logged.
class Session
{
public:
    Session(const QString &device, int baud, int timeoutMs)
        : m_state(std::make_unique<vt480::LineState>(device, ids))
    {
        m_settings.port = device;
        m_settings.baud = baud;
        m_settings.ids = ids;
        m_settings.timing.timeoutMs = timeoutMs;
        m_state->setDiagnosis(timeoutMs > 0 ? timeoutMs : 200, false);
        m_state->setFindingsListener(
            [this](const std::vector<vt480::Finding> &f, const vt480::PortErrors *) { m_log.drawn(f); });
    }
    ~Session() { stop(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void start()
    {
        m_log.start();
        m_thread = std::thread([this] {
            if (const vt480::Failure f = vt480::poll(m_settings, m_state->events(), m_stop))
                std::fprintf(stderr, "bench_doctor: %s\n", qPrintable(f.what));
        });
    }
    void stop()
    {
        m_stop.request();
        if (m_thread.joinable())
            m_thread.join();
    }
    const FindingLog &log() const { return m_log; }
    const vt480::StopFlag &stopFlag() const { return m_stop; }

private:
    vt480::PollSettings m_settings; // serve's defaults but for the line
    std::unique_ptr<vt480::LineState> m_state;
    FindingLog m_log;
    vt480::StopFlag m_stop;
    std::thread m_thread;
};

struct FaultRow
{
    const char *what;
    const char *rule;
    std::function<void(SimMeter &)> make;
    bool fromStart = false; // the master at 19200 baud, the meters at 9600
    int timeoutMs = 0;
};

void onMeters(SimMeter &sim, const QVector<int> &which, const std::function<void(SimMeter::Faults &)> &set)
{
    for (int id : which) {
        SimMeter::Faults f;
        set(f);
        sim.setFaults(f, id);
    }
}

const std::vector<FaultRow> &faultRows()
{
    static const std::vector<FaultRow> rows{
        {"id 3 falls silent", "meter-silent", [](SimMeter &s) { onMeters(s, {3}, [](auto &f) { f.silent = true; }); }},
        {"every meter falls silent", "line-silent", [](SimMeter &s) { onMeters(s, ids, [](auto &f) { f.silent = true; }); }},
        {"the master at 19200 baud", "baud", [](SimMeter &) {}, true},
        {"3 % byte noise on every meter", "noise", [](SimMeter &s) { onMeters(s, ids, [](auto &f) { f.noiseShare = 0.03; }); }},
        {"CRC errors from id 2", "drop-cable", [](SimMeter &s) { onMeters(s, {2}, [](auto &f) { f.corruptCrc = true; }); }},
        {"a twin answers id 2 too", "duplicate-id", [](SimMeter &s) { onMeters(s, {2}, [](auto &f) { f.twin = true; }); }},
        {"the adapter echoes", "echo", [](SimMeter &s) { onMeters(s, ids, [](auto &f) { f.echo = true; }); }},
        {"replies 170 ms late (time-out 200)", "timeout", [](SimMeter &s) { onMeters(s, ids, [](auto &f) { f.lateMs = 170; }); }, false, 200},
        {"exception 02 to every read", "other-model", [](SimMeter &s) { onMeters(s, ids, [](auto &f) { f.exceptions = {{2, -1}}; }); }},
    };
    return rows;
}

// A fault row: healthy polling, the fault, then the time until its rule is drawn.
void runFaultRow(const FaultRow &row)
{
    SimMeter::Options options = quietMeter(ids, 9600, true);
    options.otherBaudGarbage = row.fromStart;
    const auto sim = startMeter(options);
    if (!sim) {
        std::printf("  %-36s simulator did not start %s\n", row.what, verdict(false));
        return;
    }
    Session session(sim->devicePath(), row.fromStart ? 19200 : 9600, row.timeoutMs);
    session.start();
    qint64 faultAt = 0;
    if (!row.fromStart) {
        session.stopFlag().waitFor(warmUpMs);
        faultAt = session.log().elapsedMs();
        row.make(*sim);
    }
    qint64 named = -1;
    while ((named = session.log().firstOf(QLatin1String(row.rule), faultAt)) < 0 &&
           session.log().elapsedMs() - faultAt < findingGoalMs + 5000)
        session.stopFlag().waitFor(100);
    session.stop();
    const QStringList besides = session.log().namesBesides(QLatin1String(row.rule));
    const bool met = named >= 0 && named - faultAt <= findingGoalMs;
    std::printf("  %-36s %-13s %s (goal within 30 s) %s%s%s\n", row.what, row.rule,
                named < 0 ? "not named" : qPrintable(QStringLiteral("%1 s").arg((named - faultAt) / 1000.0, 0, 'f', 1)),
                verdict(met), besides.isEmpty() ? "" : "; also: ",
                qPrintable(besides.join(QStringLiteral(", "))));
}

// Healthy and noisy lines side by side for `minutes`: the findings each drew.
void runQuietLines(int minutes)
{
    const auto healthy = startMeter(quietMeter(ids, 9600, true));
    const auto noisy = startMeter(quietMeter(ids, 9600, true));
    if (!healthy || !noisy) {
        std::printf("simulators did not start %s\n", verdict(false));
        return;
    }
    for (int id : ids) {
        SimMeter::Faults f;
        f.noiseShare = 0.001;
        f.noiseSeed = quint32(id);
        noisy->setFaults(f, id);
    }
    Session a(healthy->devicePath(), 9600, 0);
    Session b(noisy->devicePath(), 9600, 0);
    a.start();
    b.start();
    a.stopFlag().waitFor(minutes * 60 * 1000);
    a.stop();
    b.stop();
    const QStringList onHealthy = a.log().namesBesides();
    const QStringList wrong = b.log().namesBesides(QStringLiteral("noise"));
    std::printf("findings on a healthy line of 4 meters in %d min: %d%s%s (goal 0) %s\n", minutes,
                int(onHealthy.size()), onHealthy.isEmpty() ? "" : ": ",
                qPrintable(onHealthy.join(QStringLiteral(", "))), verdict(onHealthy.isEmpty()));
    std::printf("findings other than noise at 0.1 %% byte noise in %d min: %d%s%s (goal 0; noise "
                "drawn: %s) %s\n",
                minutes, int(wrong.size()), wrong.isEmpty() ? "" : ": ",
                qPrintable(wrong.join(QStringLiteral(", "))),
                b.log().firstOf(QStringLiteral("noise"), 0) >= 0 ? "yes" : "no",
                verdict(wrong.isEmpty()));
}

// The polling thread's CPU time per exchange for `ms`, with the ring and rules or without.
double cpuPerExchangeUs(const QString &device, bool ring, int ms)
{
    vt480::PollSettings settings;
    settings.port = device;
    settings.ids = ids;
    settings.intervalMs = 0;
    vt480::LineState state(device, ids);
    state.setDiagnosis(200, false);
    vt480::PollEvents events = state.events();
    std::uint64_t exchanges = 0;
    const vt480::ExchangeObserver keep = events.exchange;
    // Without: the exchanges are counted, but reach neither the ring nor the rules.
    events.exchange = [&](const vt480::Exchange &x) {
        ++exchanges;
        if (ring)
            keep(x);
    };
    vt480::StopFlag stop;
    double cpu = 0;
    std::thread poller([&] {
        const double before = threadCpuSeconds();
        (void)vt480::poll(settings, events, stop); // a failure shows as no exchanges
        cpu = threadCpuSeconds() - before;
    });
    vt480::StopFlag().waitFor(ms);
    stop.request();
    poller.join();
    return exchanges > 0 ? cpu * 1e6 / double(exchanges) : 0;
}

void runCpu(int minutes)
{
    const auto sim = startMeter(quietMeter(ids, 9600, false));
    if (!sim) {
        std::printf("simulator did not start %s\n", verdict(false));
        return;
    }
    // Rounds taken in turn, so that a change in the machine's load falls on both alike.
    const int rounds = std::max(3, minutes);
    std::vector<double> with, without;
    for (int r = 0; r < rounds; ++r) {
        without.push_back(cpuPerExchangeUs(sim->devicePath(), false, 5000));
        with.push_back(cpuPerExchangeUs(sim->devicePath(), true, 5000));
    }
    const double a = stats(with).median;
    const double b = stats(without).median;
    const double more = b > 0 ? (a / b - 1) * 100 : 100;
    std::printf("CPU per exchange of the polling thread (median of %d rounds of 5 s, 4 meters "
                "back to back, unpaced): %.1f us with the ring and rules, %.1f us without: "
                "%+.1f %% (goal at most +5 %%) %s\n",
                rounds, a, b, more, verdict(b > 0 && more <= 5));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    if (minutes < 1) {
        std::fprintf(stderr, "usage: bench_doctor [minutes>=1]\n");
        return 2;
    }
    std::printf("bench_doctor: ids 1 to 4 on lines paced at 9600 baud, serve's defaults, %d min\n",
                minutes);
    std::printf("each fault, named by its finding:\n");
    for (const FaultRow &row : faultRows())
        runFaultRow(row);
    runQuietLines(minutes);
    runCpu(minutes);
    return goalsStatus();
}
