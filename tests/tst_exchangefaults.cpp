// SPDX-License-Identifier: MIT
// The exchange under the faults that make a master take one reply for another's: a meter or
// gateway that answers late (just before the time-out, just after it, 100 and 300 ms after
// it, with and without jitter), replies cut short, from another unit, echoes, garbage and CRC
// errors; on a serial line (the simulated meter on a pseudo-terminal), over rtu+tcp:// (socat
// in front of it) and over Modbus TCP (pymodbus, held back as a slow gateway). Each exchange
// must end with the right outcome, and every value that comes out must be the one the meter
// held for that register at that moment.

#include "exporter.h"
#include "meter.h"
#include "peers.h"
#include "pymodbusslave.h"
#include "rtuconnection.h"
#include "simmeter.h"

#include <QtTest>

#include <cstring>
#include <memory>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace {

enum class Way { Serial, RtuOverTcp, Tcp };

const QString socat = QStringLiteral("/usr/bin/socat");
constexpr int timeoutMs = 200; // on every way: the serial default, so that rows compare
const QVector<quint16> addresses{0x004E, 0x0052, 0x0092, 0x00D2};
// pymodbus's fixed values at those addresses (tests/pymodbus_slave.py).
const QVector<float> pymodbusValues{50.0F, 5.25F, 1147.6F, 1208.0F};
constexpr int pymodbusUnit = 17;

float simValue(int pass, int i)
{
    return float(100 * (pass + 1) + i) + 0.5F;
}

float toFloat(const QVector<quint16> &words)
{
    const quint32 bits = (quint32(words[0]) << 16) | words[1];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The other end of the port, for as long as it lives.
class Peer
{
public:
    Peer(Way way, const SimMeter::Faults &faults)
    {
        if (way == Way::Tcp) {
            m_slave = std::make_unique<PymodbusSlave>();
            if (m_slave->start(pymodbusUnit, {"--tcp", "socket", "--late",
                                              QString::number(faults.lateMs), "--jitter",
                                              QString::number(faults.jitterMs)}))
                m_port = m_slave->device();
            else
                qWarning("pymodbus: %s", qPrintable(m_slave->errorString()));
            m_unit = pymodbusUnit;
            return;
        }
        m_sim = startMeter(quietMeter());
        if (!m_sim)
            return;
        m_sim->setFaults(faults);
        if (way == Way::Serial) {
            m_port = m_sim->devicePath();
            return;
        }
        m_socat.setProcessChannelMode(QProcess::ForwardedChannels);
        m_socat.start(socat, {QStringLiteral("-t"), QStringLiteral("0"),
                              QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork")
                                  .arg(m_reserved.port()),
                              QStringLiteral("FILE:%1,raw,echo=0").arg(m_sim->devicePath())});
        m_socat.waitForStarted();
        const QString port = QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(m_reserved.port());
        QDeadlineTimer deadline(20000);
        while (m_socat.state() == QProcess::Running && !deadline.hasExpired()) {
            RtuConnection probe(port, 9600);
            if (probe.open()) {
                m_port = port;
                break;
            }
            QTest::qWait(50);
        }
    }

    QString port() const { return m_port; }
    int unit() const { return m_unit; }
    SimMeter *sim() const { return m_sim.get(); }

private:
    std::unique_ptr<PymodbusSlave> m_slave;
    std::unique_ptr<SimMeter> m_sim;
    ReservedPort m_reserved;
    ChildProcess m_socat;
    QString m_port;
    int m_unit = 1;
};

QByteArray missingFor(Way way)
{
    if (way == Way::Tcp)
        return PymodbusSlave::missing();
    if (way == Way::RtuOverTcp && peers::find(socat).isEmpty())
        return peers::missingText(socat, QStringLiteral("socat"));
    return {};
}

using Outcomes = QVector<int>;

} // namespace

Q_DECLARE_METATYPE(Way)

class TestExchangeFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void neverAWrongValue_data();
    void neverAWrongValue();
    void transactionIdsCountUp();
    void silenceKept_data();
    void silenceKept();
    void strictMeterIgnoresAnEarlyRequest();
};

void TestExchangeFaults::neverAWrongValue_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<Outcomes>("allowed"); // each exchange ends with one of these
    QTest::addColumn<bool>("lateSeen");    // late bytes are discarded at least once

    using O = ExchangeOutcome;
    const Outcomes answered{int(O::Answered)};
    const Outcomes either{int(O::Answered), int(O::NoAnswer)};
    const Outcomes none{int(O::NoAnswer)};
    const QList<QPair<Way, const char *>> ways{
        {Way::Serial, "serial"}, {Way::RtuOverTcp, "rtu+tcp"}, {Way::Tcp, "tcp"}};
    for (const auto &[way, name] : ways) {
        for (const int jitter : {0, 40}) {
            const struct
            {
                int late;
                Outcomes allowed;
                bool lateSeen;
            } lateness[] = {{timeoutMs - 20, jitter ? either : answered, false},
                            {timeoutMs + 20, jitter ? either : none, !jitter},
                            {timeoutMs + 100, none, true},
                            {timeoutMs + 300, none, true}};
            for (const auto &l : lateness) {
                SimMeter::Faults f;
                f.lateMs = l.late;
                f.jitterMs = jitter;
                QTest::addRow("%s, %d ms late%s", name, l.late, jitter ? ", jitter 40" : "")
                    << way << f << l.allowed << l.lateSeen;
            }
        }
        if (way == Way::Tcp)
            continue; // the faults below are the simulated meter's
        const struct
        {
            const char *what;
            void (*set)(SimMeter::Faults &);
            O outcome;
        } faults[] = {
            {"cut short", [](SimMeter::Faults &f) { f.cutShort = true; }, O::CutShort},
            {"another unit", [](SimMeter::Faults &f) { f.wrongUnitId = 5; }, O::OtherUnit},
            {"echo", [](SimMeter::Faults &f) { f.echo = true; }, O::Echo},
            {"garbage", [](SimMeter::Faults &f) { f.garbageBefore = true; }, O::Garbage},
            {"CRC error", [](SimMeter::Faults &f) { f.corruptCrc = true; }, O::CrcError},
            {"byte count", [](SimMeter::Faults &f) { f.wrongByteCount = true; }, O::WrongShape},
            {"function", [](SimMeter::Faults &f) { f.wrongFunction = true; }, O::WrongShape},
        };
        for (const auto &fault : faults) {
            SimMeter::Faults f;
            fault.set(f);
            QTest::addRow("%s, %s", name, fault.what)
                << way << f << Outcomes{int(fault.outcome)} << false;
        }
    }
}

void TestExchangeFaults::neverAWrongValue()
{
    QFETCH(Way, way);
    QFETCH(SimMeter::Faults, faults);
    QFETCH(Outcomes, allowed);
    QFETCH(bool, lateSeen);
    VT480_REQUIRE_PEERS(missingFor(way));
    const Peer peer(way, faults);
    QVERIFY(!peer.port().isEmpty());
    RtuConnection link(peer.port(), 9600, LineTiming{timeoutMs, 0});
    QVERIFY(link.open());

    std::set<int> seen;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < addresses.size(); ++i) {
            if (SimMeter *sim = peer.sim())
                sim->setFloat(addresses[i], simValue(pass, i));
            const RegisterReply reply = link.readInputRegisters(addresses[i], 2, peer.unit());
            const int outcome = int(reply.outcome());
            seen.insert(outcome);
            QVERIFY2(allowed.contains(outcome),
                     qPrintable(QStringLiteral("pass %1, register %2: %3 (%4)")
                                    .arg(pass)
                                    .arg(i)
                                    .arg(exchangeoutcome::word(reply.outcome()), reply.reason())));
            if (reply.failed())
                continue;
            QCOMPARE(reply.words().size(), 2);
            const float expected = peer.sim() ? simValue(pass, i) : pymodbusValues[i];
            QCOMPARE(toFloat(reply.words()), expected);
            // The reply began no sooner than the meter was told to be late.
            if (faults.jitterMs == 0 && faults.lateMs > 0)
                QVERIFY2(reply.turnaroundUs() >= qint64(faults.lateMs - 30) * 1000,
                         qPrintable(QString::number(reply.turnaroundUs())));
        }
    }
    if (lateSeen)
        QVERIFY2(link.lateCount() > 0, "no late bytes were discarded");
    if (allowed == Outcomes{int(ExchangeOutcome::Answered)})
        QCOMPARE(link.lateCount(), 0);
}

// Modbus TCP: each request has a transaction id of its own, one more than the last.
void TestExchangeFaults::transactionIdsCountUp()
{
    VT480_REQUIRE_PEERS(PymodbusSlave::missing());
    const Peer peer(Way::Tcp, {});
    QVERIFY(!peer.port().isEmpty());
    RtuConnection link(peer.port(), 9600);
    QVector<int> ids;
    link.setTrace([&](const FrameEvent &e) {
        if (e.kind == FrameEvent::Kind::Sent)
            ids << ((quint8(e.frame[0]) << 8) | quint8(e.frame[1]));
    });
    QVERIFY(link.open());
    for (quint16 address : addresses)
        QVERIFY(!link.readInputRegisters(address, 2, peer.unit()).failed());
    QCOMPARE(ids, (QVector<int>{1, 2, 3, 4}));
}

// A strict meter hears every request: none starts within 3.5 characters of the last frame,
// at a baud rate where that is 3.5 characters' time and at one where it is the fixed 1.75 ms.
void TestExchangeFaults::silenceKept_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("faulty"); // replies that fail: the guard, then the silence
    QTest::newRow("9600") << 9600 << false;
    QTest::newRow("38400") << 38400 << false;
    QTest::newRow("9600, CRC errors") << 9600 << true;
}

void TestExchangeFaults::silenceKept()
{
    QFETCH(int, baud);
    QFETCH(bool, faulty);
    SimMeter::Options options = quietMeter({1}, baud, true);
    options.strict = true;
    const auto sim = startMeter(options);
    QVERIFY(sim);
    if (faulty) {
        SimMeter::Faults f;
        f.corruptCrc = true;
        sim->setFaults(f);
    }
    RtuConnection link(sim->devicePath(), baud);
    QVERIFY(link.open());
    const int exchanges = faulty ? 4 : 30;
    for (int i = 0; i < exchanges; ++i) {
        const RegisterReply reply = link.readInputRegisters(addresses[i % 4], 2, 1);
        QCOMPARE(reply.outcome(), faulty ? ExchangeOutcome::CrcError : ExchangeOutcome::Answered);
    }
    QCOMPARE(sim->ignoredRequests(), 0);
    QVERIFY2(sim->shortestSilenceUs() >= sim->frameSilenceUs(),
             qPrintable(QString::number(sim->shortestSilenceUs())));
}

// The control: a request that waits on the line behind another is heard only after the first
// one's reply, at once: the strict meter ignores it. At 1200 baud, where 3.5 characters are
// 29 ms, so that a busy machine cannot make it look like a silence.
void TestExchangeFaults::strictMeterIgnoresAnEarlyRequest()
{
    SimMeter::Options options = quietMeter({1}, 1200, true);
    options.strict = true;
    const auto sim = startMeter(options);
    QVERIFY(sim);
    const int fd = ::open(sim->devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    const QByteArray request = QByteArray::fromHex("0104ff00000241df");
    const QByteArray twice = request + request;
    QCOMPARE(::write(fd, twice.constData(), size_t(twice.size())), ssize_t(twice.size()));
    QTRY_COMPARE_WITH_TIMEOUT(sim->ignoredRequests(), 1, 10000);
    QCOMPARE(sim->replyCount(), 1);
    ::close(fd);
}

QTEST_GUILESS_MAIN(TestExchangeFaults)
#include "tst_exchangefaults.moc"
