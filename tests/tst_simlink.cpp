// SPDX-License-Identifier: MIT
// vt480sim --link: the simulator keeps a name that outlives it, as a dongle's device name does
// when it is pulled out and plugged in again. Run as the real program, stopped by its process id.
#include "rtuconnection.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/types.h>

namespace {

// The simulator's serial number at address 0xFF00, high word first: 48012345.
const QVector<quint16> serialWords{0x02DC, 0x9C39};

// One vt480sim run: started with the given arguments, its device path read from its first line.
struct Sim
{
    QProcess process;
    QString device;

    bool start(const QStringList &args)
    {
        // --exit-on-eof: should the test die, the simulator goes with it when the pipe closes.
        process.start(VT480SIM_PATH, QStringList{"--static", "--exit-on-eof"} + args);
        if (!process.waitForStarted(10000))
            return false;
        for (int i = 0; i < 100 && !process.canReadLine() &&
                        process.state() == QProcess::Running;
             ++i)
            process.waitForReadyRead(100);
        device = QString::fromLocal8Bit(process.readLine()).trimmed();
        return device.startsWith("/dev/");
    }

    // Sends the signal to the simulator's process id; true when it then ended with status 0.
    bool stop(int signal)
    {
        if (::kill(pid_t(process.processId()), signal) != 0 || !process.waitForFinished(10000))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    ~Sim()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// The serial number read through `port`, or an empty vector with the reason as a warning.
QVector<quint16> readSerial(const QString &port)
{
    RtuConnection link(port, 9600);
    if (!link.open()) {
        qWarning("cannot open %s", qPrintable(port));
        return {};
    }
    const RegisterReply reply = link.readInputRegisters(0xFF00, 2, 1);
    if (reply.failed()) {
        qWarning("read through %s failed: %s", qPrintable(port), qPrintable(reply.reason()));
        return {};
    }
    return reply.words();
}

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

class TestSimLink : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void nameOutlivesRestarts();
    void replacesAStaleLink();
    void refusesToReplaceAnythingElse_data();
    void refusesToReplaceAnythingElse();
    void leavesTheLinkOfALaterSimulator();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_link;
};

void TestSimLink::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_link = m_dir->filePath("meter");
}

// Started, read through the name, stopped (SIGTERM, then SIGINT): the name comes and goes with
// each run, and each run answers under it.
void TestSimLink::nameOutlivesRestarts()
{
    for (const int signal : {SIGTERM, SIGINT}) {
        Sim sim;
        QVERIFY2(sim.start({"--link", m_link}), qPrintable(sim.process.readAllStandardError()));
        QVERIFY(isLink(m_link));
        QCOMPARE(QFileInfo(m_link).symLinkTarget(), sim.device);
        QCOMPARE(readSerial(m_link), serialWords);
        QVERIFY(sim.stop(signal));
        QVERIFY2(!isLink(m_link), "the link outlived the simulator");
    }
}

// A link left by a simulator that was killed outright names a device that is gone.
void TestSimLink::replacesAStaleLink()
{
    QVERIFY(QFile::link("/dev/pts/nonexistent", m_link));
    Sim sim;
    QVERIFY2(sim.start({"--link", m_link}), qPrintable(sim.process.readAllStandardError()));
    QCOMPARE(QFileInfo(m_link).symLinkTarget(), sim.device);
    QCOMPARE(readSerial(m_link), serialWords);
    QVERIFY(sim.stop(SIGTERM));
}

void TestSimLink::refusesToReplaceAnythingElse_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("file") << false;
    QTest::newRow("directory") << true;
}

// A file or folder at the name is someone's data: usage error, and it stays as it was.
void TestSimLink::refusesToReplaceAnythingElse()
{
    QFETCH(bool, directory);
    if (directory) {
        QVERIFY(QDir().mkdir(m_link));
    } else {
        QFile file(m_link);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
    }

    Sim sim;
    QVERIFY(!sim.start({"--link", m_link}));
    QVERIFY(sim.process.state() == QProcess::NotRunning || sim.process.waitForFinished(10000));
    QCOMPARE(sim.process.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(sim.process.readAllStandardError());
    QVERIFY2(err.contains(m_link) && err.contains("not a symbolic link"), qPrintable(err));

    QVERIFY(!isLink(m_link));
    if (directory) {
        QVERIFY(QFileInfo(m_link).isDir());
    } else {
        QFile file(m_link);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept\n"));
    }
}

// A second simulator started at the same name takes it over; the first one, stopped, must not
// take the second one's link with it.
void TestSimLink::leavesTheLinkOfALaterSimulator()
{
    Sim first;
    Sim second;
    QVERIFY2(first.start({"--link", m_link}), qPrintable(first.process.readAllStandardError()));
    QVERIFY2(second.start({"--link", m_link}), qPrintable(second.process.readAllStandardError()));
    QCOMPARE(QFileInfo(m_link).symLinkTarget(), second.device);

    QVERIFY(first.stop(SIGTERM));
    QCOMPARE(QFileInfo(m_link).symLinkTarget(), second.device);
    QCOMPARE(readSerial(m_link), serialWords);

    QVERIFY(second.stop(SIGTERM));
    QVERIFY(!isLink(m_link));
}

QTEST_GUILESS_MAIN(TestSimLink)
#include "tst_simlink.moc"
