// SPDX-License-Identifier: MIT
// vt480 serve --mqtt under load: 32 simulated meters on one unpaced line, published to
// Debian's mosquitto broker on a loopback port.
//   1. the pass rate with no MQTT (a short run of its own);
//   2. published for MINUTES: messages a second at a subscriber, the broker's round trip
//      (a probe published and received by the subscriber, beside serve's load; median, p99),
//      the age of each state at receipt, serve's memory (goal: flat), and the poll period
//      against step 1 (goal: within 2 %);
//   3. the broker stopped (SIGSTOP) for STALL seconds, then resumed (SIGCONT): the pass rate
//      during the stall against step 2 (within 2 %), serve's memory (goal: bounded), and the
//      newest state delivered after the resume.
//   4. hostile brokers (tests/support's HostileBroker), each for at most 10 s: a 200 MB PUBLISH,
//      QoS 1 PUBLISHes, MQTT 5 refused and then a QoS 2 flood without PUBREL, a CONNECT never
//      answered, a QoS 0 flood: serve's peak memory (VmHWM; goal under 32 MB), its polling
//      (goal: on), and when the never-answered CONNECT is given up (goal within 6 s);
//   5. a hung serve (SIGSTOP) with --mqtt-keepalive 5: when the broker's last will says its
//      bridge availability is offline (goal within 1.5 times the keep-alive, plus the 5 s of
//      mosquitto's own keep-alive check).
// Exit status 1 when a goal is missed, 2 when the bench cannot run. VT480=PROGRAM runs another
// build of vt480 (an earlier one, for the figures before a change).
// usage: bench_mqtt [MINUTES, default 10] [STALL seconds, default 60]
//        bench_mqtt hostile   (steps 4 and 5 alone, about a minute)
#include "benchstats.h"
#include "exporter.h"
#include "exposition.h"
#include "hostilebroker.h"
#include "meter.h"
#include "mqttbroker.h"
#include "procstats.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const QString program =
    qEnvironmentVariableIsSet("VT480") ? qEnvironmentVariable("VT480") : QStringLiteral(VT480_PATH);
constexpr int meterCount = 32;
constexpr double periodGoalPercent = 2.0;
constexpr long flatGoalKb = 2048;     // growth of serve's memory over the published run
constexpr long boundedGoalKb = 8192;  // growth while the broker is stalled
constexpr double roundTripGoalMs = 50; // p99 of the probe on loopback
constexpr double resumeGoalS = 10;    // newest state after the broker resumes
constexpr float marker = 199.25f;     // a voltage no other step sets
constexpr long peakGoalKb = 32L * 1024;  // serve's peak memory, whatever a broker sends
constexpr double attackS = 10;         // each hostile broker's turn at most
constexpr double connectGoalS = 6;     // a CONNECT never answered, given up (5 s, and a margin)
constexpr int hungKeepAliveS = 5;
constexpr double hungGoalS = 1.5 * hungKeepAliveS + 5;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleepFor(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The sum of vt480_passes_total over the meters, from one GET of /metrics; -1 on failure.
double passes(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray reply;
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, int(n));
    }
    close(fd);
    double sum = -1;
    for (const exposition::Sample &s : exposition::parse(reply.mid(reply.indexOf("\r\n\r\n") + 4))) {
        if (s.name == "vt480_passes_total")
            sum = (sum < 0 ? 0 : sum) + s.value;
    }
    return sum;
}

// Passes a second over `seconds`, from /metrics.
double passRate(int port, double seconds)
{
    const double before = passes(port);
    const Clock::time_point t = Clock::now();
    sleepFor(seconds);
    const double after = passes(port);
    return before < 0 || after < 0 ? -1 : (after - before) / secondsSince(t);
}

// What the subscriber saw: counted as it comes, not kept.
struct Seen
{
    std::mutex mutex;
    long messages = 0; // under the serve's prefix
    std::vector<double> roundTripMs;
    std::vector<double> stateAgeMs;
    bool marked = false; // meter 1's state with the marker voltage
    Clock::time_point markedAt;
};

bool startServe(ServeProcess &serve, ServingAddress &http, const QStringList &args)
{
    http = serve.launchServing(
        program, QStringList{"serve", "--listen", "127.0.0.1:0", "--interval", "0"} + args, 30000);
    return http.isValid();
}

// 4. One hostile broker's turn: serve on one meter of its own, until the attack has had its
// say or serve's memory passes 1 GB (an unguarded build would take the host with it).
void hostileTurn(HostileBroker::Attack attack, const char *name, const QStringList &line)
{
    HostileBroker broker(attack);
    ServeProcess serve;
    ServingAddress http;
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port());
    if (broker.port() <= 0 ||
        !startServe(serve, http, line + QStringList{"--mqtt", url, "--mqtt-instance", "hostile"})) {
        std::printf("%s: cannot run: %s\n", name, serve.errors().constData());
        verdict(false);
        return;
    }
    const qint64 pid = serve.processId();
    const double before = passes(http.port);
    const Clock::time_point start = Clock::now();
    double givenUpS = -1;
    long peakKb = 0;
    while (secondsSince(start) < attackS && peakKb < 1024L * 1024) {
        sleepFor(0.1);
        // The highest seen: a build without the guard may not live to the end of its turn.
        peakKb = std::max(peakKb, procstats::statusField("VmHWM", pid));
        serve.readErrors(0);
        if (givenUpS < 0 && serve.errors().contains("no answer within"))
            givenUpS = secondsSince(start);
    }
    const double rate = (passes(http.port) - before) / secondsSince(start);
    if (serve.state() != QProcess::Running)
        std::printf("  serve ended during the attack (%s)\n",
                    serve.exitStatus() == QProcess::CrashExit ? "killed by a signal" : "exited");
    std::printf("%s: peak memory %ld kB (goal < %ld kB): %s; polling %.1f passes/s (goal > 0): "
                "%s; %.0f MB sent by the broker\n",
                name, peakKb, peakGoalKb, verdict(peakKb > 0 && peakKb < peakGoalKb), rate,
                verdict(rate > 0), double(broker.attackBytes()) / 1e6);
    if (attack == HostileBroker::Attack::SilentOnConnect)
        std::printf("  CONNECT unanswered, given up after %.1f s (goal <= %.0f s): %s\n", givenUpS,
                    connectGoalS, verdict(givenUpS >= 0 && givenUpS <= connectGoalS));
    for (const QByteArray &l : serve.errors().split('\n')) {
        if (l.contains("MQTT: "))
            std::printf("  %s\n", l.constData());
    }
    if (serve.state() == QProcess::Running)
        serve.kill(); // by its PID: an unguarded build may be too big to end in time
    serve.waitForFinished();
}

void hostileBrokers()
{
    using A = HostileBroker::Attack;
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}));
    if (!sim) {
        verdict(false);
        return;
    }
    const QStringList line{"--port", sim->devicePath(), "--id", "1"};
    hostileTurn(A::OversizePublish, "a 200 MB PUBLISH (16 kB announced)", line);
    hostileTurn(A::Qos1Publish, "QoS 1 PUBLISHes to a QoS 0 subscription", line);
    hostileTurn(A::Qos2Flood, "MQTT 5 refused, then QoS 2 PUBLISHes of 15 kB, no PUBREL", line);
    hostileTurn(A::SilentOnConnect, "a CONNECT never answered", line);
    hostileTurn(A::Qos0Flood, "a flood of QoS 0 PUBLISHes of 1 kB", line);
}

// 5. serve stopped with a short keep-alive: the broker's last will for it.
void hungServe(MqttBroker &broker)
{
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1}));
    std::atomic<bool> offline{false};
    std::atomic<bool> online{false};
    MqttSubscriber sub([&](const MqttSubscriber::Message &m) {
        if (m.topic == "hung/bridge/bench/availability") {
            online = online || m.payload == "online";
            offline = online && m.payload == "offline";
        }
    });
    ServeProcess serve;
    ServingAddress http;
    if (!sim || !sub.start(broker.port()) ||
        !startServe(serve, http,
                    {"--port", sim->devicePath(), "--mqtt",
                     QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--mqtt-user",
                     MqttBroker::user, "--mqtt-password-file", broker.passwordFile(),
                     "--mqtt-topic", "hung", "--mqtt-instance", "bench", "--mqtt-interval", "1",
                     "--mqtt-keepalive", QString::number(hungKeepAliveS)})) {
        verdict(false);
        return;
    }
    for (const Clock::time_point t = Clock::now(); !online && secondsSince(t) < 30;)
        sleepFor(0.05);
    sleepFor(1.5); // states going out: the broker has just heard from serve
    ::kill(pid_t(serve.processId()), SIGSTOP);
    const Clock::time_point stopped = Clock::now();
    while (!offline && secondsSince(stopped) < hungGoalS * 3)
        sleepFor(0.05);
    const double s = offline ? secondsSince(stopped) : -1;
    ::kill(pid_t(serve.processId()), SIGCONT);
    std::printf("serve stopped (SIGSTOP), keep-alive %d s: offline by the broker's last will after "
                "%.1f s (goal <= %.1f s): %s\n",
                hungKeepAliveS, s, hungGoalS, verdict(offline && s <= hungGoalS));
    serve.end();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("hostile")) {
        QTemporaryDir dir;
        MqttBroker broker;
        if (!MqttBroker::missingProgram().isEmpty() || !dir.isValid() ||
            !broker.prepare(dir.path()) || !broker.start())
            return 2;
        std::printf("%s\n", qPrintable(program));
        hostileBrokers();
        hungServe(broker);
        return missedGoals() ? 1 : 0;
    }
    const double minutes = args.size() > 1 ? args.at(1).toDouble() : 10.0;
    const double stallS = args.size() > 2 ? args.at(2).toDouble() : 60.0;
    if (minutes <= 0 || stallS <= 0) {
        std::fprintf(stderr, "usage: bench_mqtt [MINUTES] [STALL_SECONDS]\n");
        return 2;
    }
    if (const QString missing = MqttBroker::missingProgram(); !missing.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(missing));
        return 2;
    }
    QTemporaryDir dir;
    MqttBroker broker;
    if (!dir.isValid() || !broker.prepare(dir.path()) || !broker.start())
        return 2;
    QVector<int> ids;
    for (int id = 1; id <= meterCount; ++id)
        ids << id;
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter(ids));
    if (!sim)
        return 2;
    const QStringList line{"--port", sim->devicePath(), "--id", QStringLiteral("1-%1").arg(meterCount)};

    // 1. No MQTT.
    const double baseS = std::max(10.0, std::min(60.0, minutes * 6));
    double baseRate = 0;
    {
        ServeProcess serve;
        ServingAddress http;
        if (!startServe(serve, http, line))
            return 2;
        sleepFor(2); // the first passes
        baseRate = passRate(http.port, baseS);
    }
    std::printf("32 meters, unpaced line, no pause between passes\n");
    std::printf("without MQTT: %.1f passes/s over %.0f s\n", baseRate, baseS);

    // 2. Published.
    Seen seen;
    MqttSubscriber sub([&seen](const MqttSubscriber::Message &m) {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        if (m.topic == "bench/probe") {
            const qint64 sent = m.payload.toLongLong();
            const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch())
                                   .count();
            seen.roundTripMs.push_back(double(now - sent) / 1000.0);
            return;
        }
        ++seen.messages;
        if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0) {
            const QJsonObject s = QJsonDocument::fromJson(m.payload).object();
            const QDateTime began = QDateTime::fromString(s.value("time").toString(), Qt::ISODateWithMs);
            seen.stateAgeMs.push_back(double(m.receivedMs - began.toMSecsSinceEpoch()));
            if (s.value("id").toInt() == 1 && float(s.value("voltage_v").toDouble()) == marker &&
                !seen.marked) {
                seen.marked = true;
                seen.markedAt = Clock::now();
            }
        }
    });
    // A keep-alive longer than the stall, so that the subscriber stays.
    if (!sub.start(broker.port(), QStringLiteral("#"), int(stallS) * 4 + 60))
        return 2;
    ServeProcess serve;
    ServingAddress http;
    if (!startServe(
            serve, http,
            line +
                QStringList{"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                            "--mqtt-user", MqttBroker::user, "--mqtt-password-file",
                            broker.passwordFile(),
                            // Every pass: the load and the ages measured are the publisher's own.
                            "--mqtt-interval", "0"}))
        return 2;
    const qint64 pid = serve.processId();
    std::atomic<bool> probing{true};
    std::thread prober([&] {
        while (probing) {
            const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch())
                                   .count();
            sub.publish(QStringLiteral("bench/probe"), QByteArray::number(now));
            sleepFor(0.1);
        }
    });
    sleepFor(5); // connected, discovery sent
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        seen.messages = 0;
        seen.roundTripMs.clear();
        seen.stateAgeMs.clear();
    }
    const double runS = minutes * 60;
    const Clock::time_point start = Clock::now();
    const double before = passes(http.port);
    std::vector<long> rss;
    while (secondsSince(start) < runS) {
        sleepFor(std::min(5.0, runS - secondsSince(start)));
        rss.push_back(procstats::residentKb(pid));
    }
    const double elapsed = secondsSince(start);
    const double loadRate = (passes(http.port) - before) / elapsed;
    probing = false;
    prober.join();
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        const Stats rt = stats(seen.roundTripMs);
        const Stats age = stats(seen.stateAgeMs);
        std::printf("published for %.0f s: %.0f messages/s at the subscriber (%.1f passes/s)\n",
                    elapsed, double(seen.messages) / elapsed, loadRate);
        const double p99 = percentile(seen.roundTripMs, 0.99);
        std::printf("broker round trip (probe): median %.2f ms, p99 %.2f ms, max %.2f ms over %zu "
                    "(goal p99 <= %.0f ms): %s\n",
                    rt.median, p99, rt.max, seen.roundTripMs.size(), roundTripGoalMs,
                    verdict(p99 <= roundTripGoalMs));
        std::printf("state age at receipt (pass start to subscriber): median %.1f ms, p99 %.1f ms\n",
                    age.median, percentile(seen.stateAgeMs, 0.99));
    }
    // Memory from a tenth of the run on, once its buffers have grown.
    const size_t settled = rss.size() / 10;
    const long growth = rss.empty() ? 0 : rss.back() - rss.at(settled);
    std::printf("serve's memory: %ld kB after warm-up, %ld kB at the end, growth %ld kB "
                "(goal <= %ld kB): %s\n",
                rss.empty() ? 0 : rss.at(settled), rss.empty() ? 0 : rss.back(), growth,
                flatGoalKb, verdict(!rss.empty() && growth <= flatGoalKb));
    const double periodEffect = (baseRate / loadRate - 1) * 100;
    std::printf("poll period with MQTT: %+.2f %% against without (goal <= %.0f %%): %s\n",
                periodEffect, periodGoalPercent, verdict(loadRate > 0 && periodEffect <= periodGoalPercent));

    // 3. The broker stalled.
    const long rssBefore = procstats::residentKb(pid);
    broker.pause();
    long rssMax = rssBefore;
    const Clock::time_point stalled = Clock::now();
    const double stallBefore = passes(http.port);
    while (secondsSince(stalled) < stallS - 1) {
        sleepFor(std::min(1.0, stallS - 1 - secondsSince(stalled)));
        rssMax = std::max(rssMax, procstats::residentKb(pid));
    }
    const double stallRate = (passes(http.port) - stallBefore) / secondsSince(stalled);
    sim->setFloat(0x0010, marker, 1);
    sleepFor(std::max(0.0, stallS - secondsSince(stalled)));
    broker.resume();
    const Clock::time_point resumed = Clock::now();
    bool delivered = false;
    while (!delivered && secondsSince(resumed) < resumeGoalS * 3) {
        sleepFor(0.05);
        const std::lock_guard<std::mutex> lock(seen.mutex);
        delivered = seen.marked;
    }
    const double deliveredS =
        delivered ? std::chrono::duration<double>(seen.markedAt - resumed).count() : -1;
    const double stallEffect = (loadRate / stallRate - 1) * 100;
    std::printf("broker stopped for %.0f s: poll period %+.2f %% against published (goal <= %.0f %%): %s\n",
                stallS, stallEffect, periodGoalPercent, verdict(stallRate > 0 && stallEffect <= periodGoalPercent));
    std::printf("serve's memory during the stall: %ld kB before, %ld kB at most, growth %ld kB "
                "(goal <= %ld kB): %s\n",
                rssBefore, rssMax, rssMax - rssBefore, boundedGoalKb,
                verdict(rssMax - rssBefore <= boundedGoalKb));
    std::printf("newest state after the resume: %s in %.2f s (goal <= %.0f s): %s\n",
                delivered ? "delivered" : "NOT delivered", deliveredS, resumeGoalS,
                verdict(delivered && deliveredS <= resumeGoalS));
    serve.end();
    std::printf("serve said about MQTT:\n");
    for (const QByteArray &l : serve.errors().split('\n')) {
        if (l.contains("MQTT"))
            std::printf("  %s\n", l.constData());
    }
    hostileBrokers();
    hungServe(broker);
    return missedGoals() ? 1 : 0;
}
