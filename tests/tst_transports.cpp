// SPDX-License-Identifier: MIT
// The vt480 program over a network: Modbus TCP (over IPv4 and IPv6) and RTU frames over TCP,
// against pymodbus's TCP server with its socket framer and with its RTU framer, and against the
// simulated meter made reachable by socat as a transparent serial server would; the gap kept
// between requests and the time-out over a network, as --trace shows them.

#include "childprocess.h"
#include "exporter.h"
#include "meter.h"
#include "peers.h"
#include "pymodbusslave.h"
#include "simmeter.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
const QString socat = QStringLiteral("/usr/bin/socat");
constexpr int pymodbusUnit = 17;
const QByteArray serialText = "48012345"; // of the pymodbus slave and of the simulated meter

enum class Peer { PymodbusTcp, PymodbusTcpIpv6, PymodbusRtuOverTcp, SocatToSimulatedMeter };

int countLines(const QByteArray &text, const QByteArray &part)
{
    int n = 0;
    for (const QByteArray &line : text.split('\n'))
        n += line.contains(part) ? 1 : 0;
    return n;
}

// A line of --trace: its time stamp in ms since the epoch, "->", "<-" or "==", and the rest.
struct TraceLine
{
    qint64 ms = 0;
    QByteArray kind;
    QByteArray rest;
};

// The --trace lines among the messages on stderr.
QVector<TraceLine> traceLines(const QByteArray &err)
{
    QVector<TraceLine> lines;
    for (const QByteArray &line : err.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3 || !QList<QByteArray>{"->", "<-", "=="}.contains(parts[1]))
            continue;
        const QDateTime stamp =
            QDateTime::fromString(QString::fromLatin1(parts[0]), Qt::ISODateWithMs);
        if (stamp.isValid())
            lines.push_back({stamp.toMSecsSinceEpoch(), parts[1], line.mid(parts[0].size() + 4)});
    }
    return lines;
}

bool accepts(int tcpPort)
{
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(tcpPort));
    return probe.waitForConnected(1000);
}

// Whatever answers at the other end of the network, for as long as it lives.
class NetworkPeer
{
public:
    // Starts `peer`; empty port(), with a warning, when it does not come up.
    explicit NetworkPeer(Peer peer, int tcpPort = 0)
    {
        if (peer != Peer::SocatToSimulatedMeter) {
            m_slave = std::make_unique<PymodbusSlave>();
            const QString framer = peer == Peer::PymodbusRtuOverTcp ? QStringLiteral("rtu")
                                                                    : QStringLiteral("socket");
            const QString host = peer == Peer::PymodbusTcpIpv6 ? QStringLiteral("::1")
                                                               : QStringLiteral("127.0.0.1");
            if (m_slave->start(pymodbusUnit, {"--tcp", framer, "--listen-host", host,
                                              "--listen-port", QString::number(tcpPort)}))
                m_port = m_slave->device();
            else
                qWarning("pymodbus: %s", qPrintable(m_slave->errorString()));
            m_unit = pymodbusUnit;
            return;
        }
        m_sim = startMeter();
        const int port = tcpPort ? tcpPort : m_reserved.port();
        if (!m_sim || port == 0)
            return;
        // One connection after the other, each handed the meter's line as it is. -t 0: the
        // process that served a connection lets go of the line as soon as it closes, instead of
        // reading the replies meant for the next one for another half second.
        m_socat.setProcessChannelMode(QProcess::ForwardedChannels);
        m_socat.start(socat, {QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                              QStringLiteral("FILE:%1,raw,echo=0").arg(m_sim->devicePath())});
        m_socat.waitForStarted();
        QDeadlineTimer deadline(20000);
        while (m_socat.state() == QProcess::Running && !deadline.hasExpired() && !accepts(port))
            QTest::qWait(50);
        if (accepts(port))
            m_port = QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(port);
        else
            qWarning("socat does not listen on port %d", port);
    }

    QString port() const { return m_port; }
    int unit() const { return m_unit; }

private:
    std::unique_ptr<PymodbusSlave> m_slave;
    std::unique_ptr<SimMeter> m_sim;
    ReservedPort m_reserved; // socat's, unless the test gives one
    ChildProcess m_socat;
    QString m_port;
    int m_unit = 1;
};

// What `peer` needs that is missing, as peers::missingText() gives it; empty when nothing is.
QByteArray missingFor(Peer peer)
{
    if (peer != Peer::SocatToSimulatedMeter)
        return PymodbusSlave::missing();
    return peers::find(socat).isEmpty() ? peers::missingText(socat, QStringLiteral("socat"))
                                        : QByteArray();
}

ProcessRun vt480(const QStringList &args)
{
    return runProcess(program, args);
}

} // namespace

Q_DECLARE_METATYPE(Peer)

class TestTransports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandsThroughEachTransport_data();
    void commandsThroughEachTransport();
    void gapBetweenRequests_data();
    void gapBetweenRequests();
    void defaultTimeoutOverNetwork_data();
    void defaultTimeoutOverNetwork();
    void lostConnectionIsRetried_data();
    void lostConnectionIsRetried();
};

void TestTransports::commandsThroughEachTransport_data()
{
    QTest::addColumn<Peer>("peer");
    // As --trace shows it; over Modbus TCP the first request carries transaction id 1.
    QTest::addColumn<QByteArray>("firstRequest");
    QTest::newRow("Modbus TCP, pymodbus")
        << Peer::PymodbusTcp << QByteArray("-> 00 01 00 00 00 06 11 04 FF 00 00 02\n");
    QTest::newRow("Modbus TCP over IPv6, pymodbus")
        << Peer::PymodbusTcpIpv6 << QByteArray("-> 00 01 00 00 00 06 11 04 FF 00 00 02\n");
    QTest::newRow("RTU over TCP, pymodbus")
        << Peer::PymodbusRtuOverTcp << QByteArray("-> 11 04 FF 00 00 02 43 4F\n");
    QTest::newRow("RTU over TCP, socat to the simulated meter")
        << Peer::SocatToSimulatedMeter << QByteArray("-> 01 04 FF 00 00 02 41 DF\n");
}

void TestTransports::commandsThroughEachTransport()
{
    QFETCH(Peer, peer);
    VT480_REQUIRE_PEERS(missingFor(peer));
    QFETCH(QByteArray, firstRequest);
    const NetworkPeer at(peer);
    QVERIFY(!at.port().isEmpty());
    if (peer == Peer::PymodbusTcpIpv6)
        QVERIFY2(at.port().startsWith(QLatin1String("tcp://[::1]:")), qPrintable(at.port()));
    const QString id = QString::number(at.unit());

    const ProcessRun read =
        vt480({"read", "--port", at.port(), "--id", id, "--format", "json", "--trace"});
    QVERIFY2(read.exitCode == 0, read.err.constData());
    QVERIFY2(read.out.contains("\"serial\": " + serialText), read.out.constData());
    QVERIFY2(read.out.contains("\"voltage_v\": 230.1"), read.out.constData());
    QVERIFY2(read.err.contains(firstRequest), read.err.constData());

    const ProcessRun watch =
        vt480({"watch", "--port", at.port(), "--id", id, "--count", "2", "--interval", "0"});
    QVERIFY2(watch.exitCode == 0, watch.err.constData());
    QCOMPARE(countLines(watch.out, "," + serialText + ","), 2);

    const ProcessRun screens = vt480({"screens", "set", "--port", at.port(), "--id", id,
                                      "--count", "5"});
    QVERIFY2(screens.exitCode == 0, screens.err.constData());
    QVERIFY2(screens.out.startsWith("count 5\n"), screens.out.constData());

    // Ids only: the gateway, not vt480, sets the line's baud rate.
    const QString silentId = QString::number(at.unit() + 1);
    const ProcessRun scan = vt480({"scan", "--port", at.port(), "--ids", silentId + "," + id,
                                   "--timeout", "300"});
    QVERIFY2(scan.exitCode == 0, scan.err.constData());
    // The site file's entry names no baud rate either; a port that YAML would read otherwise
    // (IPv6's brackets) is quoted.
    const QString port = at.port().contains('[') ? '"' + at.port() + '"' : at.port();
    QCOMPARE(scan.out, "id " + id.toUtf8() + ", serial " + serialText +
                           "\n\n# for serve's site file (--config):\nlines:\n  - port: " +
                           port.toUtf8() + "\n    id: " + id.toUtf8() + "\n");
    QVERIFY2(scan.err.contains("vt480 scan: from id " + silentId.toUtf8() + ": attempt 1 of 2,"),
             scan.err.constData());
}

void TestTransports::gapBetweenRequests_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::newRow("Modbus TCP, pymodbus") << Peer::PymodbusTcp;
    QTest::newRow("RTU over TCP, socat to the simulated meter") << Peer::SocatToSimulatedMeter;
}

void TestTransports::gapBetweenRequests()
{
    QFETCH(Peer, peer);
    VT480_REQUIRE_PEERS(missingFor(peer));
    const NetworkPeer at(peer);
    QVERIFY(!at.port().isEmpty());
    constexpr int gapMs = 60;
    const ProcessRun watch =
        vt480({"watch", "--port", at.port(), "--id", QString::number(at.unit()), "--count", "3",
               "--interval", "0", "--gap", QString::number(gapMs), "--trace"});
    QVERIFY2(watch.exitCode == 0, watch.err.constData());

    // Three passes of eleven exchanges (the serial number and the ten readings), one at a
    // time: request, reply, outcome. Between an outcome and the next request, in a pass and
    // from one pass to the next, the line is idle for the gap at least (the stamps' whole
    // milliseconds cannot shorten it).
    const QVector<TraceLine> trace = traceLines(watch.err);
    QCOMPARE(trace.size(), 3 * 11 * 3);
    for (int i = 0; i < trace.size(); ++i) {
        const char *const kinds[] = {"->", "<-", "=="};
        QCOMPARE(trace[i].kind, QByteArray(kinds[i % 3]));
        if (i % 3 == 0 && i > 0) {
            const qint64 idle = trace[i].ms - trace[i - 1].ms;
            QVERIFY2(idle >= gapMs, qPrintable(QStringLiteral("%1 ms before request %2")
                                                   .arg(idle)
                                                   .arg(i / 3 + 1)));
        }
    }
}

void TestTransports::defaultTimeoutOverNetwork_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::newRow("Modbus TCP, pymodbus") << Peer::PymodbusTcp;
    QTest::newRow("RTU over TCP, pymodbus") << Peer::PymodbusRtuOverTcp;
    QTest::newRow("RTU over TCP, socat to the simulated meter") << Peer::SocatToSimulatedMeter;
}

void TestTransports::defaultTimeoutOverNetwork()
{
    QFETCH(Peer, peer);
    VT480_REQUIRE_PEERS(missingFor(peer));
    const NetworkPeer at(peer);
    QVERIFY(!at.port().isEmpty());
    // Behind the gateway, no meter answers this id.
    const QByteArray silentId = QByteArray::number(at.unit() + 1);
    const ProcessRun read = vt480({"read", "--port", at.port(), "--id", silentId, "--trace"});
    QCOMPARE(read.exitCode, 1);
    const QByteArray said =
        "vt480 read: no answer from id " + silentId + " at " + at.port().toUtf8();
    QVERIFY2(read.err.contains(said), read.err.constData());
    // One request, given up no sooner than the network's default of 1000 ms (the serial
    // line's would be 200 ms and the request's time on the line).
    const QVector<TraceLine> trace = traceLines(read.err);
    QCOMPARE(trace.size(), 2);
    QCOMPARE(trace[0].kind, QByteArray("->"));
    QCOMPARE(trace[1].rest, QByteArray("time-out"));
    const qint64 waited = trace[1].ms - trace[0].ms;
    QVERIFY2(waited >= 1000, qPrintable(QString::number(waited)));
}

void TestTransports::lostConnectionIsRetried_data()
{
    QTest::addColumn<QStringList>("args"); // --port follows
    QTest::addColumn<bool>("records");     // on stdout
    QTest::newRow("watch") << QStringList{"watch", "--wait", "--interval", "0.05"} << true;
    QTest::newRow("serve") << QStringList{"serve", "--listen", "127.0.0.1:0", "--interval", "0.05"}
                           << false;
}

// A gateway that is not there yet, goes away and comes back: each change is one line, and the
// polling goes on.
void TestTransports::lostConnectionIsRetried()
{
    QFETCH(QStringList, args);
    QFETCH(bool, records);
    const ReservedPort reserved; // refuses until the gateway comes, and is kept for it
    const int tcpPort = reserved.port();
    QVERIFY(tcpPort > 0);
    const QByteArray address = "tcp://127.0.0.1:" + QByteArray::number(tcpPort);

    ChildProcess run;
    run.start(program, args + QStringList{"--port", QString::fromLatin1(address), "--id",
                                          QString::number(pymodbusUnit)});
    QVERIFY(run.waitForStarted());
    QByteArray err;
    QByteArray out;
    auto errSays = [&](const QByteArray &part, int times) {
        err += run.readAllStandardError();
        return countLines(err, part) >= times;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(errSays("cannot connect to " + address +
                                          " (connection refused); trying again every 2 s",
                                      1),
                              err.constData(), 20000);

    VT480_REQUIRE_PEERS(missingFor(Peer::PymodbusTcp));
    auto peer = std::make_unique<NetworkPeer>(Peer::PymodbusTcp, tcpPort);
    QVERIFY(!peer->port().isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(errSays("port " + address + " is back", 1), err.constData(), 20000);
    if (records)
        QTRY_VERIFY_WITH_TIMEOUT((out += run.readAllStandardOutput()).contains(serialText), 20000);

    peer.reset(); // the gateway goes away in the middle of the polling
    QTRY_VERIFY2_WITH_TIMEOUT(errSays("trying again every 2 s", 2), err.constData(), 20000);
    QCOMPARE(countLines(err, "connection to " + address + " failed"), 1);

    peer = std::make_unique<NetworkPeer>(Peer::PymodbusTcp, tcpPort);
    QVERIFY(!peer->port().isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(errSays("port " + address + " is back", 2), err.constData(), 20000);
    if (records) {
        const int before = countLines(out, serialText);
        QTRY_VERIFY_WITH_TIMEOUT(
            countLines(out += run.readAllStandardOutput(), serialText) > before, 20000);
    }

    QVERIFY(run.end());
    err += run.readAllStandardError();
    // One line for each change, however many attempts the outages took.
    QCOMPARE(countLines(err, "trying again every 2 s"), 2);
    QCOMPARE(countLines(err, " is back"), 2);
}

QTEST_GUILESS_MAIN(TestTransports)
#include "tst_transports.moc"
