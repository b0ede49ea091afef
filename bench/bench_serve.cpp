// SPDX-License-Identifier: MIT
// vt480 serve under load: three meters polled at 9600 baud (paced), no pause between passes.
//   1. the poll period with no scraping;
//   2. 20 scrapes a second: failed scrapes, scrape latency (median, p99, max) from the time each
//      scrape was due, the poll period against that of step 1 (goal: within 2 %), and the
//      exporter's memory over the run;
//   3. the same while 600 connections hold half a request each, and then while 300 connections
//      send a huge body a byte every 0.5 s: every scrape answered, p99 from the due time
//      50 ms at most, polling goes on;
//   4. SIGTERM: how long serve takes to end (goal: 0.5 s), and that it ends by the signal;
//   5. a second serve with every face on (HTTPS with a password, the gateway, MQTT to a
//      mosquitto): its thread count (goal: 16 at most).
// The poll period is that of good passes only. Exit status 1 when a goal is missed, 2 when the
// bench cannot run.
// usage: bench_serve [SECONDS of each step, default 60, at least 5]
#include "benchstats.h"
#include "exporter.h"
#include "httpsclient.h"
#include "meter.h"
#include "mqttbroker.h"
#include "pollmark.h"
#include "procstats.h"
#include "serveprocess.h"
#include "simmeter.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int scrapeTimeoutS = 10; // Prometheus's default scrape time-out

int g_port = 0;

// One scrape of /metrics; the body, or nothing when it failed.
std::string scrape()
{
    std::string reply = loopbackGet(g_port, "/metrics", scrapeTimeoutS);
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find("vt480_up{") == std::string::npos)
        return {};
    return reply;
}

PollMark pollMark()
{
    return pollMarkOf(scrape());
}

struct LoadResult
{
    int scrapes = 0;
    int failed = 0;
    std::vector<double> latencyMs;
    std::vector<long> rssKb; // every 5 s
    double periodS = 0;
    double failedPasses = -1;
};

// 20 scrapes a second on a fixed schedule for `seconds`. Latency runs from the time a scrape
// was due: a scrape held up by a slow one before it counts its wait, as a scraper's would.
LoadResult scrapeLoad(int seconds, qint64 pid)
{
    LoadResult r;
    const PollMark before = pollMark();
    const auto start = Clock::now();
    const auto interval = std::chrono::milliseconds(50);
    for (int i = 0; i < seconds * 20; ++i) {
        const auto due = start + i * interval;
        std::this_thread::sleep_until(due);
        const bool ok = !scrape().empty();
        r.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        ++r.scrapes;
        r.failed += ok ? 0 : 1;
        if (i % 100 == 0)
            r.rssKb.push_back(procstats::residentKb(pid));
    }
    r.rssKb.push_back(procstats::residentKb(pid));
    const PollMark after = pollMark();
    r.periodS = periodBetween(before, after);
    r.failedPasses = failedBetween(before, after);
    return r;
}

// Failed passes over the unfaulted meters: any is the exporter's doing.
void printFailedPasses(double failed)
{
    std::printf("  failed passes over meter 1: %.0f   goal 0: %s\n", failed, verdict(failed == 0));
}

// p99Goal 0: none.
void printLoad(const char *title, const LoadResult &r, double basePeriod, double p99GoalMs = 0)
{
    std::printf("%s\n", title);
    std::printf("  scrapes %d, failed %d   goal 0: %s\n", r.scrapes, r.failed,
                verdict(r.failed == 0));
    const double p99 = percentile(r.latencyMs, 0.99);
    std::printf("  scrape latency from the due time: median %.2f ms, p99 %.2f ms, max %.2f ms",
                stats(r.latencyMs).median, p99, stats(r.latencyMs).max);
    if (p99GoalMs > 0)
        std::printf("   goal p99 <= %.0f ms: %s\n", p99GoalMs, verdict(p99 <= p99GoalMs));
    else
        std::printf(" (no goal)\n");
    const double change = basePeriod > 0 && r.periodS > 0 ? (r.periodS / basePeriod - 1) * 100 : 0;
    std::printf("  poll period of good passes %.4f s, %+.2f %% against no scraping   goal within "
                "+-2 %%: %s\n",
                r.periodS, change, verdict(basePeriod > 0 && r.periodS > 0 && std::abs(change) <= 2));
    printFailedPasses(r.failedPasses);
    std::printf("  exporter RSS kB every 5 s (no goal):");
    for (long kb : r.rssKb)
        std::printf(" %ld", kb);
    std::printf("\n");
}

// `count` connections that each send `opening` and then, when `trickle` is not empty, one
// byte of it every 0.5 s; each one that the server closes is opened again (at once for a
// stalled one, at the next byte's time for a trickling one), so that `count` are there all
// the time.
class Crowd
{
public:
    Crowd(int count, std::string opening, std::string trickle)
        : m_count(count), m_opening(std::move(opening)), m_trickle(std::move(trickle)),
          m_thread([this] { run(); })
    {
    }
    ~Crowd()
    {
        m_running = false;
        m_thread.join();
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    // Waits up to 10 s for all to be open; how many are.
    int waitHeld() const
    {
        const auto by = Clock::now() + std::chrono::seconds(10);
        while (m_held < m_count && Clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_held;
    }
    int reopened() const { return m_reopened; }

private:
    int openOne() const
    {
        const int fd = connectLoopback(g_port, 0, scrapeTimeoutS);
        if (fd >= 0 && send(fd, m_opening.data(), m_opening.size(), MSG_NOSIGNAL) <= 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void run()
    {
        std::vector<pollfd> fds;
        while (int(fds.size()) < m_count)
            fds.push_back({openOne(), POLLIN, 0});
        auto nextByte = Clock::now() + std::chrono::milliseconds(500);
        while (m_running) {
            m_held = int(std::count_if(fds.begin(), fds.end(), [](const pollfd &p) { return p.fd >= 0; }));
            poll(fds.data(), fds.size(), 100);
            const bool tick = !m_trickle.empty() && Clock::now() >= nextByte;
            for (pollfd &p : fds) {
                char c[512];
                const bool closed = p.fd >= 0 && p.revents != 0 && recv(p.fd, c, sizeof c, MSG_DONTWAIT) <= 0;
                if (closed) {
                    close(p.fd);
                    p.fd = -1;
                }
                if (p.fd < 0 && (m_trickle.empty() || tick)) {
                    p.fd = openOne();
                    ++m_reopened;
                } else if (p.fd >= 0 && tick) {
                    send(p.fd, m_trickle.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                p.revents = 0;
            }
            if (tick)
                nextByte += std::chrono::milliseconds(500);
        }
        for (const pollfd &p : fds) {
            if (p.fd >= 0)
                close(p.fd);
        }
    }

    const int m_count;
    const std::string m_opening;
    const std::string m_trickle;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_held{0};
    std::atomic<int> m_reopened{0};
    std::thread m_thread;
};

// Serve with every face on, and its thread count once each face has been used; false when it
// cannot run (a reason printed).
bool printThreadsWithEveryFace(const QString &line)
{
    QTemporaryDir dir;
    const QDir d(dir.path());
    const TestCa ca(dir.path());
    const QByteArray hash = bcryptHash("scrape-pw", 10);
    if (!dir.isValid() || hash.isEmpty() || !ca.makeCa(QStringLiteral("ca")) ||
        !ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"))) {
        std::fprintf(stderr, "cannot make the certificates\n");
        return false;
    }
    QFile config(d.filePath(QStringLiteral("web.yml")));
    const QByteArray text = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                            "basic_auth_users:\n  prometheus: '" + hash + "'\n";
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
        return false;
    config.close();
    MqttBroker broker;
    if (!MqttBroker::missingProgram().isEmpty() || !d.mkdir(QStringLiteral("mqtt")) ||
        !broker.prepare(d.filePath(QStringLiteral("mqtt"))) || !broker.start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return false;
    }
    ServeProcess serve;
    const ServingAddress address = serve.launchServing(
        QStringLiteral(VT480_PATH),
        {"serve", "--port", line, "--id", "1,2,7", "--listen", "127.0.0.1:0", "--web-config",
         config.fileName(), "--modbus-listen", "127.0.0.1:0", "--mqtt",
         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--mqtt-user", MqttBroker::user,
         "--mqtt-password-file", broker.passwordFile()},
        30000);
    const HttpsClient https(ca.pem(QStringLiteral("ca")), "prometheus", "scrape-pw");
    if (!address.isValid() || !https.isValid()) {
        std::fprintf(stderr, "vt480 serve with every face did not start: %s\n",
                     serve.errors().constData());
        return false;
    }
    // A few scrapes over TLS with the password, some at once, so that every pool has started.
    std::vector<std::thread> scrapers;
    std::atomic<int> answered{0};
    scrapers.reserve(8);
    for (int i = 0; i < 8; ++i)
        scrapers.emplace_back([&] { answered += https.get(address.port, "/metrics").status == 200; });
    for (std::thread &t : scrapers)
        t.join();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // MQTT connected, the line polled
    const int threads = procstats::threadCount(serve.processId());
    std::printf("every face on (HTTPS with a password, gateway, MQTT): %d of 8 scrapes answered, "
                "%d threads   goal <= 16: %s\n",
                answered.load(), threads, verdict(threads > 0 && threads <= 16));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2, 7}, 9600, true));
    if (!sim)
        return 2;

    ServeProcess exporter;
    const ServingAddress address =
        exporter.launchServing(QStringLiteral(VT480_PATH),
                               {"serve", "--port", sim->devicePath(), "--id", "1,2,7", "--interval",
                                "0", "--listen", "127.0.0.1:0"},
                               30000);
    if (!address.isValid()) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", exporter.errors().constData());
        return 2;
    }
    g_port = address.port;
    const qint64 pid = exporter.processId();
    const auto warmBy = Clock::now() + std::chrono::seconds(30);
    while (pollMark().goodPasses < 2) {
        if (Clock::now() > warmBy) {
            std::fprintf(stderr, "vt480 serve made no two good passes in 30 s\n");
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::printf("vt480 serve, 3 meters at 9600 baud (paced), --interval 0, %d s a step\n", seconds);
    const PollMark a = pollMark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds)); // the step's measuring time
    const PollMark b = pollMark();
    const double basePeriod = periodBetween(a, b);
    std::printf("no scraping: poll period of good passes %.4f s (%.0f passes), exporter RSS %ld "
                "kB\n",
                basePeriod, b.goodPasses - a.goodPasses, procstats::residentKb(pid));
    printFailedPasses(failedBetween(a, b));

    printLoad("20 scrapes/s:", scrapeLoad(seconds, pid), basePeriod);

    // Connections that send half a request and wait, or a huge body a byte at a time.
    {
        const Crowd stalled(600, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", {});
        std::printf("%d connections hold half a request\n", stalled.waitHeld());
        printLoad("20 scrapes/s while 600 connections hold half a request:", scrapeLoad(seconds, pid),
                  basePeriod, 50);
        std::printf("  stalled connections the server closed and the bench opened again: %d\n",
                    stalled.reopened());
    }
    {
        const Crowd slow(300, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n",
                         "x");
        std::printf("%d connections send a body of 100 MB, a byte every 0.5 s\n", slow.waitHeld());
        printLoad("20 scrapes/s while 300 connections send slow bodies:", scrapeLoad(seconds, pid),
                  basePeriod, 50);
        std::printf("  slow bodies the server refused and the bench sent again: %d\n",
                    slow.reopened());
    }

    // A service restart waits for this: every face stops, and the process ends by the signal.
    const auto termAt = Clock::now();
    kill(pid_t(pid), SIGTERM);
    const bool ended = exporter.waitForFinished(30000);
    const double stopS = std::chrono::duration<double>(Clock::now() - termAt).count();
    std::printf("SIGTERM: ended in %.3f s   goal <= 0.5 s: %s\n", stopS,
                verdict(ended && stopS <= 0.5));
    std::printf("SIGTERM: ended by the signal   goal: %s\n",
                verdict(ended && exporter.exitStatus() == QProcess::CrashExit &&
                        exporter.exitCode() == SIGTERM));
    if (!printThreadsWithEveryFace(sim->devicePath()))
        return 2;
    if (missedGoals() > 0) {
        std::printf("%d goal(s) MISSED\n", missedGoals());
        return 1;
    }
    return 0;
}
