// SPDX-License-Identifier: MIT
// A soak of the whole of vt480 serve: every face on, load all the time, faults one at a time.
//   Faces: /metrics over TLS with a password, the status page and /readings.json, the Modbus
//   TCP gateway, MQTT to mosquitto with Home Assistant's discovery. Four simulated meters on
//   one line with 0.1 % byte noise, their readings changed all at once every 10 s.
//   Load: 10 scrapes a second; the status page every 2 s; 4 gateway clients reading (one of
//   them sends a frame that is not Modbus TCP every 3 s, and is closed); an MQTT subscriber.
//   Faults, at times drawn from the seed, with quiet time between: the dongle pulled for 5 to
//   30 s; the broker restarted, or stopped for 60 s; 100 stalled HTTP connections; a flood of
//   16 gateway clients.
// Figures, each with its goal: wrong values on each face (each value compared with the
// meter's own at that moment), the worst recovery per fault kind, serve's memory, threads and
// descriptors over the second half, and the lines serve wrote to stderr per fault.
// Exit status 1 when a goal is missed, 2 when the bench cannot run.
// usage: bench_daemon [MINUTES, default 60] [SEED, default drawn and printed]
#include "benchstats.h"
#include "daemon/faces.h"
#include "daemon/faults.h"
#include "daemon/judge.h"
#include "daemon/plan.h"
#include "daemon/resources.h"
#include "daemon/serveprocess.h"
#include "daemon/simline.h"
#include "daemon/truth.h"

#include "httpsclient.h"
#include "mqttbroker.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace soak {
namespace {

const QVector<int> meterIds{1, 2, 7, 9};
constexpr double noiseShare = 0.001;
constexpr Ms generationMs = 10000;  // the meters' readings change this often
constexpr Ms sampleMs = 1000;       // serve's resources
constexpr Ms tickMs = 50;           // the soak's own loop
constexpr Ms recoveryGoalMs = 5000;
constexpr Ms recoveryLimitMs = 60000; // given up on: not recovered
constexpr Ms lineWindowAfterMs = 5000; // a fault's stderr lines: until this long after its end
constexpr Ms settleMs = 10000;        // after a recovery, before quiet time counts
constexpr int linesGoal = 6;          // per fault, beyond what the noise explains
constexpr int printedLines = 12;      // of a fault's lines, in the report
constexpr int startTimeoutMs = 60000;
const QByteArray webUser = "admin";
const QByteArray webPassword = "meter-pw";

QString clockText(Ms ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

// One fault as it happened.
struct FaultRun
{
    PlannedFault plan;
    Ms began = 0;
    Ms ended = 0;
    std::optional<Ms> recoveredAt;
    QString notRecovered; // the faces and meters still waited for at the limit
    bool linesCounted = false;
    bool printed = false;
    int lines = 0;
    int explained = 0; // of them, by the noise
    // At its start, for the lines the noise explains.
    std::vector<SilenceLines> silencesAtStart;
    std::vector<qint64> corruptedAtStart;

    Ms windowEnd() const { return ended + lineWindowAfterMs; }
    double recoveryS() const { return recoveredAt ? double(*recoveredAt - ended) / 1000 : -1; }
    int beyondNoise() const { return std::max(0, lines - explained); }
};

class DaemonSoak
{
public:
    DaemonSoak(double minutes, quint32 seed);
    int run();

private:
    bool prepare();
    bool writeWebConfig(const QString &dir);
    bool startServe();
    void startLoad();
    bool warmUp();
    void soak();
    void tick(Ms now);
    void stepFaults(Ms now);
    void beginFault(Ms now);
    void endFault();
    void watchRecovery(Ms now);
    void closeLineWindows(Ms now);
    bool finished(Ms now) const;
    int explainedLines(const FaultRun &f) const;
    void printFault(const FaultRun &f) const;
    void stopLoad();
    bool inFault(Ms at) const;

    void reportValues() const;
    void reportLoad() const;
    void reportRecovery() const;
    void reportLines() const;
    void printLinesOf(const FaultRun &f) const;

    const double m_minutes;
    const quint32 m_seed;
    QTemporaryDir m_dir;
    MeterTruth m_truth{meterIds};
    std::unique_ptr<SimLine> m_line;
    MqttBroker m_broker;
    std::unique_ptr<HttpsClient> m_https;
    QString m_webConfig;
    ServeProcess m_serve;
    Judge m_judge{m_truth};
    Freshness m_freshness{meterIds};

    std::unique_ptr<Scraper> m_scraper;
    std::unique_ptr<StatusPageReader> m_statusPage;
    std::unique_ptr<MqttWatcher> m_mqtt;
    GatewayReader::Counts m_gatewayCounts;
    std::vector<std::unique_ptr<GatewayReader>> m_gatewayReaders;

    std::array<std::unique_ptr<Fault>, faultKinds> m_faults;
    std::vector<PlannedFault> m_plan;
    size_t m_next = 0;
    std::vector<FaultRun> m_runs;
    enum class Phase { Quiet, Faulted, Recovering } m_phase = Phase::Quiet;
    Ms m_phaseEnds = 0; // Quiet: when the next fault begins; Faulted: when it ends
    Ms m_settledAt = 0; // quiet time counts from here
    Ms m_soakStart = 0;
    Ms m_soakEnd = 0;
    Ms m_nextGeneration = 0;
    Ms m_nextSample = 0;
    ResourceLog m_resources;
    bool m_serveEndedEarly = false;
};

DaemonSoak::DaemonSoak(double minutes, quint32 seed) : m_minutes(minutes), m_seed(seed) {}

bool DaemonSoak::writeWebConfig(const QString &dir)
{
    const TestCa ca(dir);
    const QByteArray hash = bcryptHash(webPassword, 10);
    if (hash.isEmpty() || !ca.makeCa(QStringLiteral("ca")) ||
        !ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1")))
        return false;
    m_webConfig = QDir(dir).filePath(QStringLiteral("web.yml"));
    QFile config(m_webConfig);
    const QByteArray text = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                            "basic_auth_users:\n  " + webUser + ": '" + hash + "'\n";
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
        return false;
    m_https = std::make_unique<HttpsClient>(ca.pem(QStringLiteral("ca")), webUser, webPassword);
    return m_https->isValid();
}

bool DaemonSoak::prepare()
{
    const QDir dir(m_dir.path());
    if (!m_dir.isValid() || !dir.mkdir(QStringLiteral("web")) || !dir.mkdir(QStringLiteral("mqtt")))
        return false;
    if (!writeWebConfig(dir.filePath(QStringLiteral("web")))) {
        std::fprintf(stderr, "cannot make the certificates and web configuration\n");
        return false;
    }
    if (!m_broker.prepare(dir.filePath(QStringLiteral("mqtt"))) || !m_broker.start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return false;
    }
    m_line = std::make_unique<SimLine>(m_truth, dir.filePath(QStringLiteral("ttyDongle")),
                                       noiseShare, m_seed);
    if (!m_line->plugIn()) {
        std::fprintf(stderr, "simulated meters: %s\n", qPrintable(m_line->lastError()));
        return false;
    }
    return true;
}

bool DaemonSoak::startServe()
{
    QStringList ids;
    for (int id : meterIds)
        ids << QString::number(id);
    const QStringList args{
        "serve", "--port", m_line->name(), "--id", ids.join(','), "--interval", "0.5",
        "--listen", "127.0.0.1:0", "--web-config", m_webConfig,
        "--modbus-listen", "127.0.0.1:0",
        "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port()),
        "--mqtt-user", MqttBroker::user, "--mqtt-password-file", m_broker.passwordFile()};
    QString error;
    if (!m_serve.start(QStringLiteral(VT480_PATH), args, startTimeoutMs, error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    return true;
}

void DaemonSoak::startLoad()
{
    const int web = m_serve.webPort();
    m_scraper = std::make_unique<Scraper>(*m_https, web, m_truth, m_judge, m_freshness);
    m_statusPage = std::make_unique<StatusPageReader>(*m_https, web, m_truth, m_judge);
    m_mqtt = std::make_unique<MqttWatcher>(m_truth, m_judge, m_freshness);
    m_scraper->start();
    m_statusPage->start();
    m_mqtt->start(m_broker.port());
    for (int i = 0; i < 4; ++i) {
        GatewayReader::Options o;
        o.paceMs = 250;
        o.malformedEveryMs = i == 0 ? 3000 : 0;
        o.reconnectMs = 20;
        o.watched = true;
        m_gatewayReaders.push_back(std::make_unique<GatewayReader>(
            m_serve.gatewayPort(), i, m_truth, m_judge, m_freshness, o, m_gatewayCounts));
        m_gatewayReaders.back()->start();
    }
    m_faults[size_t(FaultKind::DonglePulled)] = std::make_unique<PulledDongle>(*m_line);
    m_faults[size_t(FaultKind::BrokerRestarted)] = std::make_unique<BrokerDown>(m_broker);
    m_faults[size_t(FaultKind::BrokerStopped)] = std::make_unique<BrokerDown>(m_broker);
    m_faults[size_t(FaultKind::StalledHttp)] = std::make_unique<StalledConnections>(*m_https, web);
    m_faults[size_t(FaultKind::GatewayFlood)] = std::make_unique<GatewayFlood>(
        m_serve.gatewayPort(), m_truth, m_judge, m_freshness);
}

void DaemonSoak::stopLoad()
{
    for (auto &r : m_gatewayReaders)
        r->stop();
    m_scraper->stop();
    m_statusPage->stop();
    m_mqtt->stop();
}

bool DaemonSoak::warmUp()
{
    const Ms start = wallMs();
    m_freshness.arm(start);
    while (!m_freshness.allFreshAt()) {
        m_serve.readErrors(int(tickMs));
        if (wallMs() - start > startTimeoutMs || !m_serve.running()) {
            std::fprintf(stderr, "no values on every face within %d s; waiting for: %s\n",
                         startTimeoutMs / 1000, qPrintable(m_freshness.missing()));
            return false;
        }
    }
    std::printf("warm-up: every meter's values on every face after %.1f s\n",
                double(*m_freshness.allFreshAt() - start) / 1000);
    return true;
}

bool DaemonSoak::inFault(Ms at) const
{
    for (const FaultRun &f : m_runs) {
        const Ms until = std::max(f.windowEnd(), f.recoveredAt.value_or(f.windowEnd()));
        if (at >= f.began && at < until)
            return true;
    }
    return false;
}

void DaemonSoak::beginFault(Ms now)
{
    const PlannedFault &p = m_plan[m_next++];
    FaultRun f;
    f.plan = p;
    f.silencesAtStart = m_scraper->silences();
    f.corruptedAtStart = m_line->corruptedReplies();
    f.began = now;
    if (!m_faults[size_t(p.kind)]->begin())
        std::printf("  %s could not begin: %s\n", kindName(p.kind),
                    qPrintable(m_faults[size_t(p.kind)]->error()));
    m_runs.push_back(f);
    m_phase = Phase::Faulted;
    m_phaseEnds = now + Ms(p.seconds) * 1000;
}

void DaemonSoak::endFault()
{
    FaultRun &f = m_runs.back();
    Fault &fault = *m_faults[size_t(f.plan.kind)];
    if (!fault.end())
        std::printf("  %s could not end: %s\n", kindName(f.plan.kind), qPrintable(fault.error()));
    f.ended = wallMs();
    m_freshness.arm(f.ended);
    m_phase = Phase::Recovering;
}

void DaemonSoak::watchRecovery(Ms now)
{
    FaultRun &f = m_runs.back();
    const std::optional<Ms> fresh = m_freshness.allFreshAt();
    if (!fresh && now - f.ended < recoveryLimitMs)
        return;
    if (fresh)
        f.recoveredAt = fresh;
    else
        f.notRecovered = m_freshness.missing();
    m_phase = Phase::Quiet;
    m_settledAt = now + settleMs;
    m_phaseEnds = now + (m_next < m_plan.size() ? Ms(m_plan[m_next].quietS) * 1000 : 0);
}

void DaemonSoak::stepFaults(Ms now)
{
    switch (m_phase) {
    case Phase::Quiet:
        if (m_next < m_plan.size() && now >= m_phaseEnds) {
            // One that could not recover before the end is left out.
            const PlannedFault &p = m_plan[m_next];
            if (now + Ms(p.seconds) * 1000 + recoveryLimitMs / 2 > m_soakEnd) {
                std::printf("  [%s] no time left for the rest of the plan (%zu faults)\n",
                            qPrintable(clockText(now)), m_plan.size() - m_next);
                m_next = m_plan.size();
                return;
            }
            beginFault(now);
        }
        return;
    case Phase::Faulted:
        if (now >= m_phaseEnds)
            endFault();
        return;
    case Phase::Recovering:
        watchRecovery(now);
        return;
    }
}

int DaemonSoak::explainedLines(const FaultRun &f) const
{
    const std::vector<SilenceLines> silences = m_scraper->silences();
    const std::vector<qint64> corrupted = m_line->corruptedReplies();
    int explained = 0;
    for (size_t k = 0; k < silences.size(); ++k) {
        // The meter's silences that its corrupted replies account for: each began with one,
        // and one silent at the start ends without.
        const SilenceLines &before = f.silencesAtStart[k];
        const double lines = silences[k].lines() - before.lines();
        const double noisy = 2 * double(corrupted[k] - f.corruptedAtStart[k]) + (before.silent() ? 1 : 0);
        explained += int(std::min(lines, noisy));
    }
    return explained;
}

void DaemonSoak::closeLineWindows(Ms now)
{
    for (FaultRun &f : m_runs) {
        if (f.linesCounted || f.ended == 0 || now < f.windowEnd())
            continue;
        f.lines = m_serve.linesBetween(f.began, f.windowEnd());
        f.explained = explainedLines(f);
        f.linesCounted = true;
    }
    // Said once its lines are counted and its recovery is known.
    for (FaultRun &f : m_runs) {
        const bool recovering = &f == &m_runs.back() && m_phase != Phase::Quiet;
        if (f.linesCounted && !recovering && !f.printed) {
            printFault(f);
            f.printed = true;
        }
    }
}

bool DaemonSoak::finished(Ms now) const
{
    // The last fault's recovery and lines are waited for past the end.
    return now >= m_soakEnd && m_phase == Phase::Quiet &&
           (m_runs.empty() || m_runs.back().linesCounted);
}

void DaemonSoak::printFault(const FaultRun &f) const
{
    const QString recovery = f.recoveredAt
                                 ? QStringLiteral("recovered in %1 s").arg(f.recoveryS(), 0, 'f', 2)
                                 : QStringLiteral("NOT recovered within %1 s, waiting for %2")
                                       .arg(recoveryLimitMs / 1000)
                                       .arg(f.notRecovered);
    std::printf("  [%s] %s: %s; stderr %d lines, %d of them explained by the noise\n",
                qPrintable(clockText(f.began)), qPrintable(describe(f.plan)), qPrintable(recovery),
                f.lines, std::min(f.lines, f.explained));
}

void DaemonSoak::tick(Ms now)
{
    if (now >= m_nextGeneration) {
        m_line->advance();
        m_nextGeneration += generationMs;
    }
    if (now >= m_nextSample) {
        const bool quiet = m_phase == Phase::Quiet && now >= m_settledAt;
        m_resources.sample(m_serve.pid(), now, quiet);
        m_nextSample += sampleMs;
    }
    stepFaults(now);
    closeLineWindows(now);
}

void DaemonSoak::soak()
{
    m_soakStart = wallMs();
    m_soakEnd = m_soakStart + Ms(m_minutes * 60000);
    m_nextGeneration = m_soakStart + generationMs;
    m_nextSample = m_soakStart;
    m_settledAt = m_soakStart;
    m_phaseEnds = m_soakStart + (m_plan.empty() ? 0 : Ms(m_plan.front().quietS) * 1000);
    std::printf("soak from %s to %s:\n", qPrintable(clockText(m_soakStart)),
                qPrintable(clockText(m_soakEnd)));
    for (Ms now = wallMs(); !finished(now); now = wallMs()) {
        m_serve.readErrors(int(tickMs));
        if (!m_serve.running()) {
            m_serveEndedEarly = true;
            std::printf("  [%s] vt480 serve ended: %s\n", qPrintable(clockText(now)),
                        qPrintable(m_serve.exitText()));
            return;
        }
        tick(now);
    }
}

void DaemonSoak::reportValues() const
{
    std::printf("wrong values (each value compared with the meter's own: that of a generation it "
                "held between the pass's start and the first time a face showed the pass, or "
                "between a gateway request and its reply):\n");
    for (int f = 0; f < faceCount; ++f) {
        const Judge::Tally t = m_judge.tally(Face(f));
        std::printf("  %-16s %9lld values, %lld wrong   goal 0: %s\n", faceName(Face(f)),
                    static_cast<long long>(t.values), static_cast<long long>(t.wrong),
                    verdict(t.values > 0 && t.wrong == 0));
    }
    for (const QString &e : m_judge.examples())
        std::printf("    %s\n", qPrintable(e));
}

void DaemonSoak::reportLoad() const
{
    std::printf("load:\n");
    std::printf("  scrapes of /metrics %lld, failed %lld\n",
                static_cast<long long>(m_scraper->scrapes()), static_cast<long long>(m_scraper->failed()));
    std::printf("  status page and /readings.json fetches %lld, failed %lld\n",
                static_cast<long long>(m_statusPage->fetches()),
                static_cast<long long>(m_statusPage->failed()));
    std::printf("  MQTT states received %lld\n", static_cast<long long>(m_mqtt->states()));
    const GatewayReader::Counts &g = m_gatewayCounts;
    QStringList exceptions;
    for (size_t code = 0; code < g.exceptions.size(); ++code) {
        if (g.exceptions[code] > 0)
            exceptions << QStringLiteral("%1: %2")
                              .arg(code, 2, 16, QLatin1Char('0'))
                              .toUpper()
                              .arg(g.exceptions[code].load());
    }
    std::printf("  gateway (4 clients): %lld requests, %lld replies (exceptions: %s), %lld cut off\n",
                static_cast<long long>(g.requests.load()), static_cast<long long>(g.replies.load()),
                exceptions.isEmpty() ? "none" : qPrintable(exceptions.join(QStringLiteral(", "))),
                static_cast<long long>(g.cut.load()));
    std::printf("  frames that are not Modbus TCP: %lld sent, %lld closed by serve   goal all: %s\n",
                static_cast<long long>(g.malformedSent.load()),
                static_cast<long long>(g.malformedClosed.load()),
                verdict(g.malformedSent > 0 && g.malformedClosed == g.malformedSent));
    for (int kind = 0; kind < faultKinds; ++kind) {
        const QString summary = m_faults[size_t(kind)]->summary();
        if (!summary.isEmpty())
            std::printf("  %s: %s\n", kindName(FaultKind(kind)), qPrintable(summary));
    }
}

void DaemonSoak::reportRecovery() const
{
    std::printf("recovery (every meter's values, from a pass begun after the fault's end, on "
                "/metrics with vt480_up 1, in the MQTT states and through the gateway):\n");
    for (int kind = 0; kind < faultKinds; ++kind) {
        int n = 0;
        double worst = 0;
        bool all = true;
        for (const FaultRun &f : m_runs) {
            if (int(f.plan.kind) != kind || f.ended == 0)
                continue;
            ++n;
            all = all && f.recoveredAt;
            worst = std::max(worst, f.recoveredAt ? f.recoveryS() : double(recoveryLimitMs) / 1000);
        }
        if (n == 0) {
            std::printf("  %-26s none in this run\n", kindName(FaultKind(kind)));
            continue;
        }
        std::printf("  %-26s %d, worst %s%.2f s   goal <= %.0f s: %s\n", kindName(FaultKind(kind)),
                    n, all ? "" : "NOT RECOVERED, > ", worst, double(recoveryGoalMs) / 1000,
                    verdict(all && worst * 1000 <= double(recoveryGoalMs)));
    }
}

void DaemonSoak::printLinesOf(const FaultRun &f) const
{
    int n = 0;
    for (const ServeProcess::Line &l : m_serve.lines()) {
        if (l.at < f.began || l.at >= f.windowEnd())
            continue;
        if (++n <= printedLines)
            std::printf("      %s\n", l.text.constData());
    }
    if (n > printedLines)
        std::printf("      (%d more)\n", n - printedLines);
}

void DaemonSoak::reportLines() const
{
    std::printf("serve's stderr per fault (from its start to %lld s after its end; the noise "
                "explains the lines of meters falling silent and answering again, as the pass "
                "counters on /metrics show them, where the meter's corrupted replies account for "
                "them):\n",
                static_cast<long long>(lineWindowAfterMs / 1000));
    for (int kind = 0; kind < faultKinds; ++kind) {
        const FaultRun *worst = nullptr;
        int total = 0;
        int most = 0;
        for (const FaultRun &f : m_runs) {
            if (int(f.plan.kind) != kind || !f.linesCounted)
                continue;
            total += f.lines;
            most = std::max(most, f.lines);
            if (!worst || f.beyondNoise() > worst->beyondNoise())
                worst = &f;
        }
        if (!worst)
            continue;
        std::printf("  %-26s lines max %d, total %d; beyond the noise, max %d   goal <= %d: %s\n",
                    kindName(FaultKind(kind)), most, total, worst->beyondNoise(), linesGoal,
                    verdict(worst->beyondNoise() <= linesGoal));
        std::printf("    the lines of the one with the most beyond the noise (%s):\n",
                    qPrintable(clockText(worst->began)));
        printLinesOf(*worst);
    }
    int quiet = 0;
    for (const ServeProcess::Line &l : m_serve.lines())
        quiet += l.at >= m_soakStart && l.at < m_soakEnd && !inFault(l.at) ? 1 : 0;
    std::printf("  outside the faults: %d lines over the run (no goal; a meter that falls silent "
                "on a corrupted reply and answers again writes two)\n",
                quiet);
}

int DaemonSoak::run()
{
    const int soakS = int(m_minutes * 60);
    m_plan = makePlan(m_seed, soakS, int(recoveryGoalMs / 1000), 20);
    std::printf("bench_daemon: vt480 serve for %.1f min, seed %u (bench_daemon %g %u repeats "
                "this plan)\n",
                m_minutes, m_seed, m_minutes, m_seed);
    std::printf("  4 meters (ids 1, 2, 7, 9) on one line, %.1f %% byte noise, readings changed "
                "every %lld s; load: %d scrapes/s over TLS with a password, the status page "
                "every 2 s, 4 gateway clients, an MQTT subscriber\n",
                noiseShare * 100, static_cast<long long>(generationMs / 1000), Scraper::perSecond);
    std::printf("plan, %zu faults:", m_plan.size());
    for (const PlannedFault &p : m_plan)
        std::printf(" [%s]", qPrintable(describe(p)));
    std::printf("\n");
    if (!prepare() || !startServe())
        return 2;
    startLoad();
    if (!warmUp()) {
        stopLoad();
        return 2;
    }
    soak();
    stopLoad();
    const bool stopped = !m_serveEndedEarly && m_serve.stop(ChildProcess::endTimeoutMs);
    m_serve.readErrors(0);

    std::printf("\n");
    reportValues();
    reportLoad();
    reportRecovery();
    reportLines();
    m_resources.report(m_soakStart + (m_soakEnd - m_soakStart) / 2);
    std::printf("vt480 serve ran to the end and SIGTERM ended it   goal: %s\n", verdict(stopped));
    if (missedGoals() > 0) {
        std::printf("%d goal(s) MISSED\n", missedGoals());
        return 1;
    }
    return 0;
}

} // namespace
} // namespace soak

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Each line as it comes, also into a file: a run takes an hour.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    bool ok = true;
    const double minutes = args.size() > 1 ? args.at(1).toDouble(&ok) : 60.0;
    quint32 seed = QRandomGenerator::global()->bounded(1u, 1000000u);
    if (ok && args.size() > 2)
        seed = args.at(2).toUInt(&ok);
    if (!ok || minutes <= 0) {
        std::fprintf(stderr, "usage: bench_daemon [MINUTES] [SEED]\n");
        return 2;
    }
    if (const QString missing = MqttBroker::missingProgram(); !missing.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(missing));
        return 2;
    }
    soak::DaemonSoak bench(minutes, seed);
    return bench.run();
}
