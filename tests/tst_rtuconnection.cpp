// SPDX-License-Identifier: MIT
#include "capturedfd.h"
#include "exporter.h"
#include "frametrace.h"
#include "linkerror.h"
#include "meter.h"
#include "registerdecoder.h"
#include "rtuconnection.h"
#include "simmeter.h"
#include "textforms.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(RegisterReply::Outcome)

namespace {

constexpr int unit = 1;
constexpr quint16 serialAddress = 0xFF00;
constexpr quint16 voltsAddress = 0x0010;
constexpr quint16 tableAddress = 0xFE00;
constexpr quint16 countAddress = 0xFF12;

QString valueText(const QVector<quint16> &words, const QString &type)
{
    RegisterDecoder decoder(words);
    if (type == QLatin1String("float32"))
        return textforms::floatText(decoder.nextFloat32());
    if (type == QLatin1String("int32"))
        return textforms::intText(decoder.nextInt32());
    return textforms::intText(decoder.nextInt16());
}

} // namespace

class TestRtuConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void writeTableAndCountThenReadBack();
    void transactPassesPdus_data();
    void transactPassesPdus();

    void failedReplies_data();
    void failedReplies();
    void shortReplyReachesTheDecoder();
    void silenceCostsTheResponseTimeout();
    void replyInPiecesWithinByteTimeout();
    void lateReplyIsNotTakenForTheNextRequest();
    void slowBaudLongFrames_data();
    void slowBaudLongFrames();

    void openFailures_data();
    void openFailures();
    void busyPort();
    void refusedOpenLeavesTheLineAlone();
    void wiringRefusedByAPseudoTerminal_data();
    void wiringRefusedByAPseudoTerminal();
    void wiringRefusedOnANetworkLine();
    void openWhenOpenAndCloseTwice();
    void requestOnClosedConnectionThrows();
    void argumentLimits_data();
    void argumentLimits();
    void lineClosed_data();
    void lineClosed();
    void traceSeesFramesAndOutcomes_data();
    void traceSeesFramesAndOutcomes();
    void traceFromEnvironment();

private:
    bool startSim(const SimMeter::Options &options);
    std::unique_ptr<SimMeter> m_sim;
    std::unique_ptr<RtuConnection> m_link;
};

bool TestRtuConnection::startSim(const SimMeter::Options &options)
{
    m_link.reset();
    m_sim = startMeter(options);
    if (!m_sim)
        return false;
    m_link = std::make_unique<RtuConnection>(m_sim->devicePath(), options.baud);
    return true;
}

void TestRtuConnection::init()
{
    QVERIFY(startSim(quietMeter({unit})));
}

void TestRtuConnection::cleanup()
{
    m_link.reset();
    m_sim.reset();
}

void TestRtuConnection::roundTrip_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("serial") << int(serialAddress) << "int32" << 48012345.0 << "48012345";
    QTest::newRow("serial all bits set") << int(serialAddress) << "int32" << -1.0 << "-1";
    QTest::newRow("volts") << int(voltsAddress) << "float32" << 230.1 << "230.10000610351562";
    QTest::newRow("exported energy") << 0x0900 << "float32" << -0.95 << "-0.949999988079071";
    QTest::newRow("auto-screen count") << int(countAddress) << "int16" << 7.0 << "7";
    QTest::newRow("int16 all bits set") << int(countAddress) << "int16" << -1.0 << "-1";
}

void TestRtuConnection::roundTrip()
{
    QFETCH(int, address);
    QFETCH(QString, type);
    QFETCH(double, value);
    QFETCH(QString, text);

    if (address == serialAddress)
        m_sim->setSerialNumber(qint32(value));
    else if (type == QLatin1String("float32"))
        m_sim->setFloat(quint16(address), float(value));
    else
        m_sim->setWord(quint16(address), quint16(qint16(value)));

    QVERIFY(m_link->open());
    const int words = type == QLatin1String("int16") ? 1 : 2;
    const RegisterReply reply = m_link->readInputRegisters(quint16(address), words, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(reply.words().size(), words);
    QCOMPARE(valueText(reply.words(), type), text);
}

void TestRtuConnection::writeTableAndCountThenReadBack()
{
    const QVector<quint16> table{8, 2, 6, 4, 14, 2048, 2304, 1792, 0, 2};
    QVERIFY(m_link->open());

    const RegisterReply tableWrite = m_link->writeMultipleRegisters(tableAddress, table, unit);
    QVERIFY2(!tableWrite.failed(), qPrintable(tableWrite.reason()));
    QVERIFY(tableWrite.words().isEmpty());
    const RegisterReply countWrite = m_link->writeMultipleRegisters(countAddress, {9}, unit);
    QVERIFY2(!countWrite.failed(), qPrintable(countWrite.reason()));

    // What the meter stored...
    QCOMPARE(m_sim->writeCount(), 2);
    QCOMPARE(m_sim->screenTable(), table);
    QCOMPARE(m_sim->autoScreenCount(), quint16(9));

    // ...and what a read of the same registers returns.
    const RegisterReply tableRead = m_link->readInputRegisters(tableAddress, 10, unit);
    QVERIFY2(!tableRead.failed(), qPrintable(tableRead.reason()));
    QCOMPARE(tableRead.words(), table);
    const RegisterReply countRead = m_link->readInputRegisters(countAddress, 1, unit);
    QVERIFY2(!countRead.failed(), qPrintable(countRead.reason()));
    QCOMPARE(countRead.words(), QVector<quint16>{9});
}

// A gateway's requests, passed on as PDUs: the reply's PDU comes back for a reply and for an
// exception; requests that are not register reads and writes go nowhere.
void TestRtuConnection::transactPassesPdus_data()
{
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<RegisterReply::Outcome>("outcome");
    QTest::addColumn<QByteArray>("replyPdu");
    QTest::addColumn<int>("requestsSent");

    using O = RegisterReply::Outcome;
    auto row = [](const char *name, const char *pdu, O outcome, const char *replyPdu, int sent) {
        QTest::newRow(name) << QByteArray::fromHex(pdu) << outcome << QByteArray::fromHex(replyPdu)
                            << sent;
    };
    row("04 serial number", "04ff000002", O::Answered, "0404075bcd15", 1);
    row("16 auto-screen count", "10ff120001020007", O::Answered, "10ff120001", 1);
    row("04 unmapped address", "0412340002", O::Exception, "8402", 1);
    row("no such function", "0800000000", O::WrongShape, "", 0);
    row("16 byte count disagrees", "10ff120001030007", O::WrongShape, "", 0);
    row("04 of 126 registers", "04ff00007e", O::WrongShape, "", 0);
}

void TestRtuConnection::transactPassesPdus()
{
    QFETCH(QByteArray, pdu);
    QFETCH(RegisterReply::Outcome, outcome);
    QFETCH(QByteArray, replyPdu);
    QFETCH(int, requestsSent);

    m_sim->setSerialNumber(123456789);
    QVERIFY(m_link->open());
    QByteArray got;
    if (requestsSent == 0) {
        QVERIFY_EXCEPTION_THROWN(m_link->transact(unit, pdu, &got), LinkError);
    } else {
        const RegisterReply reply = m_link->transact(unit, pdu, &got);
        QCOMPARE(reply.outcome(), outcome);
    }
    QCOMPARE(got, replyPdu);
    QCOMPARE(m_sim->requestCount(), requestsSent);
    if (outcome == RegisterReply::Outcome::Answered && pdu.startsWith('\x10'))
        QCOMPARE(m_sim->autoScreenCount(), quint16(7));
}

void TestRtuConnection::failedReplies_data()
{
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<bool>("write");
    // The rest of the bad reply is still on its way after the request has given up.
    QTest::addColumn<bool>("tailFollows");

    auto row = [](const char *name, bool write, auto set, bool tailFollows = false) {
        SimMeter::Faults f;
        set(f);
        QTest::newRow(name) << f << write << tailFollows;
    };
    row("exception reply", false, [](SimMeter::Faults &f) { f.exceptionAddress = serialAddress; });
    row("no answer", false, [](SimMeter::Faults &f) { f.silent = true; });
    row("corrupt CRC", false, [](SimMeter::Faults &f) { f.corruptCrc = true; });
    row("other unit id", false, [](SimMeter::Faults &f) { f.wrongUnitId = 2; });
    row("other function", false, [](SimMeter::Faults &f) { f.wrongFunction = true; });
    row("wrong byte count", false, [](SimMeter::Faults &f) { f.wrongByteCount = true; });
    row("stray bytes before reply", false, [](SimMeter::Faults &f) { f.garbageBefore = true; });
    row(
        "gap inside reply", false, [](SimMeter::Faults &f) { f.piecesGapMs = 300; }, true);
    row("write refused", true, [](SimMeter::Faults &f) { f.refuseWrites = true; });
    row("write: no answer", true, [](SimMeter::Faults &f) { f.silent = true; });
    row("write: corrupt CRC", true, [](SimMeter::Faults &f) { f.corruptCrc = true; });
    row("write: other function", true, [](SimMeter::Faults &f) { f.wrongFunction = true; });
    row("write: other start address echoed", true,
        [](SimMeter::Faults &f) { f.wrongWriteAddress = true; });
}

void TestRtuConnection::failedReplies()
{
    QFETCH(SimMeter::Faults, faults);
    QFETCH(bool, write);
    QFETCH(bool, tailFollows);

    QVERIFY(m_link->open());
    m_sim->setFaults(faults);
    QElapsedTimer timer;
    timer.start();
    const RegisterReply reply = write
                                    ? m_link->writeMultipleRegisters(tableAddress, {1, 2, 3}, unit)
                                    : m_link->readInputRegisters(serialAddress, 2, unit);
    const qint64 ms = timer.elapsed();
    QVERIFY(reply.failed());
    QVERIFY(!reply.reason().isEmpty());
    QVERIFY_EXCEPTION_THROWN(reply.words(), LinkError);
    qInfo("failed after %lld ms: %s", ms, qPrintable(reply.reason()));
    QVERIFY2(ms < 2000, "a failed request must end within its time-outs");

    // Whatever the bad reply left on the line does not spoil the next exchange. Bytes that
    // are still to come cannot be told from the next reply, so there the link only has to
    // recover once the line is quiet again.
    m_sim->setFaults({});
    m_sim->setSerialNumber(-7);
    auto nextSerial = [this]() -> QString {
        const RegisterReply next = m_link->readInputRegisters(serialAddress, 2, unit);
        return next.failed() ? next.reason() : valueText(next.words(), QStringLiteral("int32"));
    };
    if (tailFollows)
        QTRY_COMPARE_WITH_TIMEOUT(nextSerial(), QStringLiteral("-7"), 5000);
    else
        QCOMPARE(nextSerial(), QStringLiteral("-7"));
}

void TestRtuConnection::shortReplyReachesTheDecoder()
{
    // Well-formed but one word short: a valid reply, whose decoding then runs out of words.
    QVERIFY(m_link->open());
    m_sim->setSerialNumber(0x12345678);
    SimMeter::Faults f;
    f.shortAddress = serialAddress;
    m_sim->setFaults(f);
    const RegisterReply reply = m_link->readInputRegisters(serialAddress, 2, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(reply.words(), QVector<quint16>{0x1234});
    RegisterDecoder decoder(reply.words());
    QVERIFY_EXCEPTION_THROWN(decoder.nextInt32(), LinkError);
}

void TestRtuConnection::silenceCostsTheResponseTimeout()
{
    QVERIFY(m_link->open());
    SimMeter::Faults f;
    f.silent = true;
    m_sim->setFaults(f);
    QElapsedTimer timer;
    timer.start();
    const RegisterReply reply = m_link->readInputRegisters(serialAddress, 2, unit);
    const qint64 ms = timer.elapsed();
    QVERIFY(reply.failed());
    qInfo("an unanswered request took %lld ms (time-out %d ms after the request's wire time)", ms,
          RtuConnection::responseTimeoutMs);
    // It waited for the time-out (less the timer's slack) before giving up; how long it took
    // beyond that is a speed figure, which bench_link measures.
    QVERIFY2(ms >= 150, qPrintable(QStringLiteral("took %1 ms").arg(ms)));
}

void TestRtuConnection::replyInPiecesWithinByteTimeout()
{
    // A USB adapter hands a reply over in chunks; short pauses inside a reply are normal.
    QVERIFY(m_link->open());
    SimMeter::Faults f;
    f.piecesGapMs = 30;
    m_sim->setFaults(f);
    m_sim->setScreenTable({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const RegisterReply reply = m_link->readInputRegisters(tableAddress, 10, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(reply.words(), (QVector<quint16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

void TestRtuConnection::lateReplyIsNotTakenForTheNextRequest()
{
    constexpr int lateMs = 300;
    m_sim->setSerialNumber(0x12345678);
    m_sim->setFloat(voltsAddress, 230.1f);
    QVERIFY(m_link->open());

    SimMeter::Faults f;
    f.lateMs = lateMs;
    m_sim->setFaults(f);
    QVERIFY(m_link->readInputRegisters(serialAddress, 2, unit).failed());

    // The serial number's reply comes in about 100 ms after the time-out. Wait until it is
    // waiting in the receive buffer: the point is what the next request makes of bytes that
    // are already there.
    m_sim->setFaults({});
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->replyCount(), 1, 10000);

    // Same function, same length: only the content tells the two replies apart.
    const RegisterReply reply = m_link->readInputRegisters(voltsAddress, 2, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(valueText(reply.words(), QStringLiteral("float32")),
             QStringLiteral("230.10000610351562"));
}

void TestRtuConnection::slowBaudLongFrames_data()
{
    QTest::addColumn<bool>("write");
    // At 1200 baud the 25-byte reply to a ten-register read needs about 210 ms on the wire,
    // and a request that writes ten registers about 240 ms: both longer than the response
    // time-out, which must bound neither the rest of a reply nor the sending of a request.
    QTest::newRow("read ten registers") << false;
    QTest::newRow("write ten registers") << true;
}

void TestRtuConnection::slowBaudLongFrames()
{
    QFETCH(bool, write);
    QVERIFY(startSim(quietMeter({unit}, 1200, true)));
    const QVector<quint16> table{2048, 2304, 1792, 8, 2, 6, 4, 14, 1, 3};
    QVERIFY(m_link->open());
    QElapsedTimer timer;
    timer.start();
    if (write) {
        const RegisterReply reply = m_link->writeMultipleRegisters(tableAddress, table, unit);
        QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
        QCOMPARE(m_sim->screenTable(), table);
    } else {
        m_sim->setScreenTable(table);
        const RegisterReply reply = m_link->readInputRegisters(tableAddress, 10, unit);
        QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
        QCOMPARE(reply.words(), table);
    }
    qInfo("took %lld ms at 1200 baud", timer.elapsed());
}

void TestRtuConnection::openFailures_data()
{
    QTest::addColumn<QString>("port"); // "sim": the simulated meter's device; "refused": a
                                       // TCP port on this machine that nothing listens on
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("openErrno");

    QTest::newRow("missing path") << "/dev/vt480-no-such-port" << 9600 << ENOENT;
    QTest::newRow("empty name") << "" << 9600 << 0;
    QTest::newRow("a directory") << "/tmp" << 9600 << EISDIR;
    QTest::newRow("not a terminal") << "/dev/null" << 9600 << ENOTTY;
    QTest::newRow("zero baud") << "sim" << 0 << 0;
    QTest::newRow("negative baud") << "sim" << -9600 << 0;
    QTest::newRow("Modbus TCP, refused") << "tcp://refused" << 0 << ECONNREFUSED;
    QTest::newRow("RTU over TCP, refused") << "rtu+tcp://refused" << 0 << ECONNREFUSED;
    QTest::newRow("network address that does not parse") << "tcp://" << 0 << 0;
}

void TestRtuConnection::openFailures()
{
    QFETCH(QString, port);
    QFETCH(int, baud);
    QFETCH(int, openErrno);
    if (port == QLatin1String("sim"))
        port = m_sim->devicePath();
    const ReservedPort nothing; // refuses connections
    if (port.endsWith(QLatin1String("://refused"))) {
        QVERIFY(nothing.isValid());
        port.replace(QLatin1String("refused"), QStringLiteral("127.0.0.1:%1").arg(nothing.port()));
    }

    RtuConnection link(port, baud);
    CapturedFd capture(STDERR_FILENO); // library code must not print
    errno = 0;
    const bool opened = link.open();
    const int errnoAfterOpen = errno;
    const QByteArray printed = capture.take();
    QVERIFY(!opened);
    QVERIFY(!link.isOpen());
    QCOMPARE(printed, QByteArray());
    QCOMPARE(link.openErrno(), openErrno);
    // Callers that read errno right after open() find the same number.
    if (openErrno != 0)
        QCOMPARE(errnoAfterOpen, openErrno);
    QVERIFY_EXCEPTION_THROWN(link.readInputRegisters(serialAddress, 2, unit), LinkError);
}

void TestRtuConnection::busyPort()
{
    QVERIFY(m_link->open());

    RtuConnection second(m_sim->devicePath(), 9600);
    QVERIFY(!second.open());
    QVERIFY(!second.isOpen());
    QCOMPARE(second.openErrno(), EWOULDBLOCK); // the lock is taken
    // A failed attempt at another baud rate leaves the holder's line working.
    RtuConnection slower(m_sim->devicePath(), 1200);
    QVERIFY(!slower.open());
    const RegisterReply stillOurs = m_link->readInputRegisters(serialAddress, 2, unit);
    QVERIFY2(!stillOurs.failed(), qPrintable(stillOurs.reason()));

    // Another name of the same device, such as its /dev/serial/by-id/ link, is the same port.
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-Dongle_0001-if00-port0"));
    QVERIFY(QFile::link(m_sim->devicePath(), byId));
    RtuConnection named(byId, 9600);
    QVERIFY(!named.open());

    m_link->close();
    QVERIFY(second.open());
    QCOMPARE(second.openErrno(), 0); // of the open() that succeeded, not the earlier one
    const RegisterReply reply = second.readInputRegisters(serialAddress, 2, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(RegisterDecoder(reply.words()).nextInt32(), 48012345);
    // And now the first one is the one kept out.
    QVERIFY(!m_link->open());

    second.close();
    QVERIFY(named.open());
    QVERIFY(!m_link->open());
}

namespace {

bool sameLine(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

} // namespace

// Another connection that is refused the port (root is not kept out by the terminal's
// exclusive mode, only by the lock) must not have set the line up first: the holder's
// exchanges go on undisturbed and its speed never changes, not even for a moment.
// A pseudo-terminal has neither the kernel's RS-485 mode nor modem lines: the port is refused
// with what to do instead, and left as it was, so that the same port opens without the wiring.
// (Whether RTS goes up and down around a request needs a real UART: a pseudo-terminal shows
// no modem bits, so no test here can watch them.)
void TestRtuConnection::wiringRefusedByAPseudoTerminal_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("error");
    QTest::newRow("kernel") << int(Rs485Wiring::Direction::Kernel)
                            << "rs485 kernel: the port's driver has no RS-485 mode (a "
                               "pseudo-terminal, or a driver without TIOCSRS485); an adapter "
                               "that switches by itself needs no rs485 setting, one that needs "
                               "RTS driven takes rs485 rts";
    QTest::newRow("rts") << int(Rs485Wiring::Direction::Rts)
                         << "rs485 rts: the port has no RTS line to drive (a pseudo-terminal?); "
                            "an adapter that switches by itself needs no rs485 setting, a "
                            "transceiver on a UART whose driver has an RS-485 mode takes rs485 "
                            "kernel";
}

void TestRtuConnection::wiringRefusedByAPseudoTerminal()
{
    QFETCH(int, direction);
    QFETCH(QString, error);
    Rs485Wiring wiring;
    wiring.direction = Rs485Wiring::Direction(direction);
    wiring.delayAfterMs = 2;
    {
        RtuConnection wired(m_sim->devicePath(), 9600, {}, wiring);
        QVERIFY(!wired.open());
        QVERIFY(!wired.isOpen());
        QCOMPARE(wired.openError(), error);
        QCOMPARE(wired.openErrno(), ENOTTY);
        QCOMPARE(wired.wiring().direction, Rs485Wiring::Direction::Adapter);
    }
    // The claim was given up: the port opens and answers.
    QVERIFY(m_link->open());
    m_sim->setSerialNumber(4242);
    const RegisterReply reply = m_link->readInputRegisters(serialAddress, 2, unit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(valueText(reply.words(), QStringLiteral("int32")), QStringLiteral("4242"));
}

void TestRtuConnection::wiringRefusedOnANetworkLine()
{
    // Port 1 on the loopback refuses connections: a refusal that names the wiring was made
    // before any connect.
    Rs485Wiring wiring;
    wiring.direction = Rs485Wiring::Direction::Kernel;
    RtuConnection wired(QStringLiteral("rtu+tcp://127.0.0.1:1"), 9600, {}, wiring);
    QVERIFY(!wired.open());
    QCOMPARE(wired.openError(),
             QStringLiteral("rs485: a network line has no RTS of ours; the serial server switches "
                            "its RS-485 side itself, so set the direction there and give no "
                            "rs485 setting"));
}

void TestRtuConnection::refusedOpenLeavesTheLineAlone()
{
    QVERIFY(startSim(quietMeter({unit}, 9600, true)));
    const QByteArray device = m_sim->devicePath().toLocal8Bit();
    // Opened before the holder sets the exclusive mode, which would keep a non-root test out.
    const int watchFd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(watchFd >= 0);
    QVERIFY(m_link->open());
    termios held{};
    QCOMPARE(tcgetattr(watchFd, &held), 0);
    QCOMPARE(cfgetospeed(&held), speed_t(B9600));

    constexpr int exchanges = 40;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<bool> holderDone{false};
    std::atomic<bool> watching{true};
    std::atomic<int> changes{0};
    std::atomic<unsigned> speedSeen{B9600};
    std::thread holder([&] {
        try {
            for (int k = 0; k < exchanges; ++k) {
                if (m_link->readInputRegisters(serialAddress, 2, unit).failed())
                    ++failed;
                ++done;
            }
        } catch (const LinkError &) {
            ++failed;
        }
        holderDone = true;
    });
    std::thread watcher([&] {
        termios now{};
        while (watching) {
            if (tcgetattr(watchFd, &now) == 0 && !sameLine(now, held)) {
                ++changes;
                speedSeen = unsigned(cfgetospeed(&now));
            }
        }
    });

    int attempts = 0;
    int refused = 0;
    while (!holderDone || attempts < 10) {
        RtuConnection second(m_sim->devicePath(), 19200);
        ++attempts;
        if (!second.open())
            ++refused;
    }
    holder.join();
    watching = false;
    watcher.join();
    termios after{};
    const bool readBack = tcgetattr(watchFd, &after) == 0;
    ::close(watchFd);

    qInfo("%d refused opens at 19200 (%s) while %d exchanges ran at 9600", attempts,
          geteuid() == 0 ? "as root" : "not as root", exchanges);
    QCOMPARE(refused, attempts);
    QCOMPARE(done.load(), exchanges);
    QCOMPARE(failed.load(), 0);
    QVERIFY2(changes == 0, qPrintable(QStringLiteral("the line changed %1 times (speed code %2)")
                                          .arg(changes.load())
                                          .arg(speedSeen.load(), 0, 8)));
    QVERIFY(readBack);
    QVERIFY(sameLine(after, held));
    QCOMPARE(cfgetospeed(&after), speed_t(B9600));
}

void TestRtuConnection::openWhenOpenAndCloseTwice()
{
    QVERIFY(m_link->open());
    QVERIFY(m_link->open()); // already open: nothing happens
    QVERIFY(m_link->isOpen());
    QVERIFY(!m_link->readInputRegisters(serialAddress, 2, unit).failed());

    m_link->close();
    m_link->close();
    QVERIFY(!m_link->isOpen());

    QVERIFY(m_link->open()); // opens again after close
    QVERIFY(!m_link->readInputRegisters(serialAddress, 2, unit).failed());
}

void TestRtuConnection::requestOnClosedConnectionThrows()
{
    // Never opened.
    QVERIFY_EXCEPTION_THROWN(m_link->readInputRegisters(serialAddress, 2, unit), LinkError);
    QVERIFY_EXCEPTION_THROWN(m_link->writeMultipleRegisters(countAddress, {1}, unit), LinkError);
    // Closed again.
    QVERIFY(m_link->open());
    m_link->close();
    QVERIFY_EXCEPTION_THROWN(m_link->readInputRegisters(serialAddress, 2, unit), LinkError);
    QVERIFY_EXCEPTION_THROWN(m_link->writeMultipleRegisters(countAddress, {1}, unit), LinkError);
    QCOMPARE(m_sim->requestCount(), 0);
}

void TestRtuConnection::argumentLimits_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("unitId");
    QTest::addColumn<bool>("throws");

    QTest::newRow("read count 0") << false << 0 << unit << true;
    QTest::newRow("read count -1") << false << -1 << unit << true;
    QTest::newRow("read count 126") << false << 126 << unit << true;
    QTest::newRow("read count 125") << false << 125 << unit << false;
    QTest::newRow("write no values") << true << 0 << unit << true;
    QTest::newRow("write 124 values") << true << 124 << unit << true;
    QTest::newRow("write 123 values") << true << 123 << unit << false;
    QTest::newRow("read unit 0 (broadcast)") << false << 2 << 0 << true;
    QTest::newRow("write unit 0 (broadcast)") << true << 1 << 0 << true;
    QTest::newRow("unit 248") << false << 2 << 248 << true;
    QTest::newRow("unit -1") << false << 2 << -1 << true;
    QTest::newRow("unit 247") << false << 2 << 247 << false;
}

void TestRtuConnection::argumentLimits()
{
    QFETCH(bool, write);
    QFETCH(int, count);
    QFETCH(int, unitId);
    QFETCH(bool, throws);

    QVERIFY(m_link->open());
    // The write goes to the screen table, which the meter accepts, so that a broadcast that
    // slipped through would show as a write.
    auto request = [&] {
        return write ? m_link->writeMultipleRegisters(tableAddress,
                                                      QVector<quint16>(qMax(count, 0), 1), unitId)
                     : m_link->readInputRegisters(tableAddress, count, unitId);
    };
    if (throws) {
        int osError = -1;
        try {
            (void)request(); // throws before anything is sent
        } catch (const LinkError &e) {
            osError = e.osError();
        }
        QCOMPARE(osError, 0); // a refused argument is no failure of the system's
    } else {
        const RegisterReply reply = request(); // sent; the meter may refuse or ignore it
        Q_UNUSED(reply);
    }

    // A request answered after it shows whether anything went out before.
    QVERIFY(!m_link->readInputRegisters(serialAddress, 2, unit).failed());
    QCOMPARE(m_sim->requestCount(), throws ? 1 : 2);
    QCOMPARE(m_sim->writeCount(), 0);
}

void TestRtuConnection::lineClosed_data()
{
    QTest::addColumn<bool>("duringRequest");
    QTest::newRow("between requests") << false;
    QTest::newRow("during a request") << true;
}

void TestRtuConnection::lineClosed()
{
    QFETCH(bool, duringRequest);

    QVERIFY(m_link->open());
    QVERIFY(!m_link->readInputRegisters(serialAddress, 2, unit).failed());
    if (duringRequest) {
        SimMeter::Faults f;
        f.closeAfter = 0; // the next request arrives, then the line goes away
        m_sim->setFaults(f);
    } else {
        m_sim->closeLine();
        QVERIFY(!m_sim->isLineOpen());
    }

    // The port itself failed: an exception, not a plain "no answer".
    QElapsedTimer timer;
    timer.start();
    QString error;
    int osError = 0;
    try {
        m_link->readInputRegisters(serialAddress, 2, unit);
    } catch (const LinkError &e) {
        error = QString::fromLocal8Bit(e.what());
        osError = e.osError();
    }
    QVERIFY2(!error.isEmpty(), "no LinkError");
    qInfo("the request threw after %lld ms: %s", timer.elapsed(), qPrintable(error));
    // The system's error number travels with the text that names it.
    QVERIFY(osError != 0);
    QVERIFY2(error.endsWith(QString::fromLocal8Bit(std::strerror(osError))), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(!m_sim->isLineOpen(), 5000);

    m_link->close();
    QVERIFY(!m_link->isOpen());
    m_link->close();
    QVERIFY(!m_link->open()); // the device is gone
}

void TestRtuConnection::traceSeesFramesAndOutcomes_data()
{
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QStringList>("expected"); // direction and frame, or "==" and outcome

    const QString request = QStringLiteral("-> 01 04 FF 00 00 02 41 DF");
    // The serial number 48012345 (0x02DC9C39). CRCs as pymodbus computes them.
    const QString reply = QStringLiteral("<- 01 04 04 02 DC 9C 39 92 D4");
    SimMeter::Faults f;
    QTest::newRow("reply") << f << false << QStringList{request, reply, "== reply"};
    f.silent = true;
    QTest::newRow("time-out") << f << false << QStringList{request, "== time-out"};
    f = {};
    f.corruptCrc = true;
    QTest::newRow("CRC error") << f << false
                               << QStringList{request, "<- 01 04 04 02 DC 9C 39 92 8E",
                                              "== CRC error"};
    f = {};
    f.exceptionAddress = serialAddress;
    QTest::newRow("exception") << f << false
                               << QStringList{request, "<- 01 84 02 C2 C1",
                                              "== exception 02 (Illegal data address)"};
    f = {};
    f.wrongUnitId = 2;
    QTest::newRow("other unit") << f << false
                                << QStringList{request, "<- 02 04 04 02 DC 9C 39 A1 D4",
                                               "== invalid reply (Response not from requested slave)"};
    QTest::newRow("write") << SimMeter::Faults() << true
                           << QStringList{"-> 01 10 FF 12 00 01 02 00 03 EA 2C",
                                          "<- 01 10 FF 12 00 01 91 D8", "== reply"};
}

void TestRtuConnection::traceSeesFramesAndOutcomes()
{
    QFETCH(SimMeter::Faults, faults);
    QFETCH(bool, write);
    QFETCH(QStringList, expected);

    QStringList seen;
    m_link->setTrace([&seen](const FrameEvent &e) {
        const QString line = frametrace::line(e);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "))
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
        seen << line.section(QLatin1Char(' '), 1);
    });
    QVERIFY(m_link->open());
    m_sim->setFaults(faults);
    const RegisterReply reply = write ? m_link->writeMultipleRegisters(countAddress, {3}, unit)
                                      : m_link->readInputRegisters(serialAddress, 2, unit);
    QCOMPARE(reply.failed(), expected.last() != QLatin1String("== reply"));
    QCOMPARE(seen, expected);
}

void TestRtuConnection::traceFromEnvironment()
{
    // What the windows do at start-up: with VT480_TRACE=1 every new connection traces.
    QStringList lines;
    const auto sink = [&lines](const QString &line) { lines << line; };
    qputenv("VT480_TRACE", "0");
    frametrace::installFromEnvironment(sink);
    QVERIFY(!frametrace::defaultTrace());
    qputenv("VT480_TRACE", "1");
    frametrace::installFromEnvironment(sink);
    qunsetenv("VT480_TRACE");

    RtuConnection link(m_sim->devicePath(), 9600);
    frametrace::setDefault({});
    QVERIFY(link.open());
    const RegisterReply reply = link.readInputRegisters(serialAddress, 2, unit);
    QVERIFY(!reply.failed());
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(QLatin1String(" -> 01 04 FF 00 00 02 41 DF")));
    QVERIFY(lines[2].endsWith(QLatin1String(" == reply")));

    // The trace changes nothing in the reply.
    QCOMPARE(reply.words(), (QVector<quint16>{0x02DC, 0x9C39}));
}

QTEST_GUILESS_MAIN(TestRtuConnection)
#include "tst_rtuconnection.moc"
