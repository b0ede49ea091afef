// SPDX-License-Identifier: MIT
// vt480 serve's Modbus TCP gateway:
//   1. overhead: the median time of one read (the serial number) through the gateway against
//      the same read made directly on the same line, paced as at 9600 baud; goal: at most 2 ms
//      more;
//   2. sharing: the poll period of that line while one client reads through the gateway
//      without a pause, against the period without it; goal: it grows by no more than the
//      client's own time on the line (its reads in a pass times the direct read's time);
//   3. 16 clients x 1,000 requests each to 4 meters (unpaced, so that it ends soon) while the
//      polling goes on: none lost, none answered with another client's transaction id, none
//      with another meter's serial number;
//   4. 16 clients reading an id that nobody answers (247), each in a loop: the poll period of
//      two answering meters (9600 baud, paced) against the period without the clients; goal:
//      at most 2x, with vt480_up still 1;
//   5. seats: 16 idle sockets from 127.0.0.1, then clients from 127.0.0.2, one after another,
//      each reading once: every one answered, the slowest within 100 ms (the idle sockets hold
//      at most the 4 seats of their address);
//   6. 16 clients reading the same polled words (--interval 0): median latency at most 1.5
//      exchanges, and the poll period within 2 % of the period without them;
//   7. 16 clients reading 16 different unpolled runs of words, at --interval 0 and 0.5: the
//      clients' share of the line, and the poll period grows by at most their own time;
//   8. one client reading polled words at the default bound: the line's exchanges per second
//      unchanged (within 2 %);
//   9. 13 clients for MINUTES (default 10) reading polled words, unpolled words and serial
//      numbers of 2 meters at 9600 baud (paced), while the meters' words change more often
//      than the polling passes and 0.1 % of their reply bytes are hit by noise; one client's
//      address is bound to the line (--gateway-max-age-for): 0 wrong and 0 mixed answers.
// Exit status 1 when a goal is missed, 2 when the bench cannot run.
// usage: bench_gateway [SECONDS of each period measured in step 2, default 30, at least 5]
//                      [MINUTES of step 9, default 10, at least 1]
#include "benchstats.h"
#include "exporter.h"
#include "httpget.h"
#include "meter.h"
#include "pollmark.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int startTimeoutMs = 30000;
constexpr quint16 serialAddress = 0xFF00;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A Modbus TCP client that sees the frames themselves: the transaction id and unit id of each
// reply are what step 3 checks.
class Client
{
public:
    // From 127.0.0.`from`: the gateway seats at most 4 clients of one address.
    explicit Client(int port, int from = 1) : m_fd(connectLoopback(port, 0, 0, from))
    {
        const timeval limit{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Client()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool valid() const { return m_fd >= 0; }

    // Reads the serial number of `unitId` under transaction id `tid`: the whole reply frame,
    // empty when none came within 10 s.
    QByteArray readSerial(quint16 tid, int unitId) { return read(tid, unitId, serialAddress, 2); }

    // Reads `count` input registers at `address`, as readSerial() does.
    QByteArray read(quint16 tid, int unitId, quint16 address, int count)
    {
        const quint8 request[12] = {quint8(tid >> 8), quint8(tid & 0xFF), 0, 0, 0, 6, quint8(unitId),
                                    0x04, quint8(address >> 8), quint8(address & 0xFF), 0,
                                    quint8(count)};
        if (send(m_fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request))
            return {};
        QByteArray reply;
        char buf[300];
        while (reply.size() < 6 || reply.size() < 6 + (quint8(reply[4]) << 8 | quint8(reply[5]))) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            reply.append(buf, int(n));
        }
        return reply;
    }

private:
    int m_fd = -1;
};

// A started vt480 serve: its metrics page and its gateway's port.
struct Serve
{
    ServeProcess process;
    QUrl metrics;
    int gateway = 0;

    bool start(const QString &device, const QStringList &args)
    {
        const ServingAddress http =
            process.launchServing(QStringLiteral(VT480_PATH),
                                  QStringList{"serve", "--port", device, "--listen", "127.0.0.1:0",
                                              "--modbus-listen", "127.0.0.1:0"} +
                                      args,
                                  startTimeoutMs);
        metrics = http.metricsUrl();
        gateway = http.isValid() ? process.waitForGateway(startTimeoutMs) : 0;
        if (gateway == 0)
            std::fprintf(stderr, "vt480 serve did not start: %s\n", process.errors().constData());
        return gateway > 0;
    }

    PollMark mark() const { return pollMarkOf(httpGet(metrics).toStdString()); }

    // Waits until meter 1 has had `passes` good passes.
    bool waitForPasses(double passes) const
    {
        const QDeadlineTimer deadline(startTimeoutMs);
        while (mark().goodPasses < passes) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

// Times `reads` reads of the serial number, each made by `read`, in milliseconds; a read that
// fails is counted in `failed` instead.
template<class Read>
std::vector<double> timedReads(int reads, int &failed, Read read)
{
    std::vector<double> ms;
    for (int i = 0; i < reads; ++i) {
        const auto start = Clock::now();
        if (read(quint16(i)))
            ms.push_back(msSince(start));
        else
            ++failed;
    }
    return ms;
}

// Step 1; the direct read's median time, 0 when it could not be measured.
double overhead()
{
    constexpr int reads = 200;
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}, 9600, true));
    if (!sim)
        return 0;
    std::vector<double> direct;
    int failed = 0;
    {
        RtuConnection link(sim->devicePath(), 9600);
        if (!link.open())
            return 0;
        direct = timedReads(reads, failed, [&](quint16) {
            return !link.readInputRegisters(serialAddress, 2, 1).failed();
        });
    }
    // The polling makes one pass, then leaves the line to the gateway for a day.
    Serve serve;
    if (!serve.start(sim->devicePath(), {"--interval", "86400"}) || !serve.waitForPasses(1)) {
        std::fprintf(stderr, "no first pass of vt480 serve\n");
        return 0;
    }
    Client client(serve.gateway);
    const std::vector<double> through = timedReads(reads, failed, [&](quint16 tid) {
        return client.readSerial(tid, 1).size() == 13;
    });
    if (direct.empty() || through.empty()) {
        std::fprintf(stderr, "a read failed: %s\n", direct.empty() ? "direct" : "through the gateway");
        return 0;
    }
    const double more = stats(through).median - stats(direct).median;
    std::printf("1. one read at 9600 baud (paced), median of %d: direct %.2f ms, through the "
                "gateway %.2f ms: %+.3f ms   goal <= +2 ms: %s (%d reads failed)\n",
                reads, stats(direct).median, stats(through).median, more, verdict(more <= 2),
                failed);
    return stats(direct).median;
}

// Step 2, with the direct read's time from step 1.
bool sharing(int seconds, double readMs)
{
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}, 9600, true));
    Serve serve;
    if (!sim || !serve.start(sim->devicePath(), {"--interval", "0"}) || !serve.waitForPasses(2))
        return false;
    const PollMark a = serve.mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds)); // the measuring time
    const PollMark b = serve.mark();

    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::atomic<int> failed{0};
    std::thread client([&] {
        Client c(serve.gateway);
        for (quint16 tid = 0; reading; ++tid)
            ++(c.readSerial(tid, 1).size() == 13 ? reads : failed);
    });
    const PollMark c = serve.mark();
    const int readsBefore = reads;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const PollMark d = serve.mark();
    const int readsDuring = reads - readsBefore;
    reading = false;
    client.join();

    const double base = periodBetween(a, b);
    const double shared = periodBetween(c, d);
    const double passes = d.goodPasses - c.goodPasses;
    const double perPass = passes > 0 ? readsDuring / passes : 0;
    const double allowedMs = perPass * readMs;
    const double grewMs = (shared - base) * 1000;
    std::printf("2. poll period of one meter at 9600 baud (paced), --interval 0: %.1f ms alone, "
                "%.1f ms while a client reads without a pause (%.1f of its reads a pass, %d "
                "failed): %+.1f ms   goal <= its own %.1f ms on the line: %s\n",
                base * 1000, shared * 1000, perPass, failed.load(), grewMs, allowedMs,
                verdict(base > 0 && shared > 0 && failed == 0 && grewMs <= allowedMs));
    return true;
}

// Step 4.
bool silentIdClients(int seconds)
{
    constexpr int clients = 16;
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2}, 9600, true));
    Serve serve;
    if (!sim || !serve.start(sim->devicePath(), {"--id", "1,2", "--interval", "0"}) ||
        !serve.waitForPasses(2))
        return false;
    const PollMark a = serve.mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds)); // the measuring time
    const PollMark b = serve.mark();

    std::atomic<bool> reading{true};
    std::atomic<int> requests{0};
    std::atomic<int> unanswered{0}; // 0B, as they must be
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client c(serve.gateway, 1 + i);
            for (quint16 tid = 0; reading; ++tid) {
                const QByteArray r = c.readSerial(tid, 247);
                ++requests;
                unanswered += r.size() == 9 && quint8(r[8]) == 0x0B;
            }
        });
    }
    const PollMark c = serve.mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const PollMark d = serve.mark();
    const std::string scrape = httpGet(serve.metrics).toStdString();
    reading = false;
    for (auto &t : threads)
        t.join();

    const double base = periodBetween(a, b);
    const double shared = periodBetween(c, d);
    const double up = sample(scrape, "vt480_up", {{"id", "1"}});
    std::printf("4. poll period of two meters at 9600 baud (paced), --interval 0: %.1f ms alone, "
                "%.1f ms while %d clients read id 247 (nobody's) without a pause (%d requests, "
                "%d answered 0B; vt480_up %g): %.2fx   goal <= 2x and up 1: %s\n",
                base * 1000, shared * 1000, clients, requests.load(), unanswered.load(), up,
                base > 0 ? shared / base : 0,
                verdict(base > 0 && shared > 0 && shared <= 2 * base && up == 1 &&
                        unanswered == requests));
    return true;
}

// Step 3.
bool manyClients()
{
    constexpr int clients = 16;
    constexpr int requests = 1000;
    const QVector<int> ids{1, 2, 3, 4};
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter(ids));
    if (!sim)
        return false;
    for (int id : ids)
        sim->setSerialNumber(48000000 + id, id);
    Serve serve;
    if (!serve.start(sim->devicePath(), {"--id", "1-4", "--interval", "0"}))
        return false;

    std::atomic<int> lost{0};
    std::atomic<int> othersTid{0};
    std::atomic<int> wrongTid{0};
    std::atomic<int> mixedUnits{0};
    std::atomic<int> exceptions[16] = {};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client c(serve.gateway, 1 + i);
            const int unitId = ids[i % ids.size()];
            for (int k = 0; k < requests; ++k) {
                // Each client's transaction ids are its own: i * requests + k.
                const auto tid = quint16(i * requests + k);
                const QByteArray r = c.readSerial(tid, unitId);
                if (r.size() != 13 && r.size() != 9) { // neither a reply nor an exception
                    ++lost;
                    continue;
                }
                const int got = quint8(r[0]) << 8 | quint8(r[1]);
                if (got != tid)
                    ++(got / requests != i ? othersTid : wrongTid);
                if (quint8(r[6]) != unitId)
                    ++mixedUnits;
                if (r.size() == 9) {
                    ++exceptions[quint8(r[8]) & 0x0F];
                    continue;
                }
                const auto serial = qint32(quint8(r[9]) << 24 | quint8(r[10]) << 16 |
                                           quint8(r[11]) << 8 | quint8(r[12]));
                if (serial != 48000000 + unitId)
                    ++mixedUnits;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double seconds = msSince(start) / 1000;
    const PollMark polled = serve.mark();
    std::printf("3. %d clients x %d reads of 4 meters (unpaced) while polling: %.1f s, %.0f "
                "reads/s, %.0f good passes of meter 1 so far\n",
                clients, requests, seconds, clients * requests / seconds, polled.goodPasses);
    std::printf("   lost (no answer) %d   goal 0: %s\n", lost.load(), verdict(lost == 0));
    for (int code = 1; code < 16; ++code) {
        if (exceptions[code] > 0)
            std::printf("   answered with exception %02X (no goal; 0B: the simulated meter did not "
                        "answer in time) %d\n",
                        code, exceptions[code].load());
    }
    std::printf("   answered with another client's transaction id %d   goal 0: %s\n",
                othersTid.load(), verdict(othersTid == 0));
    std::printf("   answered with another transaction id of the same client %d   goal 0: %s\n",
                wrongTid.load(), verdict(wrongTid == 0));
    std::printf("   another meter's unit id or serial number %d   goal 0: %s\n",
                mixedUnits.load(), verdict(mixedUnits == 0));
    return true;
}

// The line's exchanges per second over `seconds`, as the simulated meter counts them.
double exchangesPerSecond(const SimMeter &sim, int seconds)
{
    const int before = sim.requestCount();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (sim.requestCount() - before) / (msSince(start) / 1000);
}

// `clients` clients each reading its request of `requests` without a pause for `seconds`:
// each read's latency in ms, and the reads answered.
struct Load
{
    std::vector<double> latencyMs;
    int answered = 0;
    int failed = 0;
};
Load readTogether(int port, int seconds, const std::vector<std::pair<quint16, int>> &requests)
{
    std::mutex mutex;
    Load load;
    std::atomic<bool> reading{true};
    std::vector<std::thread> threads;
    for (const auto &[address, count] : requests) {
        const int from = 2 + int(threads.size());
        threads.emplace_back([&, address = address, count = count, from] {
            Client c(port, from);
            std::vector<double> mine;
            int failed = 0;
            for (quint16 tid = 0; reading; ++tid) {
                const auto start = Clock::now();
                const QByteArray r = c.read(tid, 1, address, count);
                if (r.size() == 9 + 2 * count && (quint8(r[0]) << 8 | quint8(r[1])) == tid)
                    mine.push_back(msSince(start));
                else
                    ++failed;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            load.latencyMs.insert(load.latencyMs.end(), mine.begin(), mine.end());
            load.answered += int(mine.size());
            load.failed += failed;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    reading = false;
    for (auto &t : threads)
        t.join();
    return load;
}

// Step 6: 16 clients reading the same polled words (the voltage, read in every pass; the
// serial number is read once in 10 minutes) at --interval 0.
bool sameWords(int seconds, double readMs)
{
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}, 9600, true));
    Serve serve;
    if (!sim || !serve.start(sim->devicePath(), {"--interval", "0"}) || !serve.waitForPasses(2))
        return false;
    const PollMark a = serve.mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const PollMark b = serve.mark();
    const PollMark c = serve.mark();
    const Load load = readTogether(serve.gateway, seconds,
                                   std::vector<std::pair<quint16, int>>(16, {regmap::volts.address, 2}));
    const PollMark d = serve.mark();
    const double base = periodBetween(a, b);
    const double shared = periodBetween(c, d);
    const double median = load.latencyMs.empty() ? 0 : stats(load.latencyMs).median;
    std::printf("6. 16 clients reading the same polled words at --interval 0: median latency "
                "%.2f ms (%d reads, %d failed)   goal <= 1.5 exchanges (%.1f ms): %s\n",
                median, load.answered, load.failed, 1.5 * readMs,
                verdict(load.answered > 0 && load.failed == 0 && median <= 1.5 * readMs));
    const double grew = base > 0 ? (shared - base) / base : 1;
    std::printf("   poll period %.1f ms alone, %.1f ms with them: %+.2f %%   goal within 2 %%: "
                "%s\n",
                base * 1000, shared * 1000, grew * 100, verdict(shared > 0 && std::abs(grew) <= 0.02));
    return true;
}

// Step 7: 16 clients reading 16 different unpolled runs of words, at --interval 0 and 0.5.
bool otherWords(int seconds, double readMs)
{
    std::vector<std::pair<quint16, int>> runs;
    for (int count = 1; count <= 10; ++count)
        runs.emplace_back(regmap::screenTable.address, count);
    for (int count = 1; count <= 6; ++count)
        runs.emplace_back(quint16(regmap::screenTable.address + 1), count);
    for (const char *interval : {"0", "0.5"}) {
        const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}, 9600, true));
        Serve serve;
        if (!sim || !serve.start(sim->devicePath(), {"--interval", interval}) ||
            !serve.waitForPasses(2))
            return false;
        const PollMark a = serve.mark();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const PollMark b = serve.mark();
        const PollMark c = serve.mark();
        const auto start = Clock::now();
        const Load load = readTogether(serve.gateway, seconds, runs);
        const double elapsedMs = msSince(start);
        const PollMark d = serve.mark();
        const double base = periodBetween(a, b);
        const double shared = periodBetween(c, d);
        const double passes = d.goodPasses - c.goodPasses;
        // A client's exchange takes a read's time, and the wire time of the words its reply
        // carries beyond the serial number's 2 (10 bits a byte at 9600 baud).
        double wordsMs = 0;
        for (const auto &[address, count] : runs)
            wordsMs += 2.0 * (count - 2) * 10 * 1000 / 9600;
        const double clientsMs = load.answered * (readMs + wordsMs / double(runs.size()));
        const double allowedMs = passes > 0 ? clientsMs / passes : 0;
        std::printf("7. 16 clients reading 16 unpolled runs at --interval %s: clients' share of "
                    "the line %.0f %% (%d reads, %d failed); poll period %.1f ms alone, %.1f ms "
                    "with them: %+.1f ms   goal <= their own %.1f ms a pass: %s\n",
                    interval, 100 * clientsMs / elapsedMs, load.answered, load.failed,
                    base * 1000, shared * 1000, (shared - base) * 1000, allowedMs,
                    verdict(base > 0 && shared > 0 && load.failed == 0 &&
                            (shared - base) * 1000 <= allowedMs));
    }
    return true;
}

// Step 8: one client reading the polled words at the default bound costs the line nothing.
bool oneClientPolled(int seconds)
{
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}, 9600, true));
    Serve serve;
    if (!sim || !serve.start(sim->devicePath(), {"--interval", "0"}) || !serve.waitForPasses(2))
        return false;
    const double alone = exchangesPerSecond(*sim, seconds);
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::thread client([&] {
        Client c(serve.gateway);
        for (quint16 tid = 0; reading; ++tid)
            reads += c.read(tid, 1, regmap::volts.address, 2).size() == 13;
    });
    const double with = exchangesPerSecond(*sim, seconds);
    reading = false;
    client.join();
    const double change = alone > 0 ? (with - alone) / alone : 1;
    std::printf("8. one client reading polled words at the default bound (%d reads): %.1f "
                "exchanges/s on the line alone, %.1f with it: %+.2f %%   goal unchanged "
                "(within 2 %%): %s\n",
                reads.load(), alone, with, change * 100, verdict(reads > 0 && std::abs(change) <= 0.02));
    return true;
}


// The values the meters held in step 9, each from its moment on: one count n for all, each
// word holding its register's tag and n's low 16 bits (one word each, so that a reply never
// holds half of one change).
class Changes
{
public:
    static constexpr quint16 voltsTag = 0x1100;
    static constexpr quint16 screensTag = 0x2200;

    explicit Changes(SimMeter &sim) : m_sim(sim) { next(); }

    void next()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto n = quint32(m_history.size());
        m_history.push_back(Clock::now());
        for (int unitId : {1, 2}) {
            m_sim.setWord(regmap::volts.address, quint16(voltsTag | unitId), unitId);
            m_sim.setWord(regmap::volts.address + 1, quint16(n), unitId);
            m_sim.setWord(regmap::screenTable.address, quint16(screensTag | unitId), unitId);
            m_sim.setWord(regmap::screenTable.address + 1, quint16(n), unitId);
        }
    }

    // Whether the meters held `low` (n's low 16 bits) at some moment from `from` to `until`.
    bool held(quint16 low, Clock::time_point from, Clock::time_point until) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t n = m_history.size(); n-- > 0;) {
            // Its words were set just after its moment, and held until those of the next.
            const Clock::time_point end = n + 1 < m_history.size()
                                              ? m_history[n + 1] + std::chrono::milliseconds(5)
                                              : Clock::time_point::max();
            if (end < from)
                return false;
            if (quint16(n) == low && m_history[n] <= until)
                return true;
        }
        return false;
    }

private:
    SimMeter &m_sim;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_history; // by n
};

// What step 9's clients saw.
struct Judged
{
    std::atomic<int> answered{0};
    std::atomic<int> exceptions{0}; // 0B, where noise hit the meter's reply: no goal
    std::atomic<int> lost{0};
    std::atomic<int> mixed{0};
    std::atomic<int> wrong{0};
    std::atomic<int> slowestMs{0};
};

// One client of step 9: `kind` 0 reads the voltage (polled), 1 the screen table's first words
// (not polled), 2 the serial number; `boundMs` is how old its polled words may be.
void judgeReads(int port, int from, int kind, int unitId, int boundMs, const Changes &changes,
                const std::atomic<bool> &going, Judged &judged)
{
    auto c = std::make_unique<Client>(port, from);
    const quint16 address = kind == 0   ? regmap::volts.address
                            : kind == 1 ? regmap::screenTable.address
                                        : serialAddress;
    for (quint16 tid = 0; going; ++tid) {
        // A client of a site reads every so often: without a pause the cached answers alone
        // would take cores for the whole run, and the judging no more.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto asked = Clock::now();
        const QByteArray r = c->read(tid, unitId, address, 2);
        const auto got = Clock::now();
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(got - asked).count());
        for (int slowest = judged.slowestMs; ms > slowest && !judged.slowestMs.compare_exchange_weak(slowest, ms);) {
        }
        if (r.isEmpty()) {
            // As a client does after a time-out: a new connection, so that the reply still
            // to come is not taken for the next one's.
            ++judged.lost;
            c = std::make_unique<Client>(port, from);
            continue;
        }
        const bool ours = (quint8(r[0]) << 8 | quint8(r[1])) == tid && quint8(r[6]) == unitId;
        if (ours && r.size() == 9 && quint8(r[7]) == 0x84 && quint8(r[8]) == 0x0B) {
            ++judged.exceptions;
            continue;
        }
        if (!ours || r.size() != 13 || quint8(r[7]) != 0x04 || quint8(r[8]) != 4) {
            ++judged.mixed;
            continue;
        }
        ++judged.answered;
        const auto first = quint16(quint8(r[9]) << 8 | quint8(r[10]));
        const auto second = quint16(quint8(r[11]) << 8 | quint8(r[12]));
        if (kind == 2) {
            judged.wrong += (quint32(first) << 16 | second) != quint32(48000000 + unitId);
            continue;
        }
        if (first != ((kind == 0 ? Changes::voltsTag : Changes::screensTag) | unitId)) {
            ++judged.mixed;
            continue;
        }
        // A read from the line was made after it was asked; a polled one at most the bound
        // before (the polling's words are as old as its request).
        const int olderMs = kind == 0 ? boundMs : 0;
        judged.wrong += !changes.held(second, asked - std::chrono::milliseconds(olderMs), got);
    }
}

// Step 9.
bool changingValues(int minutes)
{
    constexpr int boundMs = 1000;
    constexpr int lineBoundFrom = 14; // 127.0.0.14: every read from the line
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2}, 9600, true));
    if (!sim)
        return false;
    for (int id : {1, 2})
        sim->setSerialNumber(48000000 + id, id);
    Changes changes(*sim);
    Serve serve;
    if (!serve.start(sim->devicePath(),
                     {"--id", "1,2", "--interval", "0", "--gateway-max-age",
                      QString::number(boundMs / 1000.0), "--gateway-max-age-for",
                      QStringLiteral("127.0.0.%1=0").arg(lineBoundFrom)}) ||
        !serve.waitForPasses(2))
        return false;
    SimMeter::Faults noise;
    noise.noiseShare = 0.001;
    for (int id : {1, 2})
        sim->setFaults(noise, id);
    std::atomic<bool> going{true};
    Judged judged;
    std::vector<std::thread> threads;
    threads.reserve(13);
    for (int i = 0; i < 12; ++i)
        threads.emplace_back(judgeReads, serve.gateway, 2 + i, i % 3, 1 + (i / 3) % 2, boundMs,
                             std::cref(changes), std::cref(going), std::ref(judged));
    threads.emplace_back(judgeReads, serve.gateway, lineBoundFrom, 0, 1, 0, std::cref(changes),
                         std::cref(going), std::ref(judged));
    // A pass of two meters takes some 100 ms at 9600 baud: the words change several times in
    // each.
    const auto end = Clock::now() + std::chrono::minutes(minutes);
    while (Clock::now() < end) {
        changes.next();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string scrape = httpGet(serve.metrics).toStdString();
    going = false;
    for (auto &t : threads)
        t.join();
    std::printf("9. 13 clients for %d min, 2 meters at 9600 baud (paced), words changing every "
                "20 ms, 0.1 %% reply bytes noisy: %d answered (%.0f cached, %.0f coalesced), %d "
                "exceptions 0B, %d lost (no answer in 10 s), the slowest in %d ms\n",
                minutes, judged.answered.load(),
                sample(scrape, R"(vt480_gateway_requests_total{function="04",outcome="cached"})"),
                sample(scrape, R"(vt480_gateway_requests_total{function="04",outcome="coalesced"})"),
                judged.exceptions.load(), judged.lost.load(), judged.slowestMs.load());
    std::printf("   wrong answers %d   goal 0: %s\n", judged.wrong.load(), verdict(judged.wrong == 0));
    std::printf("   mixed answers %d   goal 0: %s\n", judged.mixed.load(), verdict(judged.mixed == 0));
    return judged.answered > 0;
}

} // namespace

// Step 5.
bool seats()
{
    constexpr int idle = 16;
    constexpr int newcomers = 20;
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}));
    Serve serve;
    if (!sim || !serve.start(sim->devicePath(), {"--interval", "1"}))
        return false;
    std::vector<std::unique_ptr<Client>> crowd;
    crowd.reserve(idle);
    for (int i = 0; i < idle; ++i)
        crowd.push_back(std::make_unique<Client>(serve.gateway, 1));
    int answered = 0;
    double slowestMs = 0;
    for (int i = 0; i < newcomers; ++i) {
        const auto start = Clock::now();
        Client c(serve.gateway, 2);
        answered += c.valid() && c.readSerial(quint16(i), 1).size() == 13;
        slowestMs = std::max(slowestMs, msSince(start));
    }
    std::printf("5. %d idle sockets from one address, then %d clients from another, each reading "
                "once: %d answered, the slowest in %.1f ms   goal: all, within 100 ms: %s\n",
                idle, newcomers, answered, slowestMs,
                verdict(answered == newcomers && slowestMs <= 100));
    return true;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    const int minutes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::printf("vt480 serve --modbus-listen\n");
    const double readMs = overhead();
    if (readMs <= 0 || !sharing(seconds, readMs) || !manyClients() || !silentIdClients(seconds) ||
        !seats() || !sameWords(seconds, readMs) || !otherWords(seconds, readMs) ||
        !oneClientPolled(seconds) || !changingValues(minutes)) {
        std::fprintf(stderr, "bench_gateway could not run\n");
        return 2;
    }
    if (missedGoals() > 0) {
        std::printf("%d goal(s) MISSED\n", missedGoals());
        return 1;
    }
    return 0;
}
