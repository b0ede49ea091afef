// SPDX-License-Identifier: MIT
// bench_sniff: vt480 sniff on the simulator's tap while a master polls back to back, at 9600
// and 19200 baud. Run by hand; prints each figure beside its goal. Exit status 0 unless a goal
// was missed or the run failed.
//
//   frames      requests and replies the sniffer split and paired, against the master's own
//               count of exchanges; goal: every one, no failure reported on a clean line
//   timestamps  each frame's sniffed start against the time the simulator's tap handed its
//               first byte over (both on the monotonic clock, the one offset between them
//               taken as the median); goal: p50 and p99 within one character. Beside it,
//               without a goal: a reply's turnaround against the 4.5 characters the
//               simulator means to leave (3.5 of silence and the byte's own time)
//   cpu         the sniffer's CPU time over the run's wall time; goal: under 2 % of a core
//
// usage: bench_sniff [--seconds S] [--baud B]   (60 per baud rate; the goal's run is 600;
//        --baud runs one rate alone, so that the two can run side by side)

#include "childprocess.h"
#include "procstats.h"
#include "rtuconnection.h"
#include "simmeter.h"

#include "benchstats.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr double cpuGoal = 0.02;

struct Master
{
    qint64 exchanges = 0;
    qint64 failed = 0;
};

// Polls back to back for `seconds`: the voltage, the serial number, the screen table.
Master poll(const QString &port, int baud, int seconds)
{
    Master m;
    RtuConnection link(port, baud);
    if (!link.open())
        return m;
    const quint16 addresses[] = {0x0010, 0xFF00, 0xFE00};
    const int counts[] = {2, 2, 10};
    QElapsedTimer t;
    t.start();
    for (int i = 0; t.elapsed() < qint64(seconds) * 1000; ++i) {
        ++m.exchanges;
        if (link.readInputRegisters(addresses[i % 3], counts[i % 3], 1).failed())
            ++m.failed;
    }
    return m;
}

bool holds(qint64 pid, const QString &path)
{
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                   .entryInfoList(QDir::System | QDir::Files)) {
        if (fd.symLinkTarget() == path)
            return true;
    }
    return false;
}

bool waitUntil(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Each sniffed frame start against the tap's, frame by frame.
void reportStarts(int baud, const QVector<qint64> &sent, const std::vector<double> &sniffed,
                  double character)
{
    const bool paired = !sent.isEmpty() && std::size_t(sent.size()) == sniffed.size();
    std::vector<double> offsets;
    for (std::size_t i = 0; paired && i < sniffed.size(); ++i)
        offsets.push_back(double(sent[int(i)]) - sniffed[i]);
    const double offset = stats(offsets).median;
    std::vector<double> errors;
    errors.reserve(offsets.size());
    for (const double o : offsets)
        errors.push_back(std::fabs(o - offset));
    const double p50 = percentile(errors, 0.5), p99 = percentile(errors, 0.99);
    std::printf("%d baud: frame starts against the simulator's (%lld sent, %zu sniffed): off by "
                "p50 %.0f us, p99 %.0f us  goal: <= %.0f us (one character)  %s\n",
                baud, static_cast<long long>(sent.size()), sniffed.size(), p50, p99, character,
                verdict(paired && p50 <= character && p99 <= character));
}

bool runAt(int baud, int seconds)
{
    SimMeter::Options options;
    options.baud = baud;
    options.tap = true;
    options.live = false;
    SimMeter sim(options);
    if (!sim.start()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
        return false;
    }
    // To a file: a pipe that nobody reads while the master polls would stop the sniffer.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("sniff.jsonl"));
    ChildProcess sniffer;
    sniffer.setStandardOutputFile(out);
    sniffer.start(QStringLiteral(VT480_PATH),
                  {"sniff", "--port", sim.tapPath(), "--baud", QString::number(baud), "--json"});
    if (!sniffer.waitForStarted(10000) ||
        !waitUntil([&] { return holds(sniffer.processId(), sim.tapPath()); }, 20000)) {
        std::fprintf(stderr, "sniff did not start\n");
        return false;
    }
    const double cpuBefore = procstats::cpuSeconds(sniffer.processId());
    QElapsedTimer wall;
    wall.start();
    const Master master = poll(sim.devicePath(), baud, seconds);
    // The tap's last bytes, and the frame gap after them.
    QThread::msleep(200);
    const double cpu = procstats::cpuSeconds(sniffer.processId()) - cpuBefore;
    const double wallSeconds = double(wall.elapsed()) / 1000;
    sniffer.end();

    const QVector<qint64> sent = sim.tapFrameStarts();
    std::vector<double> sniffedStarts; // µs since the sniffer's start
    qint64 requests = 0, replies = 0, failures = 0;
    QFile file(out);
    const QList<QByteArray> lines = file.open(QIODevice::ReadOnly) ? file.readAll().split('\n')
                                                                    : QList<QByteArray>();
    std::vector<double> errors; // |turnaround - 4.5 characters|, µs
    errors.reserve(std::size_t(lines.size()));
    const double character = 10e6 / baud;
    for (const QByteArray &line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString direction = o.value(QStringLiteral("direction")).toString();
        if (o.contains(QStringLiteral("bytes")))
            sniffedStarts.push_back(o.value(QStringLiteral("time_us")).toDouble());
        if (o.contains(QStringLiteral("failure"))) {
            if (++failures <= 5) // what went wrong, for whoever reads the run
                std::fprintf(stderr, "  %s\n", line.constData());
        }
        else if (direction == QLatin1String("request"))
            ++requests;
        else if (direction == QLatin1String("reply")) {
            ++replies;
            errors.push_back(std::fabs(o.value(QStringLiteral("turnaround_us")).toDouble() - 4.5 * character));
        }
    }
    const qint64 answered = master.exchanges - master.failed;
    const bool framesMet = master.exchanges > 0 && master.failed == 0 && requests == master.exchanges &&
                           replies == answered && failures == 0;
    std::printf("%d baud, %d s: master %lld exchanges (%lld failed); sniffed %lld requests, %lld "
                "replies, %lld failures  goal: all, none  %s\n",
                baud, seconds, static_cast<long long>(master.exchanges),
                static_cast<long long>(master.failed), static_cast<long long>(requests),
                static_cast<long long>(replies), static_cast<long long>(failures),
                verdict(framesMet));
    std::printf("%d baud: turnaround against the simulator's 4.5 characters: off by p50 %.0f "
                "us, p90 %.0f us, p99 %.0f us\n",
                baud, percentile(errors, 0.5), percentile(errors, 0.9), percentile(errors, 0.99));
    reportStarts(baud, sent, sniffedStarts, character);
    std::printf("%d baud: sniff CPU %.2f %% of a core  goal: < %.0f %%  %s\n", baud,
                100 * cpu / wallSeconds, 100 * cpuGoal, verdict(cpu >= 0 && cpu / wallSeconds < cpuGoal));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 60;
    std::vector<int> bauds{9600, 19200};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--baud") == 0)
            bauds = {std::atoi(argv[++i])};
    }
    if (bauds.front() != 9600 && bauds.front() != 19200) {
        std::fprintf(stderr, "bench_sniff: --baud is 9600 or 19200\n");
        return 2;
    }
    bool ran = true;
    for (const int baud : bauds)
        ran = runAt(baud, seconds) && ran;
    return ran && missedGoals() == 0 ? 0 : 1;
}
