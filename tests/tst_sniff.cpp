// SPDX-License-Identifier: MIT
// vt480 sniff on the simulator's tap, as a second adapter on the bus: real masters (mbpoll,
// vt480 read, vt480 serve) talk to the simulated meter, and every exchange they made must come
// out decoded with the values they printed (serve: the frames its own --capture holds); the
// line's failures (a CRC error, a silent id, an exception) come out as such; and tshark,
// Wireshark's own reader, decodes the captures of sniff --pcap and serve --capture.
#include "childprocess.h"
#include "simmeter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);

// The sniffer, started on the tap; ready once it holds the tap open.
class Sniffer
{
public:
    // `extra` without "--text": JSON lines.
    bool start(const QString &tap, QStringList extra)
    {
        QStringList args{QStringLiteral("sniff"), QStringLiteral("--port"), tap};
        if (!extra.removeAll(QStringLiteral("--text")))
            args << QStringLiteral("--json");
        m_process.start(program, args + extra);
        if (!m_process.waitForStarted(10000))
            return false;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(m_process.processId());
        auto holdsTap = [&] {
            for (const QFileInfo &fd : QDir(fds).entryInfoList(QDir::System | QDir::Files))
                if (fd.symLinkTarget() == tap)
                    return true;
            return false;
        };
        return QTest::qWaitFor(holdsTap, 20000);
    }

    // Waits until it has written `count` lines (each frame's as the frame ends).
    bool waitForLines(int count)
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.count('\n') >= count;
            },
            20000);
    }

    // Waits until it has written an object that `wanted` takes.
    bool waitForObject(const std::function<bool(const QJsonObject &)> &wanted)
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                for (const QByteArray &line : m_out.split('\n')) {
                    if (wanted(QJsonDocument::fromJson(line).object()))
                        return true;
                }
                return false;
            },
            20000);
    }

    // Waits until the objects written so far satisfy `enough`.
    bool waitForObjects(const std::function<bool(const QVector<QJsonObject> &)> &enough, int ms)
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                QVector<QJsonObject> objects;
                for (const QByteArray &line : m_out.split('\n')) {
                    if (!line.isEmpty())
                        objects << QJsonDocument::fromJson(line).object();
                }
                return enough(objects);
            },
            ms);
    }

    // Waits until it has written `count` bytes.
    bool waitForBytes(int count)
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.size() >= count;
            },
            20000);
    }

    // Stops it (SIGTERM, as SIGINT); what it wrote to stdout and stderr.
    QByteArray stopRaw(QByteArray *err = nullptr)
    {
        m_process.end();
        m_out += m_process.readAllStandardOutput();
        if (err)
            *err = m_process.readAllStandardError();
        return m_out;
    }

    // Stops it and returns its objects: the frames, then the summary.
    QVector<QJsonObject> stop()
    {
        stopRaw();
        QVector<QJsonObject> objects;
        for (const QByteArray &line : m_out.split('\n')) {
            if (!line.isEmpty())
                objects << QJsonDocument::fromJson(line).object();
        }
        return objects;
    }

private:
    ChildProcess m_process;
    QByteArray m_out;
};

ProcessRun mbpoll(const QString &device, const QStringList &options)
{
    // The meter's line: RTU, 9600 8N1, 0-based references, one poll, big-endian floats.
    QStringList args{"-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-o", "1", "-B"};
    return runProcess(QStandardPaths::findExecutable(QStringLiteral("mbpoll")),
                      args << options << device);
}

// mbpoll's "[reference]: value".
QString mbpollValue(const QByteArray &out)
{
    static const QRegularExpression line(R"(^\[\d+\]:\s+(\S+)\s*$)",
                                         QRegularExpression::MultilineOption);
    return line.match(QString::fromLocal8Bit(out)).captured(1);
}

// mbpoll polling on and on, every `everyMs` (more than 10), giving up on a reply after
// `timeout` seconds.
void startMbpollLoop(ChildProcess &process, const QString &device, int everyMs,
                     const QString &timeout, const QStringList &options)
{
    QStringList args{"-m", "rtu", "-b", "9600", "-P", "none", "-0", "-l", QString::number(everyMs),
                     "-o", timeout, "-B"};
    process.start(QStandardPaths::findExecutable(QStringLiteral("mbpoll")), args << options << device);
}

QVector<QJsonObject> withFailure(const QVector<QJsonObject> &seen, const QString &failure)
{
    QVector<QJsonObject> found;
    for (const QJsonObject &o : seen) {
        if (o.value(QStringLiteral("failure")).toString() == failure)
            found << o;
    }
    return found;
}

// The frames of a capture, in hex, read by hand: after the file's 24 bytes, each record's 16
// and the packet's IPv4 and UDP headers (20 and 8 bytes).
QStringList capturedFrames(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray file = f.readAll();
    QStringList frames;
    for (int at = 24; at + 16 <= file.size();) {
        const int length = quint8(file[at + 8]) | quint8(file[at + 9]) << 8;
        frames << QString::fromLatin1(file.mid(at + 16 + 28, length - 28).toHex());
        at += 16 + length;
    }
    return frames;
}

float asFloat(double value)
{
    return float(value);
}

} // namespace

class TestSniff : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void mastersDecoded();
    void failures_data();
    void failures();
    void twoMastersCollide();
    void findings_data();
    void findings();
    void tsharkReadsCapture_data();
    void tsharkReadsCapture();
    void tsharkReadsFaults();
    void serveCaptures();
    void siteFileTakesCapture();

private:
    std::unique_ptr<SimMeter> m_sim;
    QTemporaryDir m_dir;
};

void TestSniff::init()
{
    SimMeter::Options options;
    options.tap = true;
    options.live = false;
    m_sim = std::make_unique<SimMeter>(options);
    QVERIFY2(m_sim->start(), qPrintable(m_sim->errorString()));
    QVERIFY(!m_sim->tapPath().isEmpty());
}

void TestSniff::cleanup()
{
    m_sim.reset();
}

void TestSniff::mastersDecoded()
{
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {}));
    const ProcessRun volts = mbpoll(m_sim->devicePath(), {"-t", "3:float", "-r", "16", "-c", "1"});
    QCOMPARE(volts.exitCode, 0);
    const ProcessRun serial = mbpoll(m_sim->devicePath(), {"-t", "3:int", "-r", "65280", "-c", "1"});
    QCOMPARE(serial.exitCode, 0);
    const ProcessRun read = runProcess(program, {"read", "--port", m_sim->devicePath(),
                                                 "--format", "json"});
    QCOMPARE(read.exitCode, 0);
    const QJsonObject record = QJsonDocument::fromJson(read.out).object();
    // The tap lags the line by the writer thread's turn: its last bytes come a little later.
    QVERIFY(sniffer.waitForLines(26));
    const QVector<QJsonObject> seen = sniffer.stop();

    // mbpoll's two reads, then vt480 read's eleven: each request answered, each value as the
    // master printed it.
    QVector<QJsonObject> replies;
    for (const QJsonObject &o : seen) {
        if (o.value(QStringLiteral("direction")) == QLatin1String("reply"))
            replies << o;
        QVERIFY2(!o.contains(QStringLiteral("failure")),
                 QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    }
    QCOMPARE(replies.size(), 13);
    const QJsonObject v = replies[0].value(QStringLiteral("values")).toObject();
    QCOMPARE(asFloat(v.value(QStringLiteral("voltage_v")).toDouble()),
             mbpollValue(volts.out).toFloat());
    QCOMPARE(replies[0].value(QStringLiteral("address")).toInt(), 0x10);
    QCOMPARE(replies[0].value(QStringLiteral("count")).toInt(), 2);
    QCOMPARE(replies[1].value(QStringLiteral("values")).toObject().value(QStringLiteral("serial")).toInt(),
             mbpollValue(serial.out).toInt());
    QJsonObject sniffed;
    for (int i = 2; i < replies.size(); ++i) {
        const QJsonObject values = replies[i].value(QStringLiteral("values")).toObject();
        for (auto it = values.begin(); it != values.end(); ++it)
            sniffed.insert(it.key(), it.value());
    }
    int compared = 0;
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (!sniffed.contains(it.key()))
            continue;
        QCOMPARE(asFloat(sniffed.value(it.key()).toDouble()), asFloat(it.value().toDouble()));
        ++compared;
    }
    QCOMPARE(compared, 11); // the serial number and ten readings
    const QJsonArray summary = seen.last().value(QStringLiteral("summary")).toArray();
    QCOMPARE(summary.size(), 1);
    QCOMPARE(summary[0].toObject().value(QStringLiteral("requests")).toInt(), 13);
    QCOMPARE(summary[0].toObject().value(QStringLiteral("replies")).toInt(), 13);
}

void TestSniff::failures_data()
{
    QTest::addColumn<bool>("corruptCrc");
    QTest::addColumn<QStringList>("mbpollOptions");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("exception");
    QTest::newRow("crc error") << true << QStringList{"-a", "1", "-t", "3", "-r", "16"}
                               << QStringLiteral("crc-error") << 1 << 0;
    QTest::newRow("silent id") << false << QStringList{"-a", "9", "-t", "3", "-r", "16"}
                               << QStringLiteral("no-answer") << 9 << 0;
    // Function 03, which the meter does not offer: exception 01.
    QTest::newRow("exception") << false << QStringList{"-a", "1", "-t", "4", "-r", "16"}
                               << QStringLiteral("exception") << 1 << 1;
}

void TestSniff::failures()
{
    QFETCH(bool, corruptCrc);
    QFETCH(QStringList, mbpollOptions);
    QFETCH(QString, failure);
    QFETCH(int, id);
    QFETCH(int, exception);
    SimMeter::Faults faults;
    faults.corruptCrc = corruptCrc;
    m_sim->setFaults(faults);
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {}));
    const ProcessRun run = mbpoll(m_sim->devicePath(), mbpollOptions);
    QVERIFY(run.exitCode != 0); // the master saw the failure too
    // The tap hands its bytes over a little after the line: the last ones may still come.
    (void)sniffer.waitForObject([&](const QJsonObject &o) {
        return o.value(QStringLiteral("failure")).toString() == failure &&
               o.value(QStringLiteral("address")).toInt() == 16;
    });
    const QVector<QJsonObject> seen = sniffer.stop();
    const QVector<QJsonObject> found = withFailure(seen, failure);
    if (found.isEmpty() || found[0].value(QStringLiteral("address")).toInt() != 16) {
        for (const QJsonObject &o : seen)
            qWarning() << QJsonDocument(o).toJson(QJsonDocument::Compact).constData();
    }
    QVERIFY(!found.isEmpty());
    QCOMPARE(found[0].value(QStringLiteral("id")).toInt(), id);
    QCOMPARE(found[0].value(QStringLiteral("address")).toInt(), 16);
    if (exception != 0)
        QCOMPARE(found[0].value(QStringLiteral("exception")).toInt(), exception);
}

// Two masters polling the one meter on their own schedules: where their requests meet on the
// bus, the sniffer reports a collision and makes up no frame: each clean request is one that a
// master sent, each reply carries the values of the request it is paired with.
void TestSniff::twoMastersCollide()
{
    m_sim->setSerialNumber(48012345);
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {}));
    ChildProcess volts;
    ChildProcess serial;
    // Rates and time-outs of their own: two masters that gave up together would otherwise
    // begin together again, and meet in every request.
    startMbpollLoop(volts, m_sim->devicePath(), 11, QStringLiteral("0.05"),
                    {"-t", "3:float", "-r", "16", "-c", "1"});
    startMbpollLoop(serial, m_sim->devicePath(), 17, QStringLiteral("0.03"),
                    {"-t", "3:int", "-r", "65280", "-c", "1"});
    QVERIFY(volts.waitForStarted(10000) && serial.waitForStarted(10000));
    const auto count = [](const QVector<QJsonObject> &seen, const QString &key, const QString &value) {
        return std::count_if(seen.begin(), seen.end(), [&](const QJsonObject &o) {
            return o.value(key).toString() == value && !o.contains(QStringLiteral("failure"));
        });
    };
    // Their phases drift against each other: some requests meet, and others pass.
    const bool enough = sniffer.waitForObjects(
        [&](const QVector<QJsonObject> &seen) {
            return withFailure(seen, QStringLiteral("collision")).size() >= 3 &&
                   count(seen, QStringLiteral("direction"), QStringLiteral("reply")) >= 10;
        },
        60000);
    QVERIFY(volts.end() && serial.end());
    const QVector<QJsonObject> seen = sniffer.stop();
    if (!enough) {
        for (const QJsonObject &o : seen.mid(0, 60))
            qWarning() << QJsonDocument(o).toJson(QJsonDocument::Compact).constData();
    }
    QVERIFY2(enough, qPrintable(QStringLiteral("%1 objects").arg(seen.size())));

    const QStringList sent{QStringLiteral("010400100002700e"), QStringLiteral("0104ff00000241df")};
    const float heldVolts = m_sim->floatValue(0x10);
    int replies = 0;
    for (const QJsonObject &o : seen) {
        const QByteArray shown = QJsonDocument(o).toJson(QJsonDocument::Compact);
        if (o.contains(QStringLiteral("summary")) || o.contains(QStringLiteral("failure")))
            continue;
        if (o.value(QStringLiteral("direction")) == QLatin1String("request")) {
            QVERIFY2(sent.contains(o.value(QStringLiteral("bytes")).toString()), shown.constData());
            continue;
        }
        QCOMPARE(o.value(QStringLiteral("direction")).toString(), QStringLiteral("reply"));
        const QJsonObject values = o.value(QStringLiteral("values")).toObject();
        if (o.value(QStringLiteral("address")).toInt() == 16)
            QVERIFY2(asFloat(values.value(QStringLiteral("voltage_v")).toDouble()) == heldVolts,
                     shown.constData());
        else
            QVERIFY2(values.value(QStringLiteral("serial")).toInt() == 48012345, shown.constData());
        ++replies;
    }
    QVERIFY(replies >= 10);
    // A reply always follows the request it answers: none is left without one.
    QCOMPARE(withFailure(seen, QStringLiteral("unexpected-reply")).size(), 0);
    const QJsonArray summary = seen.last().value(QStringLiteral("summary")).toArray();
    int collisions = 0;
    for (const QJsonValue &id : summary)
        collisions += id.toObject().value(QStringLiteral("collisions")).toInt();
    QCOMPARE(collisions, int(withFailure(seen, QStringLiteral("collision")).size()));
}

void TestSniff::findings_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QList<QStringList>>("polls"); // mbpoll's options, one run each
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("id");
    const QStringList answered{"-a", "1", "-t", "3", "-r", "16"};
    const QStringList silent{"-a", "9", "-t", "3", "-r", "16", "-o", "0.2"};
    // Function 03, which the meter does not offer, at a register it has: exception 01.
    const QStringList refused{"-a", "1", "-t", "4", "-r", "16"};
    for (bool json : {true, false}) {
        const char *form = json ? "json" : "text";
        QTest::addRow("meter-silent, %s", form)
            << json << QList<QStringList>{answered, silent, silent, silent}
            << QStringLiteral("meter-silent") << 9;
        QTest::addRow("other-model, %s", form)
            << json << QList<QStringList>{answered, refused, refused}
            << QStringLiteral("other-model") << 1;
    }
}

// The line doctor's rules judge the sniffed exchanges: its finding, with evidence and advice,
// closes the summary.
void TestSniff::findings()
{
    QFETCH(bool, json);
    QFETCH(QList<QStringList>, polls);
    QFETCH(QString, rule);
    QFETCH(int, id);
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), json ? QStringList{} : QStringList{"--text"}));
    for (const QStringList &poll : polls)
        (void)mbpoll(m_sim->devicePath(), poll); // its outcome is what the sniffer must see
    // The tap hands its bytes over a little after the line: wait for the last request.
    QVERIFY(sniffer.waitForLines(2 * int(polls.size()) - 1));
    if (!json) {
        const QString out = QString::fromUtf8(sniffer.stopRaw());
        const QString heading = QStringLiteral("finding %1 (id %2): ").arg(rule).arg(id);
        QVERIFY2(out.contains(heading), qPrintable(out));
        const QString after = out.mid(out.indexOf(heading));
        QVERIFY2(after.contains(QStringLiteral("\n  evidence: ")) &&
                     after.contains(QStringLiteral("\n  try: ")),
                 qPrintable(out));
        return;
    }
    const QVector<QJsonObject> seen = sniffer.stop();
    const QJsonArray found = seen.last().value(QStringLiteral("findings")).toArray();
    QVERIFY2(!seen.last().value(QStringLiteral("summary")).toArray().isEmpty(),
             QJsonDocument(seen.last()).toJson(QJsonDocument::Compact).constData());
    QJsonObject named;
    for (const QJsonValue &f : found) {
        if (f.toObject().value(QStringLiteral("rule")).toString() == rule)
            named = f.toObject();
    }
    QVERIFY2(!named.isEmpty(), QJsonDocument(seen.last()).toJson(QJsonDocument::Compact).constData());
    QCOMPARE(named.value(QStringLiteral("ids")).toArray(), QJsonArray{id});
    for (const char *field : {"text", "evidence", "advice"})
        QVERIFY2(!named.value(QLatin1String(field)).toString().isEmpty(), field);
}

void TestSniff::tsharkReadsCapture_data()
{
    QTest::addColumn<bool>("toStdout");
    QTest::newRow("--pcap FILE") << false;
    // As `vt480 sniff --pcap - | wireshark -k -i -` takes it: the capture on stdout, the
    // summary on stderr.
    QTest::newRow("--pcap -") << true;
}

void TestSniff::tsharkReadsCapture()
{
    QFETCH(bool, toStdout);
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QFAIL("tshark not found: install the Debian package tshark (./test.sh installs it)");
    const QString capture = m_dir.filePath(QStringLiteral("line.pcap"));
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {"--pcap", toStdout ? QStringLiteral("-") : capture}));
    QCOMPARE(mbpoll(m_sim->devicePath(), {"-t", "3:float", "-r", "16", "-c", "1"}).exitCode, 0);
    SimMeter::Faults faults;
    faults.corruptCrc = true;
    m_sim->setFaults(faults);
    QVERIFY(mbpoll(m_sim->devicePath(), {"-t", "3:float", "-r", "16", "-c", "1"}).exitCode != 0);
    if (toStdout) {
        // The header and four records of 16 + 28 bytes and a frame of 8 or 9.
        QVERIFY(sniffer.waitForBytes(24 + 2 * 52 + 2 * 53));
        QByteArray err;
        const QByteArray out = sniffer.stopRaw(&err);
        // The summary goes to stderr, as the one JSON object it is on stdout otherwise.
        QVERIFY2(QJsonDocument::fromJson(err).object().contains(QStringLiteral("summary")),
                 err.constData());
        QFile f(capture);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(out) == out.size());
        f.close();
    } else {
        QVERIFY(sniffer.waitForLines(4));
        sniffer.stop();
    }
    QCOMPARE(QFileInfo(capture).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // As the README opens it: UDP port 502 as Modbus RTU, with the CRC checked.
    const ProcessRun r = runProcess(
        tshark, {"-r", capture, "-d", "udp.port==502,mbrtu", "-o", "mbrtu.crc_verification:TRUE",
                 "-T", "fields", "-E", "separator=;", "-e", "mbrtu.unit_id", "-e",
                 "modbus.func_code", "-e", "modbus.reference_num", "-e", "modbus.word_cnt", "-e",
                 "modbus.regval_uint16", "-e", "mbrtu.crc16.status"});
    QCOMPARE(r.exitCode, 0);
    const float volts = m_sim->floatValue(0x10);
    quint32 bits = 0;
    std::memcpy(&bits, &volts, sizeof bits);
    const QString words = QStringLiteral("%1,%2").arg(bits >> 16).arg(bits & 0xFFFF);
    const QStringList expected{QStringLiteral("1;4;16;2;;1"),
                               QStringLiteral("1;4;;;%1;1").arg(words),
                               QStringLiteral("1;4;16;2;;1"),
                               QStringLiteral("1;4;;;%1;0").arg(words)};
    const QStringList lines = QString::fromLocal8Bit(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines != expected)
        qWarning() << lines;
    QCOMPARE(lines, expected);
}

// A capture of a faulted line, as a technician would send it: tshark reads every frame, and
// finds the damage where the line had it (a bad CRC, a reply cut short, an echo that is no
// reply), and none in a reply that was only late.
void TestSniff::tsharkReadsFaults()
{
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QFAIL("tshark not found: install the Debian package tshark (./test.sh installs it)");
    const QString capture = m_dir.filePath(QStringLiteral("faults.pcap"));
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {"--pcap", capture}));
    const QStringList readVolts{"-t", "3:float", "-r", "16", "-c", "1"};
    SimMeter::Faults crc;
    crc.corruptCrc = true;
    SimMeter::Faults cut;
    cut.cutShort = true;
    SimMeter::Faults late; // later than mbpoll waits (1 s) and than the sniffer's own bound
    late.lateMs = 1500;
    SimMeter::Faults echo;
    echo.echo = true;
    // The screen table for one cut: half of its reply still holds a function code, a byte
    // count and words, a frame to find damaged; half of the voltage's is too short for one.
    // Late last: its reply waits on the line for whoever opens it next.
    const QStringList readScreens{"-t", "3", "-r", "65024", "-c", "10"};
    const std::pair<SimMeter::Faults, QStringList> runs[] = {
        {crc, readVolts}, {cut, readScreens}, {cut, readVolts}, {echo, readVolts}, {late, readVolts}};
    for (const auto &[faults, options] : runs) {
        m_sim->setFaults(faults);
        QVERIFY(mbpoll(m_sim->devicePath(), options).exitCode != 0);
    }
    m_sim->setFaults({});
    // Each fault's request and what came back, the late reply after mbpoll gave up on it.
    (void)sniffer.waitForObjects(
        [](const QVector<QJsonObject> &seen) {
            return std::count_if(seen.begin(), seen.end(), [](const QJsonObject &o) {
                       return o.contains(QStringLiteral("bytes"));
                   }) >= 10;
        },
        20000);
    sniffer.stop();
    const ProcessRun r = runProcess(
        tshark, {"-r", capture, "-d", "udp.port==502,mbrtu", "-o", "mbrtu.crc_verification:TRUE",
                 "-T", "fields", "-E", "separator=;", "-e", "udp.srcport", "-e", "mbrtu.unit_id",
                 "-e", "modbus.func_code", "-e", "modbus.reference_num", "-e", "modbus.word_cnt",
                 "-e", "modbus.regval_uint16", "-e", "mbrtu.crc16.status", "-e", "_ws.malformed",
                 "-e", "_ws.expert.severity", "-e", "data.data"});
    QCOMPARE(r.exitCode, 0);
    const float volts = m_sim->floatValue(0x10);
    quint32 bits = 0;
    std::memcpy(&bits, &volts, sizeof bits);
    const QString words = QStringLiteral("%1,%2").arg(bits >> 16).arg(bits & 0xFFFF);
    // Port 502 is the meter's side. CRC status 1 good, 0 bad; 6291456 is Wireshark's
    // "warning" severity, which its bad CRC carries.
    const QString request = QStringLiteral("40502;1;4;16;2;;1;;;");
    const QStringList expected{
        request, QStringLiteral("502;1;4;;;%1;0;;6291456;").arg(words), // CRC
        QStringLiteral("40502;1;4;65024;10;;1;;;"),
        QStringLiteral("502;1;4;;;;0;;6291456;"), // cut short: 7 of 20 bytes, no words, bad CRC
        request, QStringLiteral("502;;;;;;;;;01040443"), // cut shorter than any RTU frame
        request, request, // the echo: the same request, once more from the master's side
        request, QStringLiteral("502;1;4;;;%1;1;;;").arg(words)}; // late, and whole
    const QStringList lines = QString::fromLocal8Bit(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines != expected)
        qWarning() << lines;
    QCOMPARE(lines, expected);
}

void TestSniff::serveCaptures()
{
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QFAIL("tshark not found: install the Debian package tshark (./test.sh installs it)");
    const QString capture = m_dir.filePath(QStringLiteral("serve.pcap"));
    // Sniffed on the tap at the same time: the sniffer must see the frames that serve says it
    // sent and received, each of them, in their order.
    Sniffer sniffer;
    QVERIFY(sniffer.start(m_sim->tapPath(), {}));
    ChildProcess serve;
    serve.start(program, {"serve", "--port", m_sim->devicePath(), "--listen", "127.0.0.1:0",
                          "--capture", capture});
    QVERIFY(serve.waitForStarted(10000));
    // Two passes of eleven exchanges, 44 records of about 60 bytes.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(capture).size() > 24 + 44 * 60, 30000);
    QVERIFY(serve.end());
    const QStringList captured = capturedFrames(capture);
    QStringList sniffed;
    // Not checked here: the comparison below shows what is missing.
    (void)sniffer.waitForLines(int(captured.size()));
    QStringList failures;
    for (const QJsonObject &o : sniffer.stop()) {
        if (o.contains(QStringLiteral("failure")))
            failures << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        if (o.contains(QStringLiteral("bytes")))
            sniffed << o.value(QStringLiteral("bytes")).toString();
    }
    QCOMPARE(sniffed, captured);
    QCOMPARE(failures, QStringList());
    QCOMPARE(QFileInfo(capture).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const ProcessRun r = runProcess(
        tshark, {"-r", capture, "-d", "udp.port==502,mbrtu", "-o", "mbrtu.crc_verification:TRUE",
                 "-T", "fields", "-E", "separator=;", "-e", "mbrtu.unit_id", "-e",
                 "modbus.func_code", "-e", "modbus.reference_num", "-e", "modbus.word_cnt", "-e",
                 "modbus.regval_uint16", "-e", "mbrtu.crc16.status", "-e", "_ws.malformed"});
    QCOMPARE(r.exitCode, 0);
    const QStringList lines = QString::fromLocal8Bit(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 44);
    // A pass begins with the serial number: 48012345 is the words 732 and 39993.
    QCOMPARE(lines.mid(0, 2), QStringList({"1;4;65280;2;;1;", "1;4;;;732,39993;1;"}));
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QLatin1String("1;4;")) && line.endsWith(QLatin1String(";1;")),
                 qPrintable(line));
}

void TestSniff::siteFileTakesCapture()
{
    const QString config = m_dir.filePath(QStringLiteral("site.yml"));
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    const QString capture = m_dir.filePath(QStringLiteral("site.pcap"));
    f.write("lines:\n  - port: /dev/ttyUSB0\n    capture: " + capture.toUtf8() +
            "\n    capture-size: 5\n");
    f.close();
    const ProcessRun r = runProcess(program, {"serve", "--check-config", config});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!QFileInfo::exists(capture)); // checked, not opened
}

QTEST_GUILESS_MAIN(TestSniff)
#include "tst_sniff.moc"
