// SPDX-License-Identifier: MIT
// vt480 serve's memory under steady web traffic, for long enough that the history rings fill:
// two meters polled at 9600 baud (paced) at the default interval; the status page (its
// /readings.json and /history.json) and /metrics each fetched 10 times a second, and one
// Modbus TCP client that reads a meter every second.
//   - resident memory before the traffic, after its first minute, and every minute after;
//   - goals: resident memory at the end <= 16 MB, and growth over the last half <= 256 kB;
//   - where the resident memory lies (program and libraries, malloc's main heap and its other
//     arenas, thread stacks, other anonymous mappings) before the traffic, after a minute and at
//     the end, so that growth can be told apart.
// Exit status 1 when a goal is missed, 2 when the bench cannot run.
// usage: bench_servemem [MINUTES, default 30, at least 2] [VT480 program, default this build's]
#include "benchstats.h"
#include "exporter.h"
#include "meter.h"
#include "modbustcpclient.h"
#include "procstats.h"
#include "registermap.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long goalRssKb = 16384; // 16 MB
constexpr long goalFlatKb = 256;

// One GET over a new connection: the whole answer, or nothing when it was no 200.
std::string fetch(int port, const char *path)
{
    std::string reply = loopbackGet(port, path, 10);
    return reply.rfind("HTTP/1.1 200", 0) == 0 ? reply : std::string();
}

bool get(int port, const char *path)
{
    return !fetch(port, path).empty();
}

// A client that does `step` 10 times a second (or at `perSecond`) on a fixed schedule until
// stopped, counting the failures.
class Load
{
public:
    Load(int perSecond, std::function<bool()> step)
        : m_thread([this, perSecond, step = std::move(step)] {
              const auto start = Clock::now();
              const auto interval = std::chrono::microseconds(1000000 / perSecond);
              for (long i = 0; m_running; ++i) {
                  std::this_thread::sleep_until(start + i * interval);
                  ++m_done;
                  if (!step())
                      ++m_failed;
              }
          })
    {
    }
    ~Load()
    {
        m_running = false;
        m_thread.join();
    }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    long done() const { return m_done; }
    long failed() const { return m_failed; }

private:
    std::atomic<bool> m_running{true};
    std::atomic<long> m_done{0};
    std::atomic<long> m_failed{0};
    std::thread m_thread;
};

// The resident memory of a process by kind of mapping, in kB, from /proc/PID/smaps.
struct Residence
{
    long total = 0;
    long files = 0;       // the program and its libraries (mostly shared with other processes)
    long mainHeap = 0;    // malloc's main arena, [heap]
    long arenas = 0;      // malloc's other arenas: anonymous, at 64 MB boundaries
    long stacks = 0;      // thread stacks: anonymous behind a guard page, and [stack]
    long anonymous = 0;   // every other anonymous mapping: malloc's large blocks and the like
    int threads = 0;
};

Residence residence(qint64 pid)
{
    Residence r;
    r.threads = procstats::threadCount(pid);
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return r;
    // Each mapping: a header line (range, permissions, offset, device, inode, name), then its
    // fields. Files under /proc report no size: read to the end.
    const QList<QByteArray> lines = f.readAll().split('\n');
    enum class Kind { Files, MainHeap, Arena, Stack, Anonymous } kind = Kind::Anonymous;
    quint64 previousEnd = 0;
    bool previousGuard = false;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        if ((line.at(0) >= '0' && line.at(0) <= '9') || (line.at(0) >= 'a' && line.at(0) <= 'f')) {
            const QList<QByteArray> header = line.simplified().split(' ');
            const QList<QByteArray> range = header.value(0).split('-');
            const quint64 start = range.value(0).toULongLong(nullptr, 16);
            const quint64 end = range.value(1).toULongLong(nullptr, 16);
            const QByteArray perms = header.value(1);
            const QByteArray name = header.value(5);
            constexpr quint64 arenaAlign = quint64(64) << 20;
            if (name.startsWith('/'))
                kind = Kind::Files;
            else if (name == "[heap]")
                kind = Kind::MainHeap;
            else if (name == "[stack]" || (previousGuard && previousEnd == start))
                kind = Kind::Stack;
            else if (start % arenaAlign == 0)
                kind = Kind::Arena;
            else
                kind = Kind::Anonymous;
            previousGuard = perms.startsWith("---") && end - start == 4096;
            previousEnd = end;
            continue;
        }
        if (!line.startsWith("Rss:"))
            continue;
        const long kb = line.mid(4).trimmed().split(' ').value(0).toLong();
        r.total += kb;
        switch (kind) {
        case Kind::Files: r.files += kb; break;
        case Kind::MainHeap: r.mainHeap += kb; break;
        case Kind::Arena: r.arenas += kb; break;
        case Kind::Stack: r.stacks += kb; break;
        case Kind::Anonymous: r.anonymous += kb; break;
        }
    }
    return r;
}

void printResidence(const char *when, const Residence &r)
{
    std::printf("  %-22s RSS %6ld kB: program and libraries %5ld, main heap %5ld, other arenas "
                "%5ld, thread stacks %5ld, other anonymous %5ld; %d threads\n",
                when, r.total, r.files, r.mainHeap, r.arenas, r.stacks, r.anonymous, r.threads);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
    const QString program = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(VT480_PATH);

    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2}, 9600, true));
    if (!sim)
        return 2;
    ServeProcess exporter;
    const ServingAddress address =
        exporter.launchServing(program,
                               {"serve", "--port", sim->devicePath(), "--id", "1,2", "--listen",
                                "127.0.0.1:0", "--modbus-listen", "127.0.0.1:0"},
                               30000);
    const int modbusPort = address.isValid() ? exporter.waitForGateway(30000) : 0;
    if (!address.isValid() || modbusPort == 0) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", exporter.errors().constData());
        return 2;
    }
    const qint64 pid = exporter.processId();
    const int port = address.port;
    // Both meters answered before the traffic starts: the start is serve's own settled state.
    const auto warmBy = Clock::now() + std::chrono::seconds(30);
    for (std::string status = fetch(port, "/readings.json");
         status.empty() || status.find("\"last_success\":null") != std::string::npos;
         status = fetch(port, "/readings.json")) {
        if (Clock::now() > warmBy) {
            std::fprintf(stderr, "vt480 serve answered no status in 30 s\n");
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::printf("vt480 serve, 2 meters at 9600 baud (paced); the status page and /metrics each "
                "10/s, one gateway client 1/s; %d min\n",
                minutes);
    const Residence start = residence(pid);
    std::vector<long> rssKb{start.total}; // at the start, then every minute
    Residence firstMinute;
    {
        Load page(10, [port] { return get(port, "/readings.json") && get(port, "/history.json"); });
        Load metrics(10, [port] { return get(port, "/metrics"); });
        ModbusTcpClient client(modbusPort);
        quint16 transaction = 0;
        Load gateway(1, [&client, &transaction] {
            ++transaction;
            // The voltage of each meter in turn.
            return client
                       .readInputRegisters(transaction, 1 + transaction % 2, regmap::volts.address,
                                           quint16(regmap::volts.words))
                       .words.size() == regmap::volts.words;
        });
        const auto begun = Clock::now();
        for (int m = 1; m <= minutes; ++m) {
            std::this_thread::sleep_until(begun + std::chrono::minutes(m));
            rssKb.push_back(procstats::residentKb(pid));
            if (m == 1)
                firstMinute = residence(pid);
            std::printf("  after %2d min: RSS %ld kB\n", m, rssKb.back());
            std::fflush(stdout);
        }
        const Residence end = residence(pid);
        std::printf("where the memory lies (kB):\n");
        printResidence("before the traffic:", start);
        printResidence("after 1 min:", firstMinute);
        printResidence("at the end:", end);
        std::printf("requests: status page %ld (failed %ld), /metrics %ld (failed %ld), "
                    "gateway %ld (failed %ld)   goal no failure: %s\n",
                    page.done(), page.failed(), metrics.done(), metrics.failed(), gateway.done(),
                    gateway.failed(),
                    verdict(page.failed() == 0 && metrics.failed() == 0 && gateway.failed() == 0));
    }

    const long last = rssKb.back();
    const long firstGrowth = rssKb.at(1) - rssKb.at(0);
    const auto half = size_t(minutes / 2);
    const auto [low, high] = std::minmax_element(rssKb.begin() + long(half), rssKb.end());
    const long lateGrowth = last - rssKb.at(half);
    std::printf("RSS before the traffic %ld kB; after 1 min %ld kB (%+ld kB, no goal)\n",
                rssKb.at(0), rssKb.at(1), firstGrowth);
    std::printf("RSS after %d min %ld kB   goal <= %ld kB: %s\n", minutes, last, goalRssKb,
                verdict(last <= goalRssKb));
    std::printf("RSS over the last %d min: %+ld kB from its start, range %ld .. %ld kB   goal "
                "within %ld kB: %s\n",
                minutes - int(half), lateGrowth, *low, *high, goalFlatKb,
                verdict(*high - *low <= goalFlatKb));
    if (missedGoals() > 0) {
        std::printf("%d goal(s) MISSED\n", missedGoals());
        return 1;
    }
    return 0;
}
