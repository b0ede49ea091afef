// SPDX-License-Identifier: MIT
// vt480 serve's web server under a crowd of trickling connections, each sending a byte every
// 3 s (never idle long enough for a read's time-out), each opened again at once when closed:
//   for each kind of trickle (request headers, a body, TLS ClientHello bytes) and each crowd
//   (1,500 connections from one host, 127.0.0.2; 1,000 from 64 hosts, 127.0.0.10 to .73),
//   10 scrapes a second from another host, 127.0.0.1: failed scrapes (goal 0) and p99 latency
//   from the due time (goal 50 ms); the crowd's connections open at the end, and serve's
//   open descriptors (no goal).
//   While the crowd of 64 hosts trickles headers, the dongle is pulled and plugged in again:
//   the time from plugging in to the line served again (goal 2.5 s: the line tries again every 2 s).
// Exit status 1 when a goal is missed, 2 when the bench cannot run.
// usage: bench_webflood [SECONDS of each step, default 20, at least 5]
#include "benchstats.h"
#include "exporter.h"
#include "httpsclient.h"
#include "meter.h"
#include "procstats.h"
#include "serveprocess.h"
#include "simmeter.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int scrapeTimeoutS = 10; // Prometheus's default scrape time-out
constexpr int scrapesPerSecond = 10;
constexpr double p99GoalMs = 50;
// The line tries to open its port again every 2 s: served within 2 s of the first try after
// it is plugged in.
constexpr double reopenGoalS = 2.5;
const auto trickleEvery = std::chrono::seconds(3);

// A non-blocking connection to 127.0.0.1:port from `from`; -1 when none could be started.
int connectFrom(int port, const std::string &from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` connections spread over `hosts`, each sending `opening` once connected and then a
// byte of `trickle` every 3 s; each one the server closes is opened again at the next byte's
// time (a flood of new connections is another attack, for a rate limit).
class Crowd
{
public:
    Crowd(int port, int count, std::vector<std::string> hosts, std::string opening, char trickle)
        : m_port(port), m_count(count), m_hosts(std::move(hosts)), m_opening(std::move(opening)),
          m_trickle(trickle), m_thread([this] { run(); })
    {
    }
    ~Crowd()
    {
        m_running = false;
        m_thread.join();
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    int open() const { return m_open; }
    long reopened() const { return m_reopened; }

private:
    struct Slot
    {
        int fd = -1;
        bool started = false; // the opening was sent
    };
    void run();
    void tend(pollfd &p, Slot &slot, std::size_t index, bool tick);

    const int m_port;
    const int m_count;
    const std::vector<std::string> m_hosts;
    const std::string m_opening;
    const char m_trickle;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_open{0};
    std::atomic<long> m_reopened{0};
    std::thread m_thread;
};

void Crowd::tend(pollfd &p, Slot &slot, std::size_t index, bool tick)
{
    char sink[512];
    const bool gone = p.revents & (POLLERR | POLLHUP) ||
                      (p.revents & POLLIN && ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0);
    if (gone) {
        ::close(p.fd);
        p.fd = -1;
    }
    if (p.fd < 0 && tick) {
        p.fd = connectFrom(m_port, m_hosts[index % m_hosts.size()]);
        slot.started = false;
        ++m_reopened;
    } else if (!slot.started && p.revents & POLLOUT) {
        slot.started = ::send(p.fd, m_opening.data(), m_opening.size(), MSG_NOSIGNAL) >= 0;
    } else if (slot.started && tick) {
        // A byte the server did not take is no matter: the next tick sends another.
        [[maybe_unused]] const ssize_t sent = ::send(p.fd, &m_trickle, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    slot.fd = p.fd;
    p.events = slot.started ? POLLIN : POLLOUT;
    p.revents = 0;
}

void Crowd::run()
{
    std::vector<pollfd> fds(std::size_t(m_count), pollfd{-1, 0, 0});
    std::vector<Slot> places(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i)
        tend(fds[i], places[i], i, true); // all opened at once
    auto nextTick = Clock::now() + trickleEvery;
    while (m_running) {
        ::poll(fds.data(), fds.size(), 100);
        const bool tick = Clock::now() >= nextTick;
        int open = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            tend(fds[i], places[i], i, tick);
            open += fds[i].fd >= 0 && places[i].started;
        }
        m_open = open;
        if (tick)
            nextTick += trickleEvery;
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
}

// One scrape from 127.0.0.1, over TLS when `https` is given; whether it was answered 200.
bool scrape(int port, const HttpsClient *https)
{
    if (https)
        return https->get(port, "/metrics", scrapeTimeoutS).status == 200;
    const std::string reply = loopbackGet(port, "/metrics", scrapeTimeoutS);
    return reply.rfind("HTTP/1.1 200", 0) == 0;
}

struct Load
{
    int scrapes = 0;
    int failed = 0;
    std::vector<double> latencyMs;
};

Load scrapeLoad(int port, const HttpsClient *https, int seconds)
{
    Load r;
    const auto start = Clock::now();
    const auto step = std::chrono::microseconds(1000000 / scrapesPerSecond);
    for (int i = 0; i < seconds * scrapesPerSecond; ++i) {
        const auto due = start + i * step;
        std::this_thread::sleep_until(due);
        r.failed += scrape(port, https) ? 0 : 1;
        ++r.scrapes;
        r.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    return r;
}

std::vector<std::string> hostsFrom(int first, int count)
{
    std::vector<std::string> hosts;
    hosts.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        hosts.push_back("127.0.0." + std::to_string(first + i));
    return hosts;
}

// The line as the exporter serves it: the port's state in /metrics, -1 when not shown.
int portUp(int port, const QByteArray &link)
{
    const std::string body = loopbackGet(port, "/metrics", scrapeTimeoutS);
    const std::string up = "vt480_port_up{port=\"" + link.toStdString() + "\"} ";
    const std::size_t at = body.find(up);
    return at == std::string::npos ? -1 : body[at + up.size()] - '0';
}

// Pulls the dongle behind `link` and plugs in `spare`, started before the crowd (the simulator
// waits on its line with select(), which takes no descriptor from 1024 on); seconds from
// plugging in to the line served again, -1 when it was not within 30 s.
double pullDongle(SimMeter &sim, const SimMeter &spare, const QString &link, int port)
{
    const QByteArray name = QFile::encodeName(link);
    QFile::remove(link);
    sim.closeLine();
    const auto by = Clock::now() + std::chrono::seconds(30);
    while (portUp(port, name) != 0 && Clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!QFile::link(spare.devicePath(), link))
        return -1;
    const auto plugged = Clock::now();
    while (portUp(port, name) != 1 && Clock::now() < plugged + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return portUp(port, name) == 1 ? std::chrono::duration<double>(Clock::now() - plugged).count() : -1;
}

struct Kind
{
    const char *name;
    std::string opening;
    char trickle;
    bool tls;
};

struct Exporter
{
    int port = 0;
    qint64 pid = 0;
};

// One step: the crowd, the scrapes beside it, and (`pull`) the dongle pulled meanwhile.
void floodStep(const Kind &kind, const Exporter &exporter, const HttpsClient *https, int count,
               const std::vector<std::string> &hosts, int seconds,
               const std::function<double()> &pull)
{
    const Crowd crowd(exporter.port, count, hosts, kind.opening, kind.trickle);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the crowd at the door
    double reopenS = 0;
    std::thread puller;
    if (pull)
        puller = std::thread([&] { reopenS = pull(); });
    const Load r = scrapeLoad(exporter.port, kind.tls ? https : nullptr, seconds);
    if (puller.joinable())
        puller.join();
    const double p99 = percentile(r.latencyMs, 0.99);
    std::printf("%s, %d connections from %zu host(s): %d open, %ld connections made; serve "
                "holds %d descriptors\n",
                kind.name, count, hosts.size(), crowd.open(), crowd.reopened(),
                procstats::openFdsOf(exporter.pid));
    std::printf("  scrapes from another host %d, failed %d   goal 0: %s\n", r.scrapes, r.failed,
                verdict(r.failed == 0));
    std::printf("  latency from the due time: median %.2f ms, p99 %.2f ms, max %.2f ms   goal "
                "p99 <= %.0f ms: %s\n",
                stats(r.latencyMs).median, p99, stats(r.latencyMs).max, p99GoalMs,
                verdict(r.failed == 0 && p99 <= p99GoalMs));
    if (pull)
        std::printf("  the dongle pulled and plugged in again: served again after %.2f s   goal "
                    "<= %.1f s: %s\n",
                    reopenS, reopenGoalS, verdict(reopenS >= 0 && reopenS <= reopenGoalS));
}

bool startExporter(ServeProcess &process, const QStringList &args, Exporter &exporter)
{
    const ServingAddress address = process.launchServing(
        QStringLiteral(VT480_PATH), QStringList{"serve", "--listen", "127.0.0.1:0"} + args, 30000);
    if (!address.isValid()) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", process.errors().constData());
        return false;
    }
    exporter = {address.port, process.processId()};
    return true;
}

// The crowd's descriptors: every one this process may have.
void raiseOwnLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        // Too few, the crowd is smaller: its figure says so.
        [[maybe_unused]] const int raised = setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    raiseOwnLimit();
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    QTemporaryDir dir;
    const TestCa ca(dir.path());
    if (!dir.isValid() || !ca.makeCa(QStringLiteral("ca")) ||
        !ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1")))
        return 2;
    QFile config(QDir(dir.path()).filePath(QStringLiteral("web.yml")));
    const QByteArray text = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
        return 2;
    config.close();
    const HttpsClient https(ca.pem(QStringLiteral("ca")), "", "");

    // The plain exporter's line under a stable name, so that a dongle can be pulled.
    const QString link = QDir(dir.path()).filePath(QStringLiteral("ttyDongle"));
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}));
    const std::unique_ptr<SimMeter> spare = startMeter(quietMeter({1}));
    const std::unique_ptr<SimMeter> tlsSim = startMeter(quietMeter({1}));
    if (!sim || !spare || !tlsSim || !QFile::link(sim->devicePath(), link))
        return 2;
    ServeProcess plainProcess, tlsProcess;
    Exporter plain, tls;
    if (!startExporter(plainProcess, {"--port", link, "--interval", "0.2"}, plain) ||
        !startExporter(tlsProcess, {"--port", tlsSim->devicePath(), "--web-config", config.fileName()}, tls))
        return 2;
    std::printf("bench_webflood: %d scrapes a second for %d s a step, a trickled byte every 3 s\n",
                scrapesPerSecond, seconds);
    const Kind kinds[] = {
        {"request headers", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 'a', false},
        {"a body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", 'x', false},
        {"TLS ClientHello bytes", std::string("\x16\x03\x01\x40\x00", 5), '\0', true},
    };
    for (const Kind &kind : kinds) {
        const Exporter &target = kind.tls ? tls : plain;
        floodStep(kind, target, &https, 1500, hostsFrom(2, 1), seconds, {});
        const bool pull = &kind == &kinds[0];
        floodStep(kind, target, &https, 1000, hostsFrom(10, 64), seconds,
                  pull ? std::function<double()>([&] { return pullDongle(*sim, *spare, link, plain.port); })
                       : std::function<double()>());
    }
    if (missedGoals() > 0) {
        std::printf("%d goal(s) MISSED\n", missedGoals());
        return 1;
    }
    return 0;
}
