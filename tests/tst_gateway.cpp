// SPDX-License-Identifier: MIT
// The Modbus TCP gateway in process, in front of simulated meters: what each request gets
// back and how it is counted, clients that misbehave (which must cost the others nothing), the
// limits on clients, and the line shared with the polling one exchange at a time.
#include "commands.h"
#include "exporter.h"
#include "coalescer.h"
#include "gateway.h"
#include "peergroup.h"
#include "lineowner.h"
#include "linestate.h"
#include "meter.h"
#include "poller.h"
#include "registermap.h"
#include "simmeter.h"
#include "stopflag.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int waitMs = 30000;
constexpr int longLimitMs = 600000; // a limit no case reaches
constexpr qint32 serial1 = 0x01020304;
constexpr qint32 serial2 = 0x0A0B0C0D;
const QByteArray readSerial = QByteArray::fromHex("04FF000002");
const QByteArray readScreens = QByteArray::fromHex("04FE00000A");

// A Modbus TCP frame: transaction id, protocol 0, length, unit id, PDU.
QByteArray frame(quint16 tid, int unitId, const QByteArray &pdu)
{
    QByteArray f;
    f.append(char(tid >> 8)).append(char(tid & 0xFF)).append(2, '\0');
    f.append(char((pdu.size() + 1) >> 8)).append(char((pdu.size() + 1) & 0xFF));
    return f.append(char(unitId)).append(pdu);
}

// `request` sent on a blocking socket (with a receive time-out) and one whole frame read back;
// empty when none came. For clients on threads of their own.
QByteArray askOn(int fd, const QByteArray &request)
{
    if (send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return {};
    QByteArray reply(260, '\0');
    int got = 0;
    while (got < 6 || got < 6 + (quint8(reply[4]) << 8 | quint8(reply[5]))) {
        const ssize_t n = recv(fd, reply.data() + got, size_t(reply.size() - got), 0);
        if (n <= 0)
            return {};
        got += int(n);
    }
    return reply.left(got);
}

// Sends `request` and waits for one whole frame back; empty when none came.
QByteArray ask(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    QByteArray reply;
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        reply += socket.readAll();
        if (reply.size() >= 6 && reply.size() >= 6 + (quint8(reply[4]) << 8 | quint8(reply[5])))
            return reply;
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return {};
    }
}

// From 127.0.0.`from`: each its own address to the gateway's share per address.
bool connectTo(QTcpSocket &socket, int port, int from = 1)
{
    if (from != 1 && !socket.bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(from))))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(waitMs);
}

// A numeric IPv4 or IPv6 address as accept() would give it.
sockaddr_storage socketAddress(const QString &text)
{
    sockaddr_storage s{};
    const QByteArray address = text.toLatin1();
    if (text.contains(QLatin1Char(':'))) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.constData(), &in6.sin6_addr);
        std::memcpy(&s, &in6, sizeof in6);
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address.constData(), &in.sin_addr);
        std::memcpy(&s, &in, sizeof in);
    }
    return s;
}

// A client that never reads: a small receive buffer, and as many requests as its socket takes
// without waiting.
int floodWithoutReading(int port)
{
    const int fd = connectLoopback(port, 2048);
    if (fd < 0)
        return -1;
    for (quint16 tid = 0; tid < 20000; ++tid) {
        const QByteArray request = frame(tid, 1, readScreens);
        if (send(fd, request.constData(), size_t(request.size()), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
            break;
    }
    return fd;
}

} // namespace

using vt480::GatewaySettings;
using vt480::LineOwner;
using vt480::ModbusGateway;

class TestGateway : public QObject
{
    Q_OBJECT

private slots:
    void defaultLimits();
    void answers_data();
    void answers();
    void badFramesCloseTheClient_data();
    void badFramesCloseTheClient();
    void slowClients_data();
    void slowClients();
    void peerGroups_data();
    void peerGroups();
    void addressRanges_data();
    void addressRanges();
    void maxAgeForPeers_data();
    void maxAgeForPeers();
    void maxAgePerClientAddress_data();
    void maxAgePerClientAddress();
    void oneAddressHoldsItsShare();
    void newcomerTakesTheIdlestSeat();
    void busyClientsKeepTheirSeats();
    void waitsForOneExchangeOfThePolling();
    void silentIdRests();
    void pollingsSilentMeterRests();
    void pollingKeepsItsShare();
    void clientsHaveTheLineBetweenPasses();
    void identicalReadsShareOneExchange();
    void coalescerRules();
    void answersNeverWrongOrMixed();
    void polledWordsServed_data();
    void polledWordsServed();
    void listensOnlyWhereTold_data();
    void listensOnlyWhereTold();
    void brokenListenerIsReported();

private:
    // A simulated line with meters 1 and 2, its owner (with the port open unless told) and a
    // gateway started on it.
    bool start(GatewaySettings settings = {}, bool open = true,
               const SimMeter::Options &meters = quietMeter({1, 2}));
    // The gateway's metric family of that name as a scrape would see it now; empty when none.
    prometheus::MetricFamily family(const std::string &name) const;
    double connectedClients() const;
    // vt480_gateway_requests_total's series, each as "function=F outcome=O: count".
    QStringList requestCounts() const;
    // How many requests vt480_gateway_line_wait_seconds has seen.
    quint64 lineWaits() const;
    // What the gateway said when it could not go on; empty while it goes on.
    QString failure() const
    {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        return m_failure;
    }

    mutable std::mutex m_failureMutex;
    QString m_failure;
    std::unique_ptr<SimMeter> m_sim;
    std::unique_ptr<vt480::LineState> m_state; // told by the gateway, which goes first
    std::unique_ptr<LineOwner> m_line;
    std::unique_ptr<ModbusGateway> m_gateway;
};

bool TestGateway::start(GatewaySettings settings, bool open, const SimMeter::Options &meters)
{
    m_gateway.reset();
    m_line.reset();
    m_sim = startMeter(meters);
    if (!m_sim)
        return false;
    m_sim->setSerialNumber(serial1, 1);
    m_sim->setSerialNumber(serial2, 2);
    m_line = std::make_unique<LineOwner>(m_sim->devicePath(), meters.baud);
    if (open && !m_line->take().link().open())
        return false;
    settings.address = *vt480::sys::ListenAddress::parse(QStringLiteral("127.0.0.1:0"));
    m_failure.clear();
    m_gateway = std::make_unique<ModbusGateway>(*m_line, settings, [this](const QString &why) {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        m_failure = why;
    });
    const QString error = m_gateway->start();
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return error.isEmpty();
}

prometheus::MetricFamily TestGateway::family(const std::string &name) const
{
    for (auto &f : m_gateway->metrics()->Collect()) {
        if (f.name == name)
            return f;
    }
    return {};
}

double TestGateway::connectedClients() const
{
    const prometheus::MetricFamily clients = family("vt480_gateway_clients");
    return clients.metric.empty() ? -1 : clients.metric.front().gauge.value;
}

QStringList TestGateway::requestCounts() const
{
    QStringList counts;
    for (const auto &metric : family("vt480_gateway_requests_total").metric) {
        QStringList labels;
        for (const auto &label : metric.label)
            labels << QString::fromStdString(label.name + '=' + label.value);
        labels.sort();
        counts << labels.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                      QString::number(metric.counter.value);
    }
    counts.sort();
    return counts;
}

quint64 TestGateway::lineWaits() const
{
    const prometheus::MetricFamily waits = family("vt480_gateway_line_wait_seconds");
    return waits.metric.empty() ? 0 : waits.metric.front().histogram.sample_count;
}

void TestGateway::defaultLimits()
{
    // The README's bounds: 16 clients, 4 from one address, closed after 60 s without a request, after a pause of
    // over a second inside a request, and when a reply cannot be sent within 5 s; as a Limits
    // starts and as serve sets up its gateway. The cases below check the behaviour with short
    // limits.
    using vt480::gateway::Limits;
    const auto parsed = vt480::cli::parseServe(
        {"--port", "tcp://127.0.0.1:1502", "--modbus-listen", "127.0.0.1:0"});
    const auto *options = std::get_if<vt480::cli::ServeOptions>(&parsed);
    QVERIFY(options && options->lines.size() == 1 && options->lines.front().modbus);
    for (const Limits &limits : {Limits{}, options->lines.front().modbus->limits}) {
        QCOMPARE(limits.maxClients, 16);
        QCOMPARE(limits.perAddress, 4);
        QCOMPARE(limits.idleMs, 60000);
        QCOMPARE(limits.gapMs, 1000);
        QCOMPARE(limits.sendMs, 5000);
    }
}

void TestGateway::answers_data()
{
    QTest::addColumn<bool>("allowWrite");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("unitId");
    QTest::addColumn<QByteArray>("request"); // PDU, hex
    QTest::addColumn<QByteArray>("reply");   // PDU, hex
    QTest::addColumn<bool>("reachesMeter");
    QTest::addColumn<QString>("outcome"); // its label in vt480_gateway_requests_total

    QTest::newRow("read") << false << "" << 1 << QByteArray("04FF000002") << QByteArray("040401020304") << true << "reply";
    QTest::newRow("read the second meter") << false << "" << 2 << QByteArray("04FF000002") << QByteArray("04040A0B0C0D") << true << "reply";
    QTest::newRow("the meter's exception passed on") << false << "" << 1 << QByteArray("0400000002") << QByteArray("8402") << true << "exception";
    QTest::newRow("holding registers, the meter's refusal passed on") << false << "" << 1 << QByteArray("03FF000002") << QByteArray("8301") << true << "exception";
    QTest::newRow("write refused") << false << "" << 1 << QByteArray("10FE0000010200FF") << QByteArray("9001") << false << "refused";
    QTest::newRow("single write refused") << false << "" << 1 << QByteArray("06FF120007") << QByteArray("8601") << false << "refused";
    QTest::newRow("write allowed") << true << "" << 1 << QByteArray("10FE0000010200FF") << QByteArray("10FE000001") << true << "reply";
    QTest::newRow("single write allowed, the meter's refusal") << true << "" << 1 << QByteArray("06FF120007") << QByteArray("8601") << true << "exception";
    QTest::newRow("coils") << true << "" << 1 << QByteArray("0100000008") << QByteArray("8101") << false << "refused";
    QTest::newRow("unknown function with fields") << false << "" << 1 << QByteArray("2B0E0100") << QByteArray("AB01") << false << "refused";
    QTest::newRow("no registers") << false << "" << 1 << QByteArray("04FF000000") << QByteArray("8403") << false << "refused";
    QTest::newRow("126 registers") << false << "" << 1 << QByteArray("040010007E") << QByteArray("8403") << false << "refused";
    QTest::newRow("write count against its bytes") << true << "" << 1 << QByteArray("10FE0000020200FF") << QByteArray("9003") << false << "refused";
    QTest::newRow("broadcast") << true << "" << 0 << QByteArray("10FE0000010200FF") << QByteArray("900A") << false << "refused";
    QTest::newRow("no meter's id") << false << "" << 248 << QByteArray("04FF000002") << QByteArray("840A") << false << "refused";
    QTest::newRow("no meter at that id") << false << "" << 9 << QByteArray("04FF000002") << QByteArray("840B") << true << "no_answer";
    QTest::newRow("silent meter") << false << "silent" << 1 << QByteArray("04FF000002") << QByteArray("840B") << true << "no_answer";
    QTest::newRow("reply with a bad CRC") << false << "crc" << 1 << QByteArray("04FF000002") << QByteArray("840B") << true << "invalid_reply";
    QTest::newRow("port not open") << false << "closed" << 1 << QByteArray("04FF000002") << QByteArray("840A") << false << "line_down";
    QTest::newRow("dongle pulled out") << false << "pulled" << 1 << QByteArray("04FF000002") << QByteArray("840A") << false << "line_down";
}

void TestGateway::answers()
{
    QFETCH(bool, allowWrite);
    QFETCH(QString, fault);
    QFETCH(int, unitId);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(bool, reachesMeter);
    QFETCH(QString, outcome);
    GatewaySettings settings;
    settings.allowWrite = allowWrite;
    m_gateway.reset();
    m_state = std::make_unique<vt480::LineState>(QStringLiteral("line"), QVector<int>{1, 2});
    settings.state = m_state.get();
    QVERIFY(start(settings, fault != QLatin1String("closed")));
    SimMeter::Faults faults;
    faults.silent = fault == QLatin1String("silent");
    faults.corruptCrc = fault == QLatin1String("crc");
    m_sim->setFaults(faults, 1);
    if (fault == QLatin1String("pulled"))
        m_sim->closeLine();
    m_sim->resetCounts();

    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    QCOMPARE(ask(client, frame(0x1234, unitId, QByteArray::fromHex(request))).toHex().toUpper(),
             frame(0x1234, unitId, QByteArray::fromHex(reply)).toHex().toUpper());
    QCOMPARE(m_sim->requestCount() > 0, reachesMeter);
    // A write reaches the meter only when it is answered as done.
    QCOMPARE(m_sim->writeCount(), reply.startsWith("10") ? 1 : 0);
    // Counted once, under its function in two decimal digits and its outcome; only a request
    // that the gateway itself refused never waited for the line.
    const QString function = QString::number(quint8(QByteArray::fromHex(request).at(0)))
                                 .rightJustified(2, QLatin1Char('0'));
    QCOMPARE(requestCounts(), QStringList{"function=" + function + " outcome=" + outcome + ": 1"});
    QCOMPARE(lineWaits(), quint64(outcome == QLatin1String("refused") ? 0 : 1));
    // What went to the line is in the line's ring, as the gateway's, with what it asked; a
    // port that failed had no exchange with the meter.
    const std::vector<vt480::ExchangeRecord> ring = m_state->exchangesSince();
    const QByteArray pdu = QByteArray::fromHex(request);
    QCOMPARE(ring.size(), size_t(reachesMeter && fault != QLatin1String("pulled") ? 1 : 0));
    for (const vt480::ExchangeRecord &r : ring) {
        QVERIFY(r.gateway);
        QCOMPARE(r.unitId, unitId);
        QCOMPARE(r.function, int(quint8(pdu[0])));
        QCOMPARE(r.address, (int(quint8(pdu[1])) << 8) | quint8(pdu[2]));
        QCOMPARE(r.outcome == ExchangeOutcome::Answered, outcome == QLatin1String("reply"));
        // A failure keeps the request as it went out: the unit id, the PDU, the CRC.
        if (r.outcome != ExchangeOutcome::Answered)
            QCOMPARE(r.sent.mid(1, pdu.size()), pdu);
    }
    // The connection goes on, framed as before.
    const QByteArray next = ask(client, frame(0x1235, 1, readSerial));
    QCOMPARE(next.left(2), QByteArray::fromHex("1235"));
    // The status page's count of the line's gateway is the metrics' own, the client still in.
    const vt480::LineUsers users = m_state->snapshot().users;
    QVERIFY(users.gateway);
    QCOMPARE(users.gatewayClients, 1);
    QCOMPARE(users.gatewayRequests, qint64(2));
}

// Reads waiting at one moment for the same words share one exchange; each client gets the
// reply under its own transaction id. A write never joins, and other words are a group of
// their own. (A write to the same meter closes its group to later reads: coalescerRules.)
void TestGateway::identicalReadsShareOneExchange()
{
    GatewaySettings settings;
    settings.allowWrite = true;
    QVERIFY(start(settings));
    m_sim->resetCounts();
    constexpr int same = 8;
    const QByteArray writeScreen = QByteArray::fromHex("10FE0000010200FF");
    std::vector<QByteArray> replies(same + 2);
    std::vector<std::thread> clients;
    {
        // The line held, as by another user's exchange, while every request comes in.
        const LineOwner::Turn held = m_line->take();
        for (int c = 0; c < same + 2; ++c) {
            const QByteArray pdu = c < same ? readSerial : c == same ? readScreens : writeScreen;
            clients.emplace_back([this, c, pdu, &replies] {
                // Each from an address of its own: one address holds only a few seats.
                const int fd = connectLoopback(m_gateway->port(), 0, waitMs / 1000, 2 + c);
                if (fd < 0)
                    return;
                // The write to the other meter, which closes no group of this one's reads.
                replies[size_t(c)] = askOn(fd, frame(quint16(0x100 + c), c > same ? 2 : 1, pdu));
                ::close(fd);
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_gateway->waiting(), same + 2, waitMs);
    }
    for (std::thread &t : clients)
        t.join();
    for (int c = 0; c < same; ++c)
        QCOMPARE(replies[size_t(c)].toHex(), frame(quint16(0x100 + c), 1, QByteArray::fromHex("040401020304")).toHex());
    QCOMPARE(replies[same].left(2), QByteArray::fromHex("0108"));
    QCOMPARE(replies[same + 1].toHex(), frame(quint16(0x100 + same + 1), 2, QByteArray::fromHex("10FE000001")).toHex());
    // One exchange for the eight reads of the serial number, one for the screens, one write.
    QCOMPARE(m_sim->requestCount(), 3);
    QCOMPARE(requestCounts(), (QStringList{"function=04 outcome=coalesced: 7",
                                           "function=04 outcome=reply: 2",
                                           "function=16 outcome=reply: 1"}));
}

// Who joins whose exchange, without a line: a read joins the open group of the same words of
// one meter until its leader's turn begins or a write goes to that meter.
void TestGateway::coalescerRules()
{
    using vt480::gateway::Coalescer;
    using vt480::gateway::Reply;
    Coalescer c;
    const Coalescer::Ticket a = c.join(1, readSerial);
    QVERIFY(a.leads());
    QVERIFY(!c.join(1, readSerial).leads());     // the same words: follows
    QVERIFY(c.join(2, readSerial).leads());      // another meter's
    QVERIFY(c.join(1, readScreens).leads());     // other words
    const Coalescer::Ticket follower = c.join(1, readSerial);
    QVERIFY(!follower.leads());
    c.close(a); // a's turn began: later reads wait for an exchange of their own
    const Coalescer::Ticket b = c.join(1, readSerial);
    QVERIFY(b.leads());
    c.writing(1); // b's group is closed to reads after the write, not its followers before
    QVERIFY(c.join(1, readSerial).leads());
    QVERIFY(!c.join(2, readSerial).leads()); // the write was to meter 1 only

    c.publish(a, Reply{0, QByteArray::fromHex("040401020304")});
    const std::optional<Reply> got = c.wait(follower);
    QVERIFY(got);
    QCOMPARE(got->pdu.toHex(), QByteArray("040401020304"));
    // Stopped: a follower whose leader has not answered gets nothing, and does not wait.
    const Coalescer::Ticket late = c.join(2, readSerial);
    c.stop();
    QVERIFY(!c.wait(late));
}

// Many clients reading polled and unpolled words while the meter's values change all the
// time: every answer, from the polling's reply, from another's exchange or from the line, holds
// words the meter held within the bound before the request and the reply, under the client's
// own transaction id and unit id.
void TestGateway::answersNeverWrongOrMixed()
{
    constexpr int maxAgeMs = 300;
    GatewaySettings settings;
    settings.maxAgeMs = maxAgeMs;
    QVERIFY(start(settings, true, quietMeter({1, 2})));
    // The values the meter held, each from its moment on: voltage of meter 1 counts up.
    using Clock = std::chrono::steady_clock;
    std::mutex historyMutex;
    std::vector<std::pair<Clock::time_point, quint32>> history;
    const auto set = [&](quint32 n) {
        const std::lock_guard<std::mutex> lock(historyMutex);
        history.emplace_back(Clock::now(), n);
        m_sim->setWord(regmap::volts.address, quint16(n >> 16), 1);
        m_sim->setWord(regmap::volts.address + 1, quint16(n & 0xFFFF), 1);
    };
    set(0x10000);
    vt480::PollSettings poll;
    poll.port = m_sim->devicePath();
    poll.ids = {1, 2};
    poll.intervalMs = 0;
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, poll, {}, stop); });
    std::atomic<bool> going{true};
    std::thread changer([&] {
        for (quint32 n = 0x10001; going; ++n) {
            set(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    std::atomic<int> wrong{0}, mixed{0}, answered{0};
    constexpr int clientCount = 8;
    std::vector<std::thread> clients;
    clients.reserve(clientCount);
    for (int c = 0; c < clientCount; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connectLoopback(m_gateway->port(), 0, waitMs / 1000, 2 + c);
            const int unitId = 1 + c % 2;
            for (auto tid = quint16(c << 12); fd >= 0 && going; ++tid) {
                const bool volts = c < 6; // the others read the serial numbers
                const QByteArray pdu = volts ? QByteArray::fromHex("0400100002") : readSerial;
                const Clock::time_point asked = Clock::now();
                const QByteArray r = askOn(fd, frame(tid, unitId, pdu));
                const Clock::time_point got = Clock::now();
                if (r.size() != 13 || r.left(2) != frame(tid, unitId, {}).left(2) ||
                    quint8(r[6]) != unitId || quint8(r[7]) != 0x04) {
                    ++mixed;
                    continue;
                }
                ++answered;
                const quint32 n = quint32(quint8(r[9])) << 24 | quint32(quint8(r[10])) << 16 |
                                  quint32(quint8(r[11])) << 8 | quint8(r[12]);
                if (!volts) {
                    wrong += n != quint32(unitId == 1 ? serial1 : serial2);
                    continue;
                }
                if (unitId == 2)
                    continue; // meter 2's voltage does not change
                // Held at some moment from the bound (and a little) before the request on.
                const Clock::time_point from = asked - std::chrono::milliseconds(maxAgeMs + 50);
                const std::lock_guard<std::mutex> lock(historyMutex);
                bool held = false;
                for (size_t i = 0; i < history.size() && !held; ++i) {
                    const Clock::time_point until =
                        i + 1 < history.size() ? history[i + 1].first : Clock::time_point::max();
                    held = history[i].second == n && history[i].first <= got && until >= from;
                }
                wrong += !held;
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(answered > 2000, waitMs);
    going = false;
    for (std::thread &t : clients)
        t.join();
    changer.join();
    stop.request();
    polling.join();
    QCOMPARE(mixed.load(), 0);
    QCOMPARE(wrong.load(), 0);
    const QString counts = requestCounts().join(QLatin1Char(' '));
    QVERIFY2(counts.contains(QLatin1String("outcome=cached")), qPrintable(counts));
}

void TestGateway::polledWordsServed_data()
{
    QTest::addColumn<int>("maxAgeMs"); // -1: none given, a poll period and a half
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QByteArray>("request"); // PDU, hex
    QTest::addColumn<bool>("fromPolling");
    // The serial number (0xFF00, 2 words) and the voltage (0x0000, 2 words) are the polling's
    // reads; the screens (0xFE00) are not.
    QTest::newRow("polled, within the bound") << 600000 << 60000 << QByteArray("04FF000002") << true;
    QTest::newRow("polled, the first of its words") << 600000 << 60000 << QByteArray("04FF000001") << true;
    QTest::newRow("polled, bound 0") << 0 << 60000 << QByteArray("04FF000002") << false;
    QTest::newRow("spans a polled read and more") << 600000 << 60000 << QByteArray("04FF000003") << false;
    QTest::newRow("not polled") << 600000 << 60000 << QByteArray("04FE00000A") << false;
    QTest::newRow("holding registers") << 600000 << 60000 << QByteArray("03FF000002") << false;
    QTest::newRow("default bound, one period") << -1 << 300 << QByteArray("04FF000002") << true;
}

// A read of words that the polling read lately is answered with the meter's own reply to it,
// byte for byte, without an exchange; a change of the meter's words shows once the polling has
// read them again.
void TestGateway::polledWordsServed()
{
    QFETCH(int, maxAgeMs);
    QFETCH(int, intervalMs);
    QFETCH(QByteArray, request);
    QFETCH(bool, fromPolling);
    GatewaySettings settings;
    if (maxAgeMs >= 0)
        settings.maxAgeMs = maxAgeMs;
    QVERIFY(start(settings, true, quietMeter({1})));
    std::atomic<int> passes{0};
    vt480::PollEvents events;
    events.record = [&](const vt480::Record &) { ++passes; };
    vt480::PollSettings poll;
    poll.port = m_sim->devicePath();
    poll.intervalMs = intervalMs;
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, poll, events, stop); });
    const auto stopPolling = qScopeGuard([&] {
        stop.request();
        polling.join();
    });
    // The default bound is the time between the last two passes.
    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    // Just after a pass: its words are far younger than a period of 300 ms and more.
    const int seen = passes;
    QTRY_VERIFY_WITH_TIMEOUT(passes > std::max(seen, maxAgeMs < 0 ? 2 : 0), waitMs);
    const QByteArray pdu = QByteArray::fromHex(request);
    if (intervalMs >= 60000) { // the polling rests: whatever reaches the meter is the client's
        m_sim->resetCounts();
        const QByteArray reply = ask(client, frame(0x4242, 1, pdu));
        QCOMPARE(m_sim->requestCount(), fromPolling ? 0 : 1);
        if (request == "04FF000002")
            QCOMPARE(reply.toHex(), frame(0x4242, 1, QByteArray::fromHex("040401020304")).toHex());
        else if (request == "04FF000001")
            QCOMPARE(reply.toHex(), frame(0x4242, 1, QByteArray::fromHex("04020102")).toHex());
        // The meter's words change: the polling's reply is what the meter sent, and no more
        // than the bound old.
        m_sim->setSerialNumber(serial2, 1);
        const QByteArray again = ask(client, frame(0x4243, 1, pdu));
        if (request == "04FF000002")
            QCOMPARE(again.mid(7).toHex(), QByteArray(fromPolling ? "040401020304" : "04040a0b0c0d"));
    } else { // polling on: served from a pass, never from before the last change
        const QByteArray reply = ask(client, frame(0x4242, 1, pdu));
        QCOMPARE(reply.mid(7).toHex(), QByteArray("040401020304"));
        m_sim->setSerialNumber(serial2, 1);
        const int after = passes + 2;
        QTRY_VERIFY_WITH_TIMEOUT(passes >= after, waitMs);
        QCOMPARE(ask(client, frame(0x4243, 1, pdu)).mid(7).toHex(), QByteArray("04040a0b0c0d"));
    }
    const bool cached = requestCounts().join(QLatin1Char(' ')).contains(QLatin1String("outcome=cached"));
    QCOMPARE(cached, fromPolling);
}

void TestGateway::badFramesCloseTheClient_data()
{
    QTest::addColumn<QByteArray>("bytes"); // hex

    QTest::newRow("protocol id 1") << QByteArray("000100010006" "0104FF000002");
    QTest::newRow("length without a function code") << QByteArray("000100000001" "0104FF000002");
    QTest::newRow("length past the largest frame") << QByteArray("0001000000FF" "0104FF000002");
    QTest::newRow("length shorter than the request") << QByteArray("000100000004" "0104FF000002");
    QTest::newRow("exception code as a function") << QByteArray("000100000002" "0184");
    QTest::newRow("stalls in the header") << QByteArray("0001000000");
    QTest::newRow("stalls in the request") << QByteArray("000100000006" "0104FF");
    QTest::newRow("fewer bytes than its length") << QByteArray("00010000000A" "0104FF000002");
}

void TestGateway::badFramesCloseTheClient()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(start());
    QTcpSocket good;
    QTcpSocket bad;
    QVERIFY(connectTo(good, m_gateway->port()));
    QVERIFY(connectTo(bad, m_gateway->port()));
    bad.write(QByteArray::fromHex(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(bad.state(), QAbstractSocket::UnconnectedState, waitMs);
    QVERIFY2(bad.readAll().isEmpty(), "no answer to a frame that is not one");
    QCOMPARE(ask(good, frame(7, 1, readSerial)), frame(7, 1, QByteArray::fromHex("040401020304")));
}

void TestGateway::slowClients_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("limitMs"); // of that kind's wait
    QTest::addColumn<bool>("closed"); // before the gateway stops

    for (const char *kind : {"idle", "stalls in a request", "never reads its replies"}) {
        QTest::addRow("%s, within its limit", kind) << kind << longLimitMs << false;
        QTest::addRow("%s, past its limit", kind) << kind << 1000 << true;
    }
}

void TestGateway::slowClients()
{
    QFETCH(QString, kind);
    QFETCH(int, limitMs);
    QFETCH(bool, closed);
    GatewaySettings settings;
    if (kind == QLatin1String("idle"))
        settings.limits.idleMs = limitMs;
    else if (kind == QLatin1String("stalls in a request"))
        settings.limits.gapMs = limitMs;
    else
        settings.limits.sendMs = limitMs;
    QVERIFY(start(settings));

    QTcpSocket slow;
    int flood = -1;
    if (kind == QLatin1String("never reads its replies")) {
        flood = floodWithoutReading(m_gateway->port());
        QVERIFY(flood >= 0);
    } else {
        QVERIFY(connectTo(slow, m_gateway->port()));
        if (kind == QLatin1String("stalls in a request"))
            slow.write(frame(1, 1, readSerial).left(9));
    }
    // Meanwhile another client is served, request after request: the slow one holds no turn
    // of the line, whatever it waits for (the flood's replies fill its socket within these).
    QTcpSocket good;
    QVERIFY(connectTo(good, m_gateway->port()));
    for (quint16 tid = 0; tid < 3000; ++tid) {
        const QByteArray reply = ask(good, frame(tid, 2, readSerial));
        QCOMPARE(reply, frame(tid, 2, QByteArray::fromHex("04040A0B0C0D")));
    }
    if (closed)
        QTRY_COMPARE_WITH_TIMEOUT(connectedClients(), 1.0, waitMs);
    else
        QCOMPARE(connectedClients(), 2.0);
    // A stop ends every client, however slow.
    m_gateway->stop();
    QCOMPARE(connectedClients(), 0.0);
    if (flood >= 0)
        close(flood);
    else
        QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, waitMs);
}

// What counts as one address for the seats: an IPv4 address, or an IPv6 /64; an IPv4 address
// through an IPv6 socket as itself.
void TestGateway::peerGroups_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("one IPv4 address") << "192.0.2.7" << "192.0.2.7" << true;
    QTest::newRow("two IPv4 addresses") << "192.0.2.7" << "192.0.2.8" << false;
    QTest::newRow("one IPv6 /64") << "2001:db8:1:2::1" << "2001:db8:1:2:ffff::9" << true;
    QTest::newRow("two IPv6 /64s") << "2001:db8:1:2::1" << "2001:db8:1:3::1" << false;
    QTest::newRow("IPv4 through IPv6") << "::ffff:192.0.2.7" << "192.0.2.7" << true;
    QTest::newRow("IPv4 and an IPv6 of the same bits") << "::c000:207" << "192.0.2.7" << false;
}

void TestGateway::peerGroups()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(vt480::sys::peerGroup(socketAddress(a)) == vt480::sys::peerGroup(socketAddress(b)), same);
}

void TestGateway::addressRanges_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("range"); // as text() gives it; empty: refused
    QTest::newRow("one IPv4 address") << "10.0.0.7" << "10.0.0.7/32";
    QTest::newRow("an IPv4 prefix") << "10.0.0.0/24" << "10.0.0.0/24";
    QTest::newRow("every IPv4 address") << "0.0.0.0/0" << "0.0.0.0/0";
    QTest::newRow("one IPv6 address") << "fd00::7" << "fd00::7/128";
    QTest::newRow("an IPv6 prefix of odd bits") << "fc00::/7" << "fc00::/7";
    QTest::newRow("IPv4 in IPv6 form") << "::ffff:10.0.0.0/120" << "10.0.0.0/24";
    QTest::newRow("IPv4 in IPv6 form, a prefix holding IPv6 too") << "::ffff:0.0.0.0/95" << "";
    QTest::newRow("bits past the prefix") << "10.0.0.7/24" << "";
    QTest::newRow("IPv6 bits past the prefix") << "fd00::1/64" << "";
    QTest::newRow("IPv4 prefix too long") << "10.0.0.0/33" << "";
    QTest::newRow("IPv6 prefix too long") << "fd00::/129" << "";
    QTest::newRow("a signed prefix") << "10.0.0.0/+24" << "";
    QTest::newRow("an empty prefix") << "10.0.0.0/" << "";
    QTest::newRow("a host name") << "localhost" << "";
    QTest::newRow("shortened IPv4") << "10.7" << "";
    QTest::newRow("IPv6 in brackets") << "[fd00::7]" << "";
    QTest::newRow("empty") << "" << "";
}

void TestGateway::addressRanges()
{
    QFETCH(QString, text);
    QFETCH(QString, range);
    const auto parsed = vt480::sys::AddressRange::parse(text);
    QCOMPARE(parsed ? parsed->text() : QString(), range);
}

void TestGateway::maxAgeForPeers_data()
{
    QTest::addColumn<QStringList>("rules"); // RANGE=ms
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("bound"); // -1: none, the line's default
    const QStringList site{"10.0.0.0/24=0", "10.0.0.7=5000", "fd00::/64=0"};
    QTest::newRow("no rules: the line's") << QStringList() << "10.0.0.1" << 2000;
    QTest::newRow("in a subnet") << site << "10.0.0.9" << 0;
    QTest::newRow("a host in its subnet: the narrowest") << site << "10.0.0.7" << 5000;
    QTest::newRow("outside every range") << site << "10.0.1.9" << 2000;
    QTest::newRow("IPv4 through IPv6") << site << "::ffff:10.0.0.9" << 0;
    QTest::newRow("IPv6 in its /64") << site << "fd00::1234" << 0;
    QTest::newRow("IPv6 outside") << site << "fd00:0:0:1::1" << 2000;
    QTest::newRow("the IPv6 of an IPv4's bits") << site << "::a00:9" << 2000;
    QTest::newRow("outside, no line bound") << QStringList{"10.0.0.0/8=0"} << "192.0.2.1" << -1;
    QTest::newRow("prefix of odd bits, inside") << QStringList{"192.0.2.128/25=0"} << "192.0.2.200" << 0;
    QTest::newRow("prefix of odd bits, outside") << QStringList{"192.0.2.128/25=0"} << "192.0.2.127" << 2000;
}

// A client's bound is that of the narrowest range holding its address, or else the line's.
void TestGateway::maxAgeForPeers()
{
    QFETCH(QStringList, rules);
    QFETCH(QString, peer);
    QFETCH(int, bound);
    std::vector<vt480::gateway::MaxAgeFor> parsed;
    for (const QString &rule : rules) {
        const auto range = vt480::sys::AddressRange::parse(rule.section(QLatin1Char('='), 0, 0));
        QVERIFY(range);
        parsed.push_back({*range, rule.section(QLatin1Char('='), 1).toInt()});
    }
    const std::optional<int> line = bound < 0 ? std::nullopt : std::optional<int>(2000);
    QCOMPARE(vt480::gateway::maxAgeFor(parsed, socketAddress(peer), line).value_or(-1), bound);
}

void TestGateway::maxAgePerClientAddress_data()
{
    QTest::addColumn<QStringList>("rules"); // RANGE=ms
    QTest::addColumn<bool>("firstFromLine");  // 127.0.0.1's reads
    QTest::addColumn<bool>("secondFromLine"); // 127.0.0.2's
    QTest::newRow("one address always from the line")
        << QStringList{"127.0.0.2=0"} << false << true;
    QTest::newRow("a subnet from the line, a host in it cached")
        << QStringList{"127.0.0.0/8=0", "127.0.0.1=600000"} << false << true;
    QTest::newRow("no rule holds them") << QStringList{"10.0.0.0/8=0"} << false << false;
}

// Two clients read the same polled words at once, one from each address: the one whose bound
// is 0 always reaches the meter, the other is answered from the polling's reply.
void TestGateway::maxAgePerClientAddress()
{
    QFETCH(QStringList, rules);
    QFETCH(bool, firstFromLine);
    QFETCH(bool, secondFromLine);
    GatewaySettings settings;
    settings.maxAgeMs = 600000;
    for (const QString &rule : rules) {
        const auto range = vt480::sys::AddressRange::parse(rule.section(QLatin1Char('='), 0, 0));
        QVERIFY(range);
        settings.maxAgeFor.push_back({*range, rule.section(QLatin1Char('='), 1).toInt()});
    }
    QVERIFY(start(settings, true, quietMeter({1})));
    std::atomic<int> passes{0};
    vt480::PollEvents events;
    events.record = [&](const vt480::Record &) { ++passes; };
    vt480::PollSettings poll;
    poll.port = m_sim->devicePath();
    poll.intervalMs = 600000; // one pass, then the line is the clients'
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, poll, events, stop); });
    const auto stopPolling = qScopeGuard([&] {
        stop.request();
        polling.join();
    });
    QTcpSocket first;
    QTcpSocket second;
    QVERIFY(connectTo(first, m_gateway->port(), 1));
    QVERIFY(connectTo(second, m_gateway->port(), 2));
    QTRY_VERIFY_WITH_TIMEOUT(passes > 0, waitMs);
    m_sim->resetCounts();
    for (quint16 tid = 1; tid <= 3; ++tid) {
        QCOMPARE(ask(first, frame(tid, 1, readSerial)).toHex(),
                 frame(tid, 1, QByteArray::fromHex("040401020304")).toHex());
        QCOMPARE(ask(second, frame(tid, 1, readSerial)).toHex(),
                 frame(tid, 1, QByteArray::fromHex("040401020304")).toHex());
    }
    QCOMPARE(m_sim->requestCount(), 3 * (int(firstFromLine) + int(secondFromLine)));
    const int cached = 3 * (int(!firstFromLine) + int(!secondFromLine));
    const int replies = 6 - cached;
    QStringList expected;
    if (cached > 0)
        expected << QStringLiteral("function=04 outcome=cached: %1").arg(cached);
    if (replies > 0)
        expected << QStringLiteral("function=04 outcome=reply: %1").arg(replies);
    QCOMPARE(requestCounts(), expected);
}

// Sixteen idle sockets from one address hold four seats: each further one takes the seat of
// that address's client idle longest, and a client from another address is served at once.
void TestGateway::oneAddressHoldsItsShare()
{
    QVERIFY(start());
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 16; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*crowd.back(), m_gateway->port()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(connectedClients(), 4.0, waitMs);
    for (int i = 0; i < 12; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(crowd[size_t(i)]->state(), QAbstractSocket::UnconnectedState, waitMs);
    QTcpSocket other;
    QVERIFY(connectTo(other, m_gateway->port(), 2));
    QCOMPARE(ask(other, frame(99, 2, readSerial)), frame(99, 2, QByteArray::fromHex("04040A0B0C0D")));
    // The last four of the crowd kept their seats, and are served.
    for (int i = 12; i < 16; ++i) {
        const auto tid = quint16(i);
        QCOMPARE(ask(*crowd[size_t(i)], frame(tid, 1, readSerial)),
                 frame(tid, 1, QByteArray::fromHex("040401020304")));
    }
    QCOMPARE(connectedClients(), 5.0);
}

// Every seat taken, four each from four addresses: a newcomer from a fifth is served, and the
// client that has been idle longest (here the one that never asked) is the one closed.
void TestGateway::newcomerTakesTheIdlestSeat()
{
    QVERIFY(start());
    std::vector<std::unique_ptr<QTcpSocket>> seated;
    for (int i = 0; i < 16; ++i) {
        seated.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*seated.back(), m_gateway->port(), 1 + i / 4));
    }
    // All seated before any asks: a client is idle from when it was seated.
    QTRY_COMPARE_WITH_TIMEOUT(connectedClients(), 16.0, waitMs);
    constexpr size_t idlest = 6;
    for (size_t i = 0; i < seated.size(); ++i) {
        const auto tid = quint16(i);
        if (i != idlest)
            QCOMPARE(ask(*seated[i], frame(tid, 1, readSerial)).left(2), frame(tid, 1, {}).left(2));
    }
    QCOMPARE(connectedClients(), 16.0);
    QTcpSocket newcomer;
    QVERIFY(connectTo(newcomer, m_gateway->port(), 5));
    QCOMPARE(ask(newcomer, frame(99, 2, readSerial)), frame(99, 2, QByteArray::fromHex("04040A0B0C0D")));
    QTRY_COMPARE_WITH_TIMEOUT(seated[idlest]->state(), QAbstractSocket::UnconnectedState, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(connectedClients(), 16.0, waitMs);
    for (size_t i = 0; i < seated.size(); ++i) {
        const auto tid = quint16(100 + i);
        if (i != idlest)
            QCOMPARE(ask(*seated[i], frame(tid, 1, readSerial)).left(2), frame(tid, 1, {}).left(2));
    }
}

// Every seat taken by a client whose request waits for the line: none of them gives way, and
// the newcomer is the one closed; each waiting request is answered once the line is free.
void TestGateway::busyClientsKeepTheirSeats()
{
    QVERIFY(start());
    std::vector<std::unique_ptr<QTcpSocket>> seated;
    {
        const LineOwner::Turn held = m_line->take(); // the line busy meanwhile
        for (int i = 0; i < 16; ++i) {
            seated.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(connectTo(*seated.back(), m_gateway->port(), 1 + i / 4));
            seated.back()->write(frame(quint16(i), 1, readSerial));
            QVERIFY(seated.back()->waitForBytesWritten(waitMs));
        }
        // Their reads of the same words wait together, for one exchange.
        QTRY_COMPARE_WITH_TIMEOUT(m_gateway->waiting(), 16, waitMs);
        QTcpSocket newcomer;
        QVERIFY(connectTo(newcomer, m_gateway->port(), 5));
        QTRY_COMPARE_WITH_TIMEOUT(newcomer.state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(connectedClients(), 16.0);
    }
    for (size_t i = 0; i < seated.size(); ++i) {
        const QByteArray expected = frame(quint16(i), 1, QByteArray::fromHex("040401020304"));
        QByteArray reply = seated[i]->readAll();
        const QDeadlineTimer deadline(waitMs);
        while (reply.size() < expected.size() && seated[i]->waitForReadyRead(int(deadline.remainingTime())))
            reply += seated[i]->readAll();
        QCOMPARE(reply, expected);
    }
}

void TestGateway::waitsForOneExchangeOfThePolling()
{
    // A slow line (1200 baud, paced), polled without a pause: a pass over the meter is eleven
    // exchanges of about 0.15 s. A client's request sent as a pass begins must go on the line
    // after the exchange under way, not after the pass.
    QVERIFY(start({}, false, quietMeter({1}, 1200, true)));
    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    const QByteArray request = frame(42, 1, readScreens);
    const QByteArray clientFrame = QByteArray::fromHex("0104FE00000A");
    const QByteArray passBegins = QByteArray::fromHex("0104FF000002");

    const int clientFd = int(client.socketDescriptor());
    std::mutex mutex;
    QVector<QByteArray> sent; // the frames on the line, without CRC; "asked" where the client asked
    bool asked = false;
    vt480::PollSettings settings;
    settings.port = m_sim->devicePath();
    settings.baud = 1200;
    settings.intervalMs = 0;
    settings.trace = [&](const FrameEvent &event) {
        if (event.kind != FrameEvent::Kind::Sent)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        sent << event.frame.chopped(2);
        // The second pass, so that the first pass's opening of the port is behind.
        if (!asked && sent.count(passBegins) == 2) {
            asked = true;
            sent << QByteArray("asked");
            ::send(clientFd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            // Within this exchange the gateway reads the request and asks for its turn.
            const QDeadlineTimer bound(waitMs);
            while (m_line->waiting() == 0 && !bound.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, settings, {}, stop); });
    client.waitForReadyRead(waitMs);
    stop.request();
    polling.join();
    QCOMPARE(client.readAll().left(2), request.left(2));

    const std::lock_guard<std::mutex> lock(mutex);
    const int from = sent.indexOf("asked");
    const int at = sent.indexOf(clientFrame);
    QVERIFY(from >= 0);
    // Right after the exchange under way, whose turn the gateway waited for.
    QCOMPARE(at, from + 1);
}

// A unit id that failed to answer three requests in a row rests: the next ones are answered
// 0B at once, without the line.
void TestGateway::silentIdRests()
{
    QVERIFY(start({}, true, quietMeter({1})));
    m_sim->resetCounts();
    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    for (quint16 tid = 0; tid < 5; ++tid)
        QCOMPARE(ask(client, frame(tid, 9, readSerial)), frame(tid, 9, QByteArray::fromHex("840B")));
    QCOMPARE(m_sim->requestCount(), 3);
    QCOMPARE(requestCounts(), (QStringList{"function=04 outcome=no_answer: 3",
                                           "function=04 outcome=silent: 2"}));
    // Another id is not held back by it.
    QCOMPARE(ask(client, frame(6, 1, readSerial)), frame(6, 1, QByteArray::fromHex("040401020304")));
}

// The polling's own silent meter rests for the clients too.
void TestGateway::pollingsSilentMeterRests()
{
    QVERIFY(start({}, true, quietMeter({1})));
    std::mutex mutex;
    int failedPasses = 0; // of meter 2, which is not on the line
    vt480::PollEvents events;
    events.passFailed = [&](const QDateTime &, int id, const vt480::Failure &) {
        const std::lock_guard<std::mutex> lock(mutex);
        failedPasses += id == 2;
    };
    vt480::PollSettings settings;
    settings.port = m_sim->devicePath();
    settings.ids = {1, 2};
    settings.intervalMs = 0;
    settings.silentRetryMs = longLimitMs;
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, settings, events, stop); });
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 const std::lock_guard<std::mutex> lock(mutex);
                                 return failedPasses >= 3;
                             }()),
                             waitMs);
    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    const QByteArray reply = ask(client, frame(1, 2, readSerial));
    stop.request();
    polling.join();
    QCOMPARE(reply, frame(1, 2, QByteArray::fromHex("840B")));
    QCOMPARE(requestCounts(), QStringList{"function=04 outcome=silent: 1"});
}

// Sixteen clients read an id that nobody answers, without a pause, while a meter is polled:
// the passes go on.
void TestGateway::pollingKeepsItsShare()
{
    QVERIFY(start({}, true, quietMeter({1})));
    std::atomic<int> passes{0};
    vt480::PollEvents events;
    events.record = [&](const vt480::Record &) { ++passes; };
    vt480::PollSettings settings;
    settings.port = m_sim->devicePath();
    settings.intervalMs = 0;
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, settings, events, stop); });

    const QDeadlineTimer bound(waitMs);
    std::atomic<int> unanswered{0};
    constexpr int clientCount = 16;
    std::vector<std::thread> clients;
    clients.reserve(clientCount);
    for (int c = 0; c < clientCount; ++c) {
        // Each from an address of its own, within the share of one address.
        clients.emplace_back([&, c] {
            const int fd = connectLoopback(m_gateway->port(), 0, waitMs / 1000, 1 + c);
            for (quint16 tid = 0; fd >= 0 && passes < 10 && !bound.hasExpired(); ++tid) {
                const QByteArray request = frame(tid, 247, readSerial);
                unanswered += askOn(fd, request) == frame(tid, 247, QByteArray::fromHex("840B"));
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (std::thread &t : clients)
        t.join();
    stop.request();
    polling.join();
    QVERIFY2(passes >= 10, qPrintable(QStringLiteral("%1 passes").arg(passes.load())));
    QVERIFY(unanswered > 0);
}

// Between two passes the clients have the line to themselves, however long the pause.
void TestGateway::clientsHaveTheLineBetweenPasses()
{
    // Paced: the clients' exchanges take their time, as the polling's do; together they take
    // far longer than a pass.
    QVERIFY(start({}, true, quietMeter({1}, 9600, true)));
    std::atomic<int> passes{0};
    vt480::PollEvents events;
    events.record = [&](const vt480::Record &) { ++passes; };
    vt480::PollSettings settings;
    settings.port = m_sim->devicePath();
    settings.intervalMs = longLimitMs;
    vt480::StopFlag stop;
    std::thread polling([&] { vt480::poll(*m_line, settings, events, stop); });
    QTRY_COMPARE_WITH_TIMEOUT(passes.load(), 1, waitMs);
    QTcpSocket client;
    QVERIFY(connectTo(client, m_gateway->port()));
    QByteArrayList replies;
    for (quint16 tid = 0; tid < 50 && (replies.isEmpty() || !replies.last().isEmpty()); ++tid)
        replies << ask(client, frame(tid, 1, readSerial));
    stop.request();
    polling.join();
    QCOMPARE(replies.size(), 50);
    for (quint16 tid = 0; tid < 50; ++tid)
        QCOMPARE(replies.at(tid), frame(tid, 1, QByteArray::fromHex("040401020304")));
}

void TestGateway::listensOnlyWhereTold_data()
{
    QTest::addColumn<QString>("address");
    // The Modbus library took any address that begins with 0 for every interface.
    QTest::newRow("0.1.2.3") << "0.1.2.3:0";
    // An address of the documentation's own network, which this host does not have.
    QTest::newRow("not this host's") << "192.0.2.1:0";
}

void TestGateway::listensOnlyWhereTold()
{
    QFETCH(QString, address);
    m_sim = startMeter(quietMeter({1}));
    QVERIFY(m_sim);
    LineOwner line(m_sim->devicePath(), 9600);
    GatewaySettings settings;
    settings.address = *vt480::sys::ListenAddress::parse(address);
    ModbusGateway gateway(line, settings);
    QCOMPARE(gateway.start(), QStringLiteral("cannot serve Modbus TCP on %1: Cannot assign "
                                             "requested address")
                                  .arg(address));
}

void TestGateway::brokenListenerIsReported()
{
    QVERIFY(start());
    QCOMPARE(failure(), QString());
    // The gateway's listening socket, broken under it.
    int listener = -1;
    for (int fd = 0; fd < 1024 && listener < 0; ++fd) {
        if (isListeningOn(fd, m_gateway->port()))
            listener = fd;
    }
    QVERIFY(listener >= 0);
    QCOMPARE(::shutdown(listener, SHUT_RDWR), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!failure().isEmpty(), 30000);
    QVERIFY2(failure().startsWith(QLatin1String("the Modbus TCP gateway stopped: ")),
             qPrintable(failure()));
    // Said once, and the gateway still stops cleanly.
    m_gateway.reset();
}

QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
