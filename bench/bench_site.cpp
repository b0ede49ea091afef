// SPDX-License-Identifier: MIT
// A site in one vt480 serve: 8 lines of 4 simulated meters each (paced at 9600 baud, polled
// with --interval 0, each with a gateway on 127.0.0.1) served by one `serve --config`, side by
// side over the same minutes with 8 processes of one line each (the same meters and settings):
//   1. total resident memory (the mean of a sample every 5 s; proportional set size beside it)
//      and CPU time (utime + stime); goal: the one process uses less of both;
//   2. each line's poll period in the one process against the same line served alone; goal:
//      within 2 %;
//   3. one line of the one process pulled for 60 s (its dongle's name removed): the other
//      lines' periods against step 2's; goal: within 2 %;
//   4. a reload (SIGHUP after rewriting the file) that changes that line: missed passes on the
//      other seven (goal 0), and their gateway clients, one connected to each line before it,
//      answered on the same connection after it (goal: all).
// Exit status 1 when a goal is missed, 2 when the bench cannot run or a figure is not measured.
// usage: bench_site [MINUTES of steps 1 and 2, default 5]
#include "benchstats.h"
#include "daemon/simline.h"
#include "daemon/truth.h"
#include "exporter.h"
#include "httpget.h"
#include "modbustcpclient.h"
#include "pollmark.h"
#include "procstats.h"
#include "serveprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int lineCount = 8;
constexpr int pulled = lineCount - 1; // the line of steps 3 and 4
constexpr int startTimeoutMs = 60000;
constexpr int sampleEveryMs = 5000;
constexpr int pullSeconds = 60;
constexpr int afterReloadSeconds = 20;
constexpr double periodGoal = 0.02;
constexpr quint16 voltageAddress = 0x0010;

bool notMeasured = false;

void printNotMeasured(const char *what, const char *why)
{
    notMeasured = true;
    std::printf("%s: not measured (%s)\n", what, why);
}

// Runs the event loop for `ms`, so that the children's stderr is read meanwhile.
void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The proportional set size of a process (its shared pages split among their users), in kB.
long proportionalKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Meter 1's pass counts and last good start on each line, by the line's port, in a scrape.
std::map<QString, PollMark> marksOf(const QByteArray &body)
{
    std::map<QString, PollMark> raw; // goodPasses holds all passes until the end
    for (const exposition::Sample &s : exposition::parse(body)) {
        const bool passes = s.name == "vt480_passes_total";
        const bool failed = s.name == "vt480_failed_passes_total";
        if (!(passes || failed || s.name == "vt480_last_success_timestamp_seconds") ||
            s.label("id") != "1")
            continue;
        PollMark &mark = raw[QString::fromUtf8(s.label("port"))];
        (passes ? mark.goodPasses : failed ? mark.failedPasses : mark.lastGoodStart) = s.value;
    }
    for (auto &entry : raw) {
        if (entry.second.valid())
            entry.second.goodPasses -= entry.second.failedPasses;
    }
    return raw;
}

// A vt480 serve child and its metrics address.
struct Serve
{
    ServeProcess process;
    ServingAddress http;

    bool start(const QStringList &args)
    {
        http = process.launchServing(QStringLiteral(VT480_PATH), args, startTimeoutMs);
        if (!http.isValid())
            std::fprintf(stderr, "vt480 serve did not start: %s\n", process.errors().constData());
        return http.isValid();
    }

    QByteArray scrape() const { return httpGet(http.metricsUrl()); }
    std::map<QString, PollMark> marks() const { return marksOf(scrape()); }
};

// The site's file: every line with its gateway, the pulled one polled at `pulledInterval`.
QByteArray siteFile(const std::vector<QString> &ports, const char *pulledInterval)
{
    QByteArray yaml = "listen: 127.0.0.1:0\nlines:\n";
    for (int i = 0; i < lineCount; ++i)
        yaml += "  - name: l" + QByteArray::number(i + 1) +
                "\n    port: " + ports[size_t(i)].toUtf8() +
                "\n    id: [1, 2, 3, 4]\n    interval: " + (i == pulled ? pulledInterval : "0") +
                "\n    modbus-listen: 127.0.0.1:0\n";
    return yaml;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// The gateway port of each line of the site, from its serving lines; empty when not all came.
std::vector<int> siteGateways(Serve &site)
{
    static const QRegularExpression serving(
        QStringLiteral("vt480 serve l(\\d): serving Modbus TCP on 127\\.0\\.0\\.1:(\\d+),"));
    const QDeadlineTimer deadline(startTimeoutMs);
    for (;;) {
        std::vector<int> ports(lineCount, 0);
        auto it = serving.globalMatch(QString::fromUtf8(site.process.errors()));
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const int line = m.captured(1).toInt() - 1;
            if (line >= 0 && line < lineCount)
                ports[size_t(line)] = m.captured(2).toInt();
        }
        if (std::find(ports.begin(), ports.end(), 0) == ports.end())
            return ports;
        if (deadline.hasExpired())
            return {};
        waitMs(100);
    }
}

// Waits until meter 1 of every port has had two good passes in `serve`.
bool waitForPasses(const Serve &serve, const std::vector<QString> &ports)
{
    const QDeadlineTimer deadline(startTimeoutMs);
    for (;;) {
        const std::map<QString, PollMark> marks = serve.marks();
        const bool all = std::all_of(ports.begin(), ports.end(), [&](const QString &p) {
            const auto it = marks.find(p);
            return it != marks.end() && it->second.valid() && it->second.goodPasses >= 2;
        });
        if (all)
            return true;
        if (deadline.hasExpired())
            return false;
        waitMs(200);
    }
}

PollMark markOf(const std::map<QString, PollMark> &marks, const QString &port)
{
    const auto it = marks.find(port);
    return it == marks.end() ? PollMark{} : it->second;
}

double share(double value, double reference)
{
    return reference > 0 ? value / reference - 1 : 1e9;
}

// Resident memory and CPU time of a set of processes, summed.
struct Usage
{
    std::vector<double> rssKb, pssKb;
    double cpuFrom = 0, cpuTo = 0;

    static double cpu(const std::vector<qint64> &pids)
    {
        double sum = 0;
        for (const qint64 pid : pids)
            sum += procstats::cpuSeconds(pid);
        return sum;
    }
    void sample(const std::vector<qint64> &pids)
    {
        double rss = 0, pss = 0;
        for (const qint64 pid : pids) {
            rss += double(procstats::residentKb(pid));
            pss += double(proportionalKb(pid));
        }
        rssKb.push_back(rss);
        pssKb.push_back(pss);
    }
};

// The site's lines and the processes of one line each, and what the steps measure.
class SiteBench
{
public:
    // False when it cannot run: the lines, the processes or their first passes did not come.
    bool start();
    // Steps 1 and 2, over `minutes`; false when a period could not be measured.
    bool compareWithAlone(double minutes);
    bool pullOne();   // step 3
    bool reloadOne(); // step 4

private:
    std::map<QString, PollMark> aloneMarks() const;
    // Waits until meter 1 of `port` has had a good pass after `passes` in the site.
    bool waitForGoodPass(const QString &port, double passes) const;

    QTemporaryDir m_dir;
    // The same meters twice: a line for the site, one for the process that serves it alone.
    std::vector<std::unique_ptr<soak::MeterTruth>> m_truths;
    std::vector<std::unique_ptr<soak::SimLine>> m_siteLines, m_aloneLines;
    std::vector<QString> m_sitePorts, m_alonePorts;
    QString m_config;
    Serve m_site;
    std::vector<std::unique_ptr<Serve>> m_alone;
    std::vector<int> m_gateways;   // the site's, by line
    std::vector<double> m_periods; // the site's lines' in step 2, the reference of steps 3 and 4
};

bool SiteBench::start()
{
    if (!m_dir.isValid())
        return false;
    for (int i = 0; i < 2 * lineCount; ++i) {
        m_truths.push_back(std::make_unique<soak::MeterTruth>(QVector<int>{1, 2, 3, 4}));
        const bool alone = i >= lineCount;
        const QString name = m_dir.filePath(QStringLiteral("%1-l%2")
                                                .arg(QLatin1String(alone ? "alone" : "site"))
                                                .arg(i % lineCount + 1));
        auto line = std::make_unique<soak::SimLine>(*m_truths.back(), name, 0.0, quint32(i), true);
        if (!line->plugIn()) {
            std::fprintf(stderr, "no simulated line: %s\n", qPrintable(line->lastError()));
            return false;
        }
        (alone ? m_alonePorts : m_sitePorts).push_back(name);
        (alone ? m_aloneLines : m_siteLines).push_back(std::move(line));
    }
    m_config = m_dir.filePath(QStringLiteral("serve.yml"));
    if (!writeFile(m_config, siteFile(m_sitePorts, "0")) ||
        !m_site.start({"serve", "--config", m_config}))
        return false;
    for (const QString &port : m_alonePorts) {
        m_alone.push_back(std::make_unique<Serve>());
        if (!m_alone.back()->start({"serve", "--port", port, "--id", "1,2,3,4", "--interval", "0",
                                    "--listen", "127.0.0.1:0", "--modbus-listen", "127.0.0.1:0"}))
            return false;
    }
    m_gateways = siteGateways(m_site);
    if (m_gateways.empty()) {
        std::fprintf(stderr, "the site's gateways did not all start: %s\n",
                     m_site.process.errors().constData());
        return false;
    }
    bool polling = waitForPasses(m_site, m_sitePorts);
    for (int i = 0; i < lineCount; ++i)
        polling = polling && waitForPasses(*m_alone[size_t(i)], {m_alonePorts[size_t(i)]});
    if (!polling)
        std::fprintf(stderr, "not every line polled within %d s\n", startTimeoutMs / 1000);
    return polling;
}

// Meter 1's marks of every process of one line, by its port.
std::map<QString, PollMark> SiteBench::aloneMarks() const
{
    std::map<QString, PollMark> marks;
    for (int i = 0; i < lineCount; ++i)
        marks[m_alonePorts[size_t(i)]] =
            markOf(m_alone[size_t(i)]->marks(), m_alonePorts[size_t(i)]);
    return marks;
}

bool SiteBench::compareWithAlone(double minutes)
{
    std::vector<qint64> alonePids;
    alonePids.reserve(m_alone.size());
    for (const auto &a : m_alone)
        alonePids.push_back(a->process.processId());
    const std::vector<qint64> sitePids{m_site.process.processId()};

    std::printf("%d lines x 4 meters at 9600 baud (paced, --interval 0), %.1f min, one "
                "process against %d of one line each, side by side\n",
                lineCount, minutes, lineCount);
    std::fflush(stdout);
    const std::map<QString, PollMark> siteFrom = m_site.marks(), aloneFrom = aloneMarks();
    Usage one, many;
    one.cpuFrom = Usage::cpu(sitePids);
    many.cpuFrom = Usage::cpu(alonePids);
    const QDeadlineTimer window(qint64(minutes * 60000));
    while (!window.hasExpired()) {
        one.sample(sitePids);
        many.sample(alonePids);
        waitMs(int(std::min<qint64>(sampleEveryMs, std::max<qint64>(1, window.remainingTime()))));
    }
    one.cpuTo = Usage::cpu(sitePids);
    many.cpuTo = Usage::cpu(alonePids);
    const std::map<QString, PollMark> siteTo = m_site.marks(), aloneTo = aloneMarks();

    const double oneRss = stats(one.rssKb).mean, manyRss = stats(many.rssKb).mean;
    const double onePss = stats(one.pssKb).mean, manyPss = stats(many.pssKb).mean;
    const double oneCpu = one.cpuTo - one.cpuFrom, manyCpu = many.cpuTo - many.cpuFrom;
    std::printf("1. resident memory, mean of %zu samples: one process %.1f MB, %d processes "
                "%.1f MB   goal: one less: %s\n",
                one.rssKb.size(), oneRss / 1024, lineCount, manyRss / 1024,
                verdict(oneRss < manyRss));
    std::printf("   proportional set size (shared pages split): one %.1f MB, %d processes %.1f MB"
                "   goal: one less: %s\n",
                onePss / 1024, lineCount, manyPss / 1024, verdict(onePss < manyPss));
    std::printf("   CPU time (utime+stime): one process %.2f s, %d processes %.2f s (%+.1f %%)   "
                "goal: one less: %s\n",
                oneCpu, lineCount, manyCpu, share(oneCpu, manyCpu) * 100,
                verdict(oneCpu < manyCpu));

    m_periods.assign(lineCount, 0);
    bool measured = true;
    for (int i = 0; i < lineCount; ++i) {
        const QString &a = m_alonePorts[size_t(i)], &s = m_sitePorts[size_t(i)];
        const double own = periodBetween(markOf(aloneFrom, a), markOf(aloneTo, a));
        const double period = periodBetween(markOf(siteFrom, s), markOf(siteTo, s));
        m_periods[size_t(i)] = period;
        if (own <= 0 || period <= 0) {
            measured = false;
            continue;
        }
        const double d = share(period, own);
        std::printf("2. line l%d: period alone %.1f ms, in the one process %.1f ms: %+.2f %%   "
                    "goal within 2 %%: %s\n",
                    i + 1, own * 1000, period * 1000, d * 100, verdict(std::fabs(d) <= periodGoal));
    }
    if (!measured)
        printNotMeasured("2. periods", "a line had no good pass in the window");
    std::fflush(stdout);
    return measured;
}

bool SiteBench::waitForGoodPass(const QString &port, double passes) const
{
    const QDeadlineTimer deadline(startTimeoutMs);
    while (markOf(m_site.marks(), port).goodPasses <= passes) {
        if (deadline.hasExpired())
            return false;
        waitMs(200);
    }
    return true;
}

bool SiteBench::pullOne()
{
    const std::map<QString, PollMark> from = m_site.marks();
    m_siteLines[pulled]->pull();
    waitMs(pullSeconds * 1000);
    const std::map<QString, PollMark> to = m_site.marks();
    for (int i = 0; i < lineCount; ++i) {
        if (i == pulled)
            continue;
        const QString &port = m_sitePorts[size_t(i)];
        const double p = periodBetween(markOf(from, port), markOf(to, port));
        const double d = share(p, m_periods[size_t(i)]);
        std::printf("3. l%d pulled %d s: line l%d's period %.1f ms, before %.1f ms: %+.2f %%   "
                    "goal within 2 %%: %s\n",
                    pulled + 1, pullSeconds, i + 1, p * 1000, m_periods[size_t(i)] * 1000, d * 100,
                    verdict(std::fabs(d) <= periodGoal));
    }
    std::fflush(stdout);
    // Back in, it polls again before the reload changes it, so that its gateway answers.
    if (!m_siteLines[pulled]->plugIn() ||
        !waitForGoodPass(m_sitePorts[pulled], markOf(to, m_sitePorts[pulled]).goodPasses)) {
        std::fprintf(stderr, "the line pulled did not come back: %s\n",
                     qPrintable(m_siteLines[pulled]->lastError()));
        return false;
    }
    return true;
}

bool SiteBench::reloadOne()
{
    std::vector<std::unique_ptr<ModbusTcpClient>> clients;
    quint16 transaction = 0;
    const auto answers = [&transaction](ModbusTcpClient &c) {
        const ModbusTcpClient::Reply r = c.readInputRegisters(++transaction, 1, voltageAddress, 2);
        return r.received && r.exception == 0 && r.words.size() == 2;
    };
    for (const int port : m_gateways) {
        clients.push_back(std::make_unique<ModbusTcpClient>(port));
        if (!answers(*clients.back())) {
            std::fprintf(stderr, "line l%zu's gateway client was not answered\n", clients.size());
            printNotMeasured("4. reload", "a gateway client was not answered before it");
            return false;
        }
    }
    const char *stampSeries = "vt480_config_last_reload_success_timestamp_seconds";
    const double stampBefore = sample(m_site.scrape().toStdString(), stampSeries);
    const std::map<QString, PollMark> from = m_site.marks();
    if (!writeFile(m_config, siteFile(m_sitePorts, "0.1")) ||
        ::kill(pid_t(m_site.process.processId()), SIGHUP) != 0)
        return false;
    const QDeadlineTimer deadline(startTimeoutMs);
    bool reloaded = false;
    while (!(reloaded = sample(m_site.scrape().toStdString(), stampSeries) > stampBefore) &&
           !deadline.hasExpired())
        waitMs(100);
    if (!reloaded) {
        printNotMeasured("4. reload", "no successful reload within 60 s");
        return false;
    }
    const std::map<QString, PollMark> reloadedAt = m_site.marks();
    waitMs(afterReloadSeconds * 1000);
    const std::map<QString, PollMark> to = m_site.marks();
    for (int i = 0; i < lineCount; ++i) {
        const bool connected = answers(*clients[size_t(i)]);
        const PollMark a = markOf(from, m_sitePorts[size_t(i)]);
        const PollMark b = markOf(to, m_sitePorts[size_t(i)]);
        if (i == pulled) {
            // Restarted, it polls at its new interval.
            const double p = periodBetween(markOf(reloadedAt, m_sitePorts[size_t(i)]), b);
            std::printf("4. changed line l%d (interval 0 to 0.1 s): period %.1f ms, before %.1f "
                        "ms; its gateway client %s (no goal)\n",
                        i + 1, p * 1000, m_periods[size_t(i)] * 1000,
                        connected ? "still answered" : "dropped with the line");
            continue;
        }
        // The passes its rate gives the time between the two marks, against those it made.
        const double due = std::round((b.lastGoodStart - a.lastGoodStart) / m_periods[size_t(i)]);
        const double made = b.goodPasses - a.goodPasses;
        const double missed =
            a.valid() && b.valid() ? std::max(0.0, due - made) + failedBetween(a, b) : 1e9;
        std::printf("4. reload of l%d: line l%d made %.0f passes in %.1f s, %.0f missed (%.0f "
                    "failed)   goal 0: %s; gateway client still connected and answered: %s\n",
                    pulled + 1, i + 1, made, b.lastGoodStart - a.lastGoodStart, missed,
                    failedBetween(a, b), verdict(missed == 0), verdict(connected));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 5;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: bench_site [MINUTES of steps 1 and 2, default 5]\n");
        return 2;
    }
    SiteBench bench;
    if (!bench.start())
        return 2;
    // Each step needs the one before: the periods of step 2 are the reference of the others.
    if (!bench.compareWithAlone(minutes) || !bench.pullOne() || !bench.reloadOne())
        notMeasured = true;
    if (missedGoals() > 0)
        std::printf("%d goal(s) MISSED\n", missedGoals());
    return missedGoals() > 0 ? 1 : notMeasured ? 2 : 0;
}
