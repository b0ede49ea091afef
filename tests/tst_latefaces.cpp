// SPDX-License-Identifier: MIT
// Meters that answer late, cut their replies short or answer as another id, on a serial line,
// on Modbus TCP (through a gateway) and on RTU over TCP (socat), against every face of vt480:
// read, watch, and serve's /metrics, /readings.json, MQTT states and discovery and gateway
// replies. Every value that comes out is compared with what the simulated meter held while it
// could have been read; a value that does not come out is fine. Each register holds a value of
// its own range that changes every few passes, so that a reply taken for another request, or
// one of an earlier pass, shows up as a wrong value.
//
// The rows are slow (time-outs of 1 s over a network), so they run side by side: the cases
// start together at the beginning, a few at a time, and each row waits for its own.
#include "childprocess.h"
#include "exporter.h"
#include "exposition.h"
#include "meter.h"
#include "modbustcpclient.h"
#include "mqttbroker.h"
#include "peers.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using Ms = qint64;
Ms nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const QString program = QStringLiteral(VT480_PATH);
const QString socatPath = QStringLiteral("/usr/bin/socat");
constexpr qint32 serial = 48300001;
constexpr int unitId = 1;
constexpr int serialTimeoutMs = 200; // vt480's defaults
constexpr int networkTimeoutMs = 1000;
constexpr int gatewayExchangeMs = 30;
constexpr int parallelCases = 8;
constexpr int caseBoundMs = 10 * 60 * 1000; // only a hang gets near it

// The readings, written out here rather than taken from vt480's table.
struct Reading
{
    const char *key;    // in JSON
    const char *metric; // on /metrics
    quint16 address;
    bool energy; // joules on /metrics
};
const Reading readings[] = {
    {"voltage_v", "vt480_voltage_volts", 0x0010, false},
    {"current_a", "vt480_current_amperes", 0x0052, false},
    {"frequency_hz", "vt480_frequency_hertz", 0x004E, false},
    {"power_factor", "vt480_power_factor_ratio", 0x0152, false},
    {"import_kwh", "vt480_import_energy_joules_total", 0x0800, true},
    {"export_kwh", "vt480_export_energy_joules_total", 0x0900, true},
    {"total_kwh", "vt480_total_energy_joules_total", 0x0700, true},
    {"active_w", "vt480_active_power_watts", 0x0092, false},
    {"reactive_var", "vt480_reactive_power_volt_amperes_reactive", 0x0112, false},
    {"apparent_va", "vt480_apparent_power_volt_amperes", 0x00D2, false},
};
constexpr int readingCount = int(std::size(readings));

enum class LineKind { Serial, Tcp, RtuTcp };
enum class FaceKind { Read, Watch, Serve };
enum class FaultKind { Late, CutShort, OtherId };

const char *lineName(LineKind l)
{
    return l == LineKind::Serial ? "serial" : l == LineKind::Tcp ? "tcp" : "rtu+tcp";
}
const char *faceName(FaceKind f)
{
    return f == FaceKind::Read ? "read" : f == FaceKind::Watch ? "watch" : "serve";
}

// Late replies with jitter: rows of their own, made once the simulator can vary its lateness.
// To turn them on, set simulatorHasJitter and give the jitter to the simulator in setJitter()
// (f.jitterMs = jitterMs, or whatever SimMeter::Faults names it); nothing else changes.
constexpr bool simulatorHasJitter = true;
void setJitter(SimMeter::Faults &f, int jitterMs)
{
    f.jitterMs = jitterMs;
}
// Less than the 20 ms by which the first rows come before the time-out, so that they stay in
// time and must show values.
constexpr int jitterMs = 15;

struct Row
{
    LineKind line;
    FaceKind face;
    FaultKind fault;
    int lateDelta = 0; // Late: the reply begins this long after the client's time-out
    int jitter = 0;
    QString name;
    // Values must come out: the reply is in time, so the row proves the faces read.
    bool valuesExpected() const { return fault == FaultKind::Late && lateDelta < 0; }
    int timeoutMs() const { return line == LineKind::Serial ? serialTimeoutMs : networkTimeoutMs; }
    // Long enough for two passes of eleven exchanges just inside the time-out.
    int durationMs() const
    {
        if (line == LineKind::Serial)
            return face == FaceKind::Serve ? 9000 : 6000;
        return valuesExpected() ? 26000 : 12000;
    }
};

std::vector<Row> allRows()
{
    struct Fault
    {
        FaultKind kind;
        int delta;
        int jitter;
        const char *name;
    };
    std::vector<Fault> faults{{FaultKind::Late, -20, 0, "late T-20"},
                              {FaultKind::Late, 20, 0, "late T+20"},
                              {FaultKind::Late, 100, 0, "late T+100"},
                              {FaultKind::Late, 300, 0, "late T+300"},
                              {FaultKind::CutShort, 0, 0, "cut short"},
                              {FaultKind::OtherId, 0, 0, "another id"}};
    if (simulatorHasJitter) {
        for (int delta : {-20, 20, 100, 300})
            faults.push_back({FaultKind::Late, delta, jitterMs, nullptr});
    }
    std::vector<Row> rows;
    for (LineKind line : {LineKind::Serial, LineKind::Tcp, LineKind::RtuTcp}) {
        for (const Fault &f : faults) {
            for (FaceKind face : {FaceKind::Read, FaceKind::Watch, FaceKind::Serve}) {
                Row r{line, face, f.kind, f.delta, f.jitter, {}};
                const QString fault =
                    f.name ? QLatin1String(f.name)
                           : QStringLiteral("late T%1%2 jitter %3")
                                 .arg(f.delta < 0 ? "" : "+")
                                 .arg(f.delta)
                                 .arg(f.jitter);
                r.name = QStringLiteral("%1, %2, %3").arg(lineName(line), fault, faceName(face));
                rows.push_back(r);
            }
        }
    }
    return rows;
}

// ---- What the meter held

// Each register's value in generation g: a range of its own (1000 wide), a step of 0.25 that
// a float and its shortest decimal hold exactly.
float valueOf(int reading, int generation)
{
    return float(1000 * (reading + 1)) + 0.25f * float(generation % 3000);
}

// The simulated meter's values, changed to the next generation every few hundred ms on a
// thread of its own, with the moments each setting began and ended.
class Truth
{
public:
    static constexpr Ms everyMs = 250;
    static constexpr Ms slackMs = 2; // vt480's time stamps are whole ms of another reading

    explicit Truth(SimMeter &sim) : m_sim(sim)
    {
        sim.setSerialNumber(serial);
        advance();
        m_thread = std::thread([this] { run(); });
    }
    ~Truth()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Truth(const Truth &) = delete;
    Truth &operator=(const Truth &) = delete;

    // Whether reading r had `value` at some moment within [from, to].
    bool plausible(int r, double value, Ms from, Ms to) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t g = 0; g < m_began.size(); ++g) {
            const bool heldThen = m_began[g] <= to + slackMs &&
                                  (g + 1 == m_began.size() || m_ended[g + 1] >= from - slackMs);
            if (heldThen && double(valueOf(r, int(g))) == value)
                return true;
        }
        return false;
    }

private:
    void advance()
    {
        const Ms began = nowMs();
        const int g = int(m_began.size());
        for (int r = 0; r < readingCount; ++r)
            m_sim.setFloat(readings[r].address, valueOf(r, g));
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_began.push_back(began);
        m_ended.push_back(nowMs());
    }
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(everyMs), [this] { return m_stop; })) {
            lock.unlock();
            advance();
            lock.lock();
        }
    }

    SimMeter &m_sim;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<Ms> m_began; // by generation
    std::vector<Ms> m_ended;
    std::thread m_thread;
};

// ---- Judging what came out

// Per face: values judged and wrong, with the first few wrong ones described.
class Tally
{
public:
    void count(const QString &face, bool right, const std::function<QString()> &describe)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Counts &c = m_faces[face];
        ++c.values;
        if (right)
            return;
        ++c.wrong;
        if (m_examples.size() < 6)
            m_examples << face + QStringLiteral(": ") + describe();
    }
    int wrong() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Counts &c : m_faces)
            n += c.wrong;
        return n;
    }
    int values(const QString &face) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_faces.value(face).values;
    }
    QString text() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QStringList parts;
        for (auto it = m_faces.begin(); it != m_faces.end(); ++it)
            parts << QStringLiteral("%1: %2 values, %3 wrong")
                         .arg(it.key())
                         .arg(it->values)
                         .arg(it->wrong);
        return parts.join(QStringLiteral("; ")) + QLatin1Char('\n') +
               m_examples.join(QLatin1Char('\n'));
    }

private:
    struct Counts
    {
        int values = 0;
        int wrong = 0;
    };
    mutable std::mutex m_mutex;
    QMap<QString, Counts> m_faces;
    QStringList m_examples;
};

Ms isoMs(const QJsonValue &v)
{
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

// A pass as a face shows it: its start, serial number and readings by key (JSON numbers, the
// energies in kWh), seen at `receivedAt`.
void judgePass(Tally &tally, const Truth &truth, const QString &face, Ms start, qint64 shownSerial,
               const QJsonObject &values, Ms receivedAt)
{
    tally.count(face, shownSerial == serial,
                [&] { return QStringLiteral("serial %1").arg(shownSerial); });
    for (int r = 0; r < readingCount; ++r) {
        const QJsonValue v = values.value(QLatin1String(readings[r].key));
        if (!v.isDouble())
            continue;
        tally.count(face, truth.plausible(r, v.toDouble(), start, receivedAt), [&] {
            return QStringLiteral("%1 = %2 in the pass begun %3 ms before it was seen")
                .arg(QLatin1String(readings[r].key))
                .arg(v.toDouble(), 0, 'g', 12)
                .arg(receivedAt - start);
        });
    }
}

// A JSON record of read or watch (or an MQTT state).
void judgeRecord(Tally &tally, const Truth &truth, const QString &face, const QJsonObject &o,
                 Ms receivedAt)
{
    judgePass(tally, truth, face, isoMs(o.value(QStringLiteral("time"))),
              o.value(QStringLiteral("serial")).toVariant().toLongLong(), o, receivedAt);
}

// /metrics: the meter's readings (energies in joules), judged while it shows vt480_up 1.
void judgeMetrics(Tally &tally, const Truth &truth, const QByteArray &body, Ms receivedAt)
{
    QMap<QByteArray, double> values;
    QByteArray serialLabel;
    for (const exposition::Sample &s : exposition::parse(body)) {
        if (s.label("id") != QByteArray::number(unitId))
            continue;
        values[s.name] = s.value;
        if (s.name == "vt480_meter_info")
            serialLabel = s.label("serial");
    }
    if (values.value("vt480_up") != 1 || serialLabel.isEmpty())
        return;
    QJsonObject shown;
    for (const Reading &r : readings) {
        if (values.contains(r.metric))
            shown.insert(QLatin1String(r.key), values[r.metric] / (r.energy ? 3.6e6 : 1));
    }
    const Ms start = std::llround(values.value("vt480_last_success_timestamp_seconds") * 1000);
    judgePass(tally, truth, QStringLiteral("/metrics"), start, serialLabel.toLongLong(), shown,
              receivedAt);
}

void judgeReadingsJson(Tally &tally, const Truth &truth, const QByteArray &body, Ms receivedAt)
{
    const QJsonObject meter = QJsonDocument::fromJson(body)
                                  .object()
                                  .value(QStringLiteral("lines"))
                                  .toArray()
                                  .at(0)
                                  .toObject()
                                  .value(QStringLiteral("meters"))
                                  .toArray()
                                  .at(0)
                                  .toObject();
    if (meter.value(QStringLiteral("serial")).isNull() || meter.isEmpty())
        return; // no answer yet
    judgePass(tally, truth, QStringLiteral("/readings.json"),
              isoMs(meter.value(QStringLiteral("last_success"))),
              meter.value(QStringLiteral("serial")).toVariant().toLongLong(),
              meter.value(QStringLiteral("readings")).toObject(), receivedAt);
}

// Any topic that names a meter names ours: a state, an availability, a discovery config.
void judgeMqtt(Tally &tally, const Truth &truth, const QString &prefix,
               const MqttSubscriber::Message &m)
{
    const QString topic = QString::fromStdString(m.topic);
    if (!topic.startsWith(prefix + QLatin1Char('/')))
        return;
    const QRegularExpressionMatch named =
        QRegularExpression(QStringLiteral("(?:^|/)(?:vt480_)?(-?\\d+)(?:/|$)"))
            .match(topic.mid(prefix.size()));
    if (named.hasMatch() && !m.payload.isEmpty()) {
        const bool discovery = topic.contains(QLatin1String("/config"));
        tally.count(discovery ? QStringLiteral("MQTT discovery") : QStringLiteral("MQTT topics"),
                    named.captured(1) == QString::number(serial),
                    [&] { return QStringLiteral("a meter announced at %1").arg(topic); });
    }
    if (topic.endsWith(QLatin1String("/state")))
        judgeRecord(tally, truth, QStringLiteral("MQTT states"),
                    QJsonDocument::fromJson(m.payload).object(), m.receivedMs);
}

// ---- The line under test

// The simulated meter and what puts it on the line kind of the row: its pseudo-terminal
// itself; socat joining a TCP port to it (RTU over TCP); or a vt480 serve in front of it as
// the Modbus TCP gateway, whose own time-out outlasts the meter's lateness, so that its
// clients see a late gateway.
class LineUnderTest
{
public:
    explicit LineUnderTest(Row row) : m_row(std::move(row)) {}

    bool start(QString &error)
    {
        m_sim = startMeter(quietMeter({unitId}));
        if (!m_sim) {
            error = QStringLiteral("the simulated meter did not start");
            return false;
        }
        m_truth = std::make_unique<Truth>(*m_sim);
        m_sim->setFaults(faults());
        if (m_row.line == LineKind::Serial) {
            m_port = m_sim->devicePath();
            return true;
        }
        return m_row.line == LineKind::RtuTcp ? startSocat(error) : startGateway(error);
    }
    QString port() const { return m_port; }
    const Truth &truth() const { return *m_truth; }

private:
    SimMeter::Faults faults() const
    {
        SimMeter::Faults f;
        switch (m_row.fault) {
        case FaultKind::Late:
            // Behind the Modbus TCP gateway the client sees the meter's lateness and the
            // gateway's own exchange on its serial line (its silence, the request and the
            // reply: some 30 ms at 9600 baud), so the meter answers that much sooner there.
            f.lateMs = m_row.timeoutMs() + m_row.lateDelta -
                       (m_row.line == LineKind::Tcp ? gatewayExchangeMs : 0);
            break;
        case FaultKind::CutShort:
            // Pieces further apart than the reader's byte time-out: the serial line's 100 ms,
            // or the whole time-out over a network (the gateway in front reads the serial side).
            f.piecesGapMs = m_row.line == LineKind::RtuTcp ? networkTimeoutMs + 100 : 150;
            break;
        case FaultKind::OtherId:
            f.wrongUnitId = unitId + 4;
            break;
        }
        setJitter(f, m_row.jitter);
        return f;
    }
    bool startSocat(QString &error)
    {
        m_socat.setStandardErrorFile(QProcess::nullDevice());
        m_socat.start(socatPath, {QStringLiteral("-t"), QStringLiteral("0"),
                                  QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork")
                                      .arg(m_reserved.port()),
                                  QStringLiteral("FILE:%1,raw,echo=0").arg(m_sim->devicePath())});
        const QDeadlineTimer deadline(30000);
        while (m_socat.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            const int fd = connectLoopback(m_reserved.port());
            if (fd >= 0) {
                ::close(fd);
                m_port = QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(m_reserved.port());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error = QStringLiteral("socat does not listen on port %1").arg(m_reserved.port());
        return false;
    }
    bool startGateway(QString &error)
    {
        // Its own polling asks an id that is not there once, and then rests: the line is the
        // clients'. The gateway is waited for until that one time-out is over.
        const bool started = m_gateway.launch(
            program,
            {"serve", "--port", m_sim->devicePath(), "--id", "99", "--listen", "none",
             "--modbus-listen", "127.0.0.1:0", "--timeout", "2500", "--retries", "0",
             "--offline-after", "1", "--silent-retry", "3600", "--interval", "3600"},
            60000);
        const int port =
            started && m_gateway.waitForError("id 99", 60000) ? m_gateway.waitForGateway(60000) : 0;
        if (port == 0) {
            error = QStringLiteral("the gateway in front did not start: %1")
                        .arg(QString::fromUtf8(m_gateway.errors()));
            return false;
        }
        m_port = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
        return true;
    }

    const Row m_row;
    std::unique_ptr<SimMeter> m_sim;
    std::unique_ptr<Truth> m_truth;
    ReservedPort m_reserved;
    ChildProcess m_socat;
    ServeProcess m_gateway;
    QString m_port;
};

// ---- The faces

// vt480 read, once after another, until the time is up.
void runRead(const LineUnderTest &line, Tally &tally, Ms until)
{
    while (nowMs() < until) {
        const ProcessRun run = runProcess(
            program, {"read", "--port", line.port(), "--id", QString::number(unitId), "--format", "json"});
        const Ms at = nowMs();
        if (run.exitCode == 0)
            judgeRecord(tally, line.truth(), QStringLiteral("read"),
                        QJsonDocument::fromJson(run.out).object(), at);
    }
}

// vt480 watch, each record judged as it comes.
void runWatch(const LineUnderTest &line, Tally &tally, Ms until)
{
    ChildProcess watch;
    watch.setStandardErrorFile(QProcess::nullDevice()); // its messages, not judged
    watch.start(program, {"watch", "--port", line.port(), "--id", QString::number(unitId),
                          "--format", "jsonl", "--interval", "0.2"});
    QByteArray partial;
    while (nowMs() < until && watch.state() != QProcess::NotRunning) {
        watch.waitForReadyRead(100);
        partial += watch.readAllStandardOutput();
        const Ms at = nowMs();
        for (int end; (end = partial.indexOf('\n')) >= 0; partial.remove(0, end + 1))
            judgeRecord(tally, line.truth(), QStringLiteral("watch"),
                        QJsonDocument::fromJson(partial.left(end)).object(), at);
    }
}

// Through serve's gateway, the serial number and each reading in turn, each reply judged
// between its request and its arrival. It begins once /metrics shows a pass (or half the
// time is over), and pauses between requests, so that the polling gets passes of its own.
void readGateway(int port, const Truth &truth, Tally &tally, Ms until)
{
    constexpr int pauseMs = 250;
    const Ms latest = nowMs() + (until - nowMs()) / 2;
    while (tally.values(QStringLiteral("/metrics")) == 0 && nowMs() < latest)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ModbusTcpClient client(port, 20);
    quint16 transaction = 0;
    for (int turn = 0; nowMs() < until && client.isConnected(); ++turn) {
        if (turn > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const int r = turn % (readingCount + 1) - 1; // -1: the serial number
        const Ms sent = nowMs();
        const ModbusTcpClient::Reply reply = client.readInputRegisters(
            ++transaction, unitId, r < 0 ? 0xFF00 : readings[r].address, 2);
        const Ms received = nowMs();
        if (!reply.received || reply.exception != 0)
            continue;
        const QString face = QStringLiteral("gateway");
        if (reply.transaction != transaction || reply.words.size() != 2) {
            tally.count(face, false, [&] { return QStringLiteral("a reply out of step"); });
            continue;
        }
        const quint32 bits = quint32(reply.words[0]) << 16 | reply.words[1];
        if (r < 0) {
            tally.count(face, qint32(bits) == serial,
                        [&] { return QStringLiteral("serial %1").arg(qint32(bits)); });
            continue;
        }
        float value;
        std::memcpy(&value, &bits, sizeof value);
        tally.count(face, truth.plausible(r, double(value), sent, received), [&] {
            return QStringLiteral("%1 = %2").arg(QLatin1String(readings[r].key)).arg(double(value));
        });
    }
}

QByteArray bodyOf(const std::string &answer)
{
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? QByteArray() : QByteArray::fromStdString(answer.substr(at + 4));
}

// vt480 serve with every face on, each read all the time.
void runServe(const LineUnderTest &line, Tally &tally, Ms until, int brokerPort,
              const QString &passwordFile, const QString &prefix)
{
    MqttSubscriber subscriber([&](const MqttSubscriber::Message &m) {
        judgeMqtt(tally, line.truth(), prefix, m);
    });
    if (!subscriber.start(brokerPort))
        tally.count(QStringLiteral("setup"), false, [] { return QStringLiteral("no subscriber"); });
    ServeProcess serve;
    const ServingAddress web = serve.launchServing(
        program,
        {"serve", "--port", line.port(), "--id", QString::number(unitId),
         // Every reading each pass, as the judge takes each value for
         // one of its pass (not one of an earlier pass, kept with its time).
         "--energy-interval", "0", "--serial-interval", "0",
         // The gateway's replies are the line's here, judged as such: none
         // from the polling's (tst_gateway judges those).
         "--interval", "0.2", "--listen", "127.0.0.1:0", "--modbus-listen", "127.0.0.1:0",
         "--gateway-max-age", "0", "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(brokerPort),
         "--mqtt-user", MqttBroker::user, "--mqtt-password-file", passwordFile, "--mqtt-topic",
         prefix, "--mqtt-discovery", prefix + "/ha", "--mqtt-instance", prefix, "--mqtt-interval",
         "0"},
        60000);
    const int gatewayPort = web.isValid() ? serve.waitForGateway(60000) : 0;
    if (gatewayPort == 0) {
        tally.count(QStringLiteral("setup"), false, [&] {
            return QStringLiteral("serve did not start: %1").arg(QString::fromUtf8(serve.errors()));
        });
        return;
    }
    std::thread gateway([&] { readGateway(gatewayPort, line.truth(), tally, until); });
    while (nowMs() < until) {
        const Ms before = nowMs();
        const QByteArray metrics = bodyOf(loopbackGet(web.port, "/metrics", 10));
        judgeMetrics(tally, line.truth(), metrics, nowMs());
        const QByteArray json = bodyOf(loopbackGet(web.port, "/readings.json", 10));
        judgeReadingsJson(tally, line.truth(), json, nowMs());
        serve.readErrors(0); // kept, so that the pipe never fills
        std::this_thread::sleep_until(std::chrono::system_clock::now() +
                                      std::chrono::milliseconds(std::max<Ms>(0, 200 - (nowMs() - before))));
    }
    gateway.join();
}

// ---- The cases, side by side

struct Outcome
{
    bool done = false;
    QString setupError;
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
};

class CasePool
{
public:
    CasePool(std::vector<Row> rows, int brokerPort, QString passwordFile)
        : m_rows(std::move(rows)), m_outcomes(m_rows.size()), m_brokerPort(brokerPort),
          m_passwordFile(std::move(passwordFile))
    {
        for (size_t i = 0; i < m_rows.size(); ++i)
            m_queue.push_back(i);
        for (int w = 0; w < parallelCases; ++w)
            m_workers.emplace_back([this] { work(); });
    }
    ~CasePool()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.clear();
        }
        for (std::thread &t : m_workers)
            t.join();
    }
    CasePool(const CasePool &) = delete;
    CasePool &operator=(const CasePool &) = delete;

    // Waits for case i; false when it did not end within the bound.
    bool wait(size_t i, Outcome &out)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, std::chrono::milliseconds(caseBoundMs),
                             [&] { return m_outcomes[i].done; }))
            return false;
        out = m_outcomes[i];
        return true;
    }

private:
    void work()
    {
        for (;;) {
            size_t i = 0;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                    return;
                i = m_queue.front();
                m_queue.pop_front();
            }
            Outcome o;
            runCase(i, o);
            o.done = true;
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes[i] = o;
            m_done.notify_all();
        }
    }
    void runCase(size_t i, Outcome &o) const
    {
        const Row &row = m_rows[i];
        LineUnderTest line(row);
        if (!line.start(o.setupError))
            return;
        const Ms until = nowMs() + row.durationMs();
        switch (row.face) {
        case FaceKind::Read:
            runRead(line, *o.tally, until);
            break;
        case FaceKind::Watch:
            runWatch(line, *o.tally, until);
            break;
        case FaceKind::Serve:
            runServe(line, *o.tally, until, m_brokerPort, m_passwordFile,
                     QStringLiteral("case%1").arg(i));
            break;
        }
    }

    const std::vector<Row> m_rows;
    std::vector<Outcome> m_outcomes;
    const int m_brokerPort;
    const QString m_passwordFile;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<size_t> m_queue;
    std::vector<std::thread> m_workers;
};

} // namespace

class TestLateFaces : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void faultTable_data();
    void faultTable();

private:
    QTemporaryDir m_dir;
    MqttBroker m_broker;
    std::unique_ptr<CasePool> m_pool;
};

void TestLateFaces::initTestCase()
{
    VT480_REQUIRE_PEERS(peers::find(socatPath).isEmpty()
                            ? peers::missingText(socatPath, QStringLiteral("socat"))
                            : QByteArray());
    if (const QString missing = MqttBroker::missingProgram(); !missing.isEmpty())
        VT480_REQUIRE_PEERS(missing.toUtf8());
    QVERIFY(m_dir.isValid());
    QVERIFY(m_broker.prepare(m_dir.path()));
    QVERIFY(m_broker.start());
    m_pool = std::make_unique<CasePool>(allRows(), m_broker.port(), m_broker.passwordFile());
}

void TestLateFaces::cleanupTestCase()
{
    m_pool.reset(); // waits for the cases under way; those not begun are dropped
    m_broker.stop();
}

void TestLateFaces::faultTable_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("valuesExpected");
    const std::vector<Row> rows = allRows();
    for (size_t i = 0; i < rows.size(); ++i)
        QTest::newRow(qPrintable(rows[i].name)) << int(i) << rows[i].valuesExpected();
}

void TestLateFaces::faultTable()
{
    QFETCH(int, index);
    QFETCH(bool, valuesExpected);
    Outcome o;
    QVERIFY2(m_pool->wait(size_t(index), o), "the case did not end");
    QVERIFY2(o.setupError.isEmpty(), qPrintable(o.setupError));
    const Tally &t = *o.tally;
    const QString report = t.text();
    QVERIFY2(t.wrong() == 0, qPrintable(report));
    if (!valuesExpected)
        return;
    const Row row = allRows().at(size_t(index));
    const QStringList faces =
        row.face == FaceKind::Serve
            ? QStringList{"/metrics", "/readings.json", "MQTT states", "MQTT discovery", "gateway"}
            : QStringList{QLatin1String(faceName(row.face))};
    for (const QString &face : faces)
        QVERIFY2(t.values(face) > 0, qPrintable(QStringLiteral("no values on %1: %2").arg(face, report)));
}

QTEST_GUILESS_MAIN(TestLateFaces)
#include "tst_latefaces.moc"
