// SPDX-License-Identifier: MIT
// The vt480 program as a user runs it: the real binary against the simulated meter on a
// pseudo-terminal, and against the independent pymodbus slave. Its output is read back with
// independent readers: QJsonDocument, and Python's csv module and pymodbus's CRC
// (tests/vt480_outputcheck.py).

#include "childprocess.h"
#include "meter.h"
#include "pymodbusslave.h"
#include "terminal.h"
#include "rtuconnection.h"
#include "simmeter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <limits>
#include <memory>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const QString program = QStringLiteral(VT480_PATH);
const QString python = QStringLiteral("/usr/bin/python3");
const QString checker = QStringLiteral(TESTS_DIR "/vt480_outputcheck.py");
constexpr int runTimeoutMs = 60000;

using Run = ProcessRun;

Run vt480(const QStringList &args)
{
    return runProcess(program, args);
}

// Python's csv module: the rows, each an object by column name.
QJsonArray csvRows(const QByteArray &csv)
{
    const Run r = runProcess(python, {checker, QStringLiteral("csv")}, csv);
    return QJsonDocument::fromJson(r.out).array();
}

// Python's json module: each object read from `json` (one document, or JSON Lines), each
// number as the bits of the double it reads as; empty when the reader refused the text.
QJsonArray jsonObjects(const QByteArray &json, const QString &mode)
{
    const Run r = runProcess(python, {checker, mode}, json);
    return r.exitCode == 0 ? QJsonDocument::fromJson(r.out).array() : QJsonArray();
}

QString floatBits(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return QString::number(bits, 16).rightJustified(8, QLatin1Char('0'));
}

QJsonObject traceCheck(const QByteArray &trace)
{
    const Run r = runProcess(python, {checker, QStringLiteral("trace")}, trace);
    return QJsonDocument::fromJson(r.out).object();
}

const QStringList readingKeys{"voltage_v",  "current_a",  "frequency_hz", "power_factor",
                              "import_kwh", "export_kwh", "total_kwh",    "active_w",
                              "reactive_var", "apparent_va"};
// The simulated meter's fixed readings, and the pymodbus slave's, in their text forms.
// Each the shortest decimal that reads back as the meter's float32.
const QStringList readingTexts{"230.1",   "5.25",   "50",     "0.95",  "1234.25",
                               "123.25", "1357.5", "1147.6", "377.2", "1208"};

const QRegularExpression timeStamp(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

int countLines(const QByteArray &text, const QString &part)
{
    int n = 0;
    for (const QByteArray &line : text.split('\n'))
        n += QString::fromUtf8(line).contains(part) ? 1 : 0;
    return n;
}

} // namespace

class TestVt480 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void readFormats_data();
    void readFormats();
    void jsonReadsBackExactly_data();
    void jsonReadsBackExactly();
    void nonFiniteReadings();
    void helpAndVersion_data();
    void helpAndVersion();
    void outputFailures();
    void unwritableOutput_data();
    void unwritableOutput();
    void exitStatus_data();
    void exitStatus();
    void busyPort();
    void traceFramesCarryValidCrc();
    void watchThreeMetersOneStops();
    void watchCsvHeaderOnlyInNewFile();
    void watchSurvivesPulledDongle();
    void watchOnTerminal();
    void watchWaitsForPort();
    void localTime();
    void screensShowsUnknownCodes();
    void screensSetChangesOnlyTheGivenSlots();
    void screensSetRefusesBadArguments_data();
    void screensSetRefusesBadArguments();
    void screensSetReadBackDiffers();
    void screensSetRefused_data();
    void screensSetRefused();
    void screensSetFinishesWhenInterrupted_data();
    void screensSetFinishesWhenInterrupted();
    void endsBySignalAfterCleanUp_data();
    void endsBySignalAfterCleanUp();
    void ignoredInterruptKeepsWatching();
    void scanFindsMeter();
    void scanSilentLine();
    void scanFindsEveryMeterOnTheLine();
    void scanProgressOnTerminal();
    void pymodbusRead();
    void pymodbusWatch();
    void pymodbusScreensSet();

private:
    bool startSim(const SimMeter::Options &options);
    QString port() const { return m_sim->devicePath(); }
    std::unique_ptr<SimMeter> m_sim;
};

bool TestVt480::startSim(const SimMeter::Options &options)
{
    m_sim = startMeter(options);
    return m_sim != nullptr;
}

void TestVt480::init()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    QVERIFY(startSim(quietMeter()));
}

void TestVt480::cleanup()
{
    m_sim.reset();
}

void TestVt480::readFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("text") << "text";
    QTest::newRow("csv") << "csv";
    QTest::newRow("json") << "json";
}

void TestVt480::readFormats()
{
    QFETCH(QString, format);
    m_sim->setSerialNumber(-2);
    const Run r = vt480({"read", "--port", port(), "--format", format});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());

    QStringList values;
    QString time, id, serial;
    if (format == QLatin1String("json")) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(r.out, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o.size(), 13);
        time = o.value("time").toString();
        id = QString::number(o.value("id").toInt());
        serial = QString::number(o.value("serial").toInt());
        // A JSON reader reads each number back as the same value the meter holds.
        for (const QString &key : readingKeys) {
            QVERIFY2(o.value(key).isDouble(), qPrintable(key));
            values << QString::number(o.value(key).toDouble(), 'g', 17);
        }
        QStringList expected;
        for (const QString &t : readingTexts)
            expected << QString::number(t.toDouble(), 'g', 17);
        QCOMPARE(values, expected);
        values = readingTexts; // compared above, as numbers
        // The text form itself: the decimal the meter meant.
        QVERIFY2(r.out.contains("\"voltage_v\": 230.1\n"), r.out.constData());
    } else if (format == QLatin1String("csv")) {
        const QJsonArray rows = csvRows(r.out);
        QCOMPARE(rows.size(), 1);
        const QJsonObject row = rows.first().toObject();
        QCOMPARE(row.keys().size(), 13);
        time = row.value("time").toString();
        id = row.value("id").toString();
        serial = row.value("serial").toString();
        for (const QString &key : readingKeys)
            values << row.value(key).toString();
    } else {
        const QStringList lines = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 13);
        const QStringList names{"voltage", "current", "frequency", "power factor", "import",
                                "export", "total", "active power", "reactive power",
                                "apparent power"};
        const QStringList units{"V", "A", "Hz", "", "kWh", "kWh", "kWh", "W", "var", "VA"};
        time = lines[0].section(' ', -1);
        id = lines[1].section(' ', -1);
        serial = lines[2].section(' ', -1);
        for (int i = 0; i < names.size(); ++i) {
            const QString &line = lines[3 + i];
            QVERIFY2(line.startsWith(names[i] + ' '), qPrintable(line));
            QVERIFY2(units[i].isEmpty() ? !line.contains(QRegularExpression(" [A-Za-z]+$"))
                                        : line.endsWith(' ' + units[i]),
                     qPrintable(line));
            values << line.mid(names[i].size()).trimmed().section(' ', 0, 0);
        }
    }
    QVERIFY2(timeStamp.match(time).hasMatch(), qPrintable(time));
    QCOMPARE(id, QStringLiteral("1"));
    QCOMPARE(serial, QStringLiteral("-2"));
    QCOMPARE(values, readingTexts);
}

void TestVt480::jsonReadsBackExactly_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("records");
    QTest::newRow("read") << QStringList{"read", "--format", "json"} << "json" << 1;
    QTest::newRow("watch") << QStringList{"watch", "--format", "jsonl", "--count", "3",
                                          "--interval", "0"}
                           << "jsonl" << 3;
}

void TestVt480::jsonReadsBackExactly()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mode);
    QFETCH(int, records);
    // Readings whose shortest text is long, tiny, huge, whole or negative.
    struct Reading
    {
        quint16 address;
        const char *key;
        float value;
    };
    const Reading readings[] = {
        {0x0010, "voltage_v", 230.1f},
        {0x0052, "current_a", 0.1f},
        {0x004E, "frequency_hz", 50.0f},
        {0x0152, "power_factor", 1.0f / 3.0f},
        {0x0800, "import_kwh", 16777216.0f},
        {0x0900, "export_kwh", std::numeric_limits<float>::denorm_min()},
        {0x0700, "total_kwh", std::numeric_limits<float>::max()},
        {0x0092, "active_w", -123.456f},
        {0x0112, "reactive_var", 6.02e23f},
        {0x00D2, "apparent_va", 1e10f},
    };
    for (const Reading &r : readings)
        m_sim->setFloat(r.address, r.value);
    m_sim->setSerialNumber(-7);

    const Run r = vt480(QStringList{args.first(), "--port", port()} + args.mid(1));
    QCOMPARE(r.exitCode, 0);
    // An independent reader: every line (or the whole document) is one object.
    // Each number narrowed to float32, as a reader of the meter's quantities stores it.
    const QJsonArray objects = jsonObjects(r.out, mode + QStringLiteral("-f32"));
    QCOMPARE(objects.size(), records);
    for (const auto &value : objects) {
        const QJsonObject o = value.toObject();
        QCOMPARE(o.size(), 13);
        QVERIFY2(timeStamp.match(o.value("time").toString()).hasMatch(),
                 qPrintable(o.value("time").toString()));
        QCOMPARE(o.value("id").toString(), floatBits(1));
        QCOMPARE(o.value("serial").toString(), floatBits(-7));
        for (const Reading &reading : readings)
            QCOMPARE(o.value(reading.key).toString(), floatBits(reading.value));
    }
}

void TestVt480::nonFiniteReadings()
{
    // A meter with a fault may hold bit patterns that are not numbers: JSON has no word for
    // them, so they are null there; CSV and text show them as the windows' text form does.
    m_sim->setWord(0x0010, 0x7FC0); // voltage: NaN
    m_sim->setWord(0x0011, 0x0000);
    m_sim->setWord(0x0052, 0xFF80); // current: -infinity
    m_sim->setWord(0x0053, 0x0000);
    const Run json = vt480({"read", "--port", port(), "--format", "json"});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(json.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(o.value("voltage_v").isNull());
    QVERIFY(o.value("current_a").isNull());
    QCOMPARE(o.value("frequency_hz").toDouble(), 50.0);

    const Run csv = vt480({"read", "--port", port(), "--format", "csv"});
    const QJsonObject row = csvRows(csv.out).first().toObject();
    QCOMPARE(row.value("voltage_v").toString(), QStringLiteral("nan"));
    QCOMPARE(row.value("current_a").toString(), QStringLiteral("-inf"));
}

void TestVt480::exitStatus_data()
{
    QTest::addColumn<QStringList>("args"); // %P: the simulated meter's port
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    auto row = [&](const char *name, const QStringList &args, int status, const QString &message,
                   const SimMeter::Faults &f = {}) {
        QTest::newRow(name) << args << f << status << message;
    };
    row("no command", {}, 2, "no command given");
    row("unknown command", {"frobnicate"}, 2, "unknown command frobnicate");
    row("unknown option", {"read", "--port", "%P", "--bogus"}, 2, "Unknown option 'bogus'");
    row("baud not offered", {"read", "--port", "%P", "--baud", "1234"}, 2, "--baud 1234");
    row("id out of range", {"read", "--port", "%P", "--id", "248"}, 2, "--id 248");
    row("id list for read", {"read", "--port", "%P", "--id", "1,2"}, 2, "--id 1,2");
    row("format", {"read", "--port", "%P", "--format", "xml"}, 2, "--format xml");
    row("interval", {"watch", "--port", "%P", "--interval", "-1"}, 2, "--interval -1");
    row("count", {"watch", "--port", "%P", "--count", "0"}, 2, "--count 0");
    row("repeated id", {"watch", "--port", "%P", "--id", "1,2,1"}, 2, "--id 1,2,1");
    row("watch format", {"watch", "--port", "%P", "--format", "json"}, 2, "--format json");
    row("scan ids", {"scan", "--port", "%P", "--ids", "0-5"}, 2, "--ids 0-5");
    row("scan baud", {"scan", "--port", "%P", "--baud", "9600,300"}, 2, "--baud 9600,300");
    row("stray argument", {"read", "--port", "%P", "now"}, 2, "unexpected argument now");
    row("timeout 0", {"read", "--port", "%P", "--timeout", "0"}, 2,
        "--timeout 0: give milliseconds from 1 to 60000");
    row("gap not a number", {"watch", "--port", "%P", "--gap", "40ms"}, 2,
        "--gap 40ms: give milliseconds from 0 to 10000");
    row("unknown scheme", {"read", "--port", "udp://127.0.0.1:502"}, 2,
        "--port udp://127.0.0.1:502: unknown scheme udp://");
    row("RTU over TCP needs a port", {"watch", "--port", "rtu+tcp://127.0.0.1"}, 2,
        "--port rtu+tcp://127.0.0.1: give the port");
    row("TCP port number", {"read", "--port", "tcp://127.0.0.1:70000"}, 2,
        "port number \"70000\" not in 1..65535");
    row("baud over TCP", {"read", "--port", "tcp://127.0.0.1", "--baud", "9600"}, 2,
        "--baud 9600: tcp://127.0.0.1 has no baud rate");
    row("scan baud over TCP", {"scan", "--port", "rtu+tcp://127.0.0.1:4001", "--baud", "9600"}, 2,
        "--baud 9600: rtu+tcp://127.0.0.1:4001 has no baud rate");

    row("not a serial port", {"read", "--port", "/dev/null"}, 1,
        "cannot open port /dev/null (not a serial port)");
    row("missing port", {"read", "--port", "/nonexistent/ttyUSB9"}, 1,
        "cannot open port /nonexistent/ttyUSB9 (missing)");
    row("watch, missing port", {"watch", "--port", "/nonexistent/ttyUSB9"}, 1,
        "cannot open port /nonexistent/ttyUSB9 (missing)");
    // A pseudo-terminal has no RS-485 mode and no RTS: refused, with what to give instead.
    row("RS-485 by the driver on a pseudo-terminal", {"read", "--port", "%P", "--rs485", "kernel"}, 1,
        "(rs485 kernel: the port's driver has no RS-485 mode (a pseudo-terminal, or a driver "
        "without TIOCSRS485); an adapter that switches by itself needs no rs485 setting, one "
        "that needs RTS driven takes rs485 rts)");
    row("watch, RTS on a pseudo-terminal", {"watch", "--port", "%P", "--rs485", "rts"}, 1,
        "(rs485 rts: the port has no RTS line to drive (a pseudo-terminal?)");
    row("RS-485 mode", {"read", "--port", "%P", "--rs485", "auto"}, 2,
        "--rs485 auto: give none, kernel or rts");
    row("another id", {"read", "--port", "%P", "--id", "5"}, 1, "no answer from id 5 at 9600 baud");
    row("another baud rate", {"read", "--port", "%P", "--baud", "19200"}, 1,
        "no answer from id 1 at 19200 baud");
    row("screens at another baud rate", {"screens", "--port", "%P", "--baud", "4800"}, 1,
        "no answer from id 1 at 4800 baud");

    SimMeter::Faults f;
    f.exceptionAddress = 0xFF00;
    row("exception at the serial number", {"read", "--port", "%P"}, 1,
        "exception 02 (Illegal data address) from id 1 at address 0xFF00", f);
    f = {};
    f.exceptionAddress = 0x0152;
    row("exception in the middle", {"read", "--port", "%P"}, 1,
        "exception 02 (Illegal data address) from id 1 at address 0x0152", f);
    f = {};
    f.corruptCrc = true;
    row("CRC", {"read", "--port", "%P"}, 1, "invalid reply from id 1 at address 0xFF00: ", f);
    f = {};
    f.shortAddress = 0xFF00;
    row("serial number one word short", {"read", "--port", "%P"}, 1,
        "invalid reply from id 1 at address 0xFF00: 1 word(s) for 2", f);
    f = {};
    f.wrongUnitId = 9;
    row("other unit answers", {"read", "--port", "%P"}, 1,
        "invalid reply from id 1 at address 0xFF00: ", f);
    f = {};
    f.silent = true;
    row("silent meter", {"screens", "set", "--port", "%P", "--count", "3"}, 1,
        "no answer from id 1 at 9600 baud", f);
}

void TestVt480::exitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(SimMeter::Faults, faults);
    QFETCH(int, status);
    QFETCH(QString, message);
    m_sim->setFaults(faults);
    // A usage error, or a run on another port, sends the meter nothing at all, not even a read.
    const bool reachesMeter = status != 2 && args.contains(QStringLiteral("%P"));
    args.replaceInStrings("%P", port());
    const Run r = vt480(args);
    QCOMPARE(r.exitCode, status);
    QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    QVERIFY2(r.out.isEmpty(), r.out.constData());
    QCOMPARE(m_sim->writeCount(), 0);
    if (!reachesMeter)
        QCOMPARE(m_sim->requestCount(), 0);
}

void TestVt480::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected"); // parts of stdout
    QTest::newRow("program") << QStringList{"--help"}
                             << QStringList{"Usage: vt480 COMMAND [options]", "\n  ports ",
                                            "\n  read ", "\n  watch ", "\n  screens ",
                                            "\n  scan ", "Exit status"};
    QTest::newRow("version") << QStringList{"--version"} << QStringList{"vt480 1."};
    const QStringList common{"--port <PORT>", "--baud <BAUD>", "9600 (default)", "--trace"};
    QTest::newRow("ports") << QStringList{"ports", "--help"}
                           << QStringList{"Usage: vt480 ports [options]", "--all", "--trace"};
    QTest::newRow("read") << QStringList{"read", "--help"}
                          << QStringList{"Usage: vt480 read [options]", "--id <ID>",
                                         "--format <FORMAT>", "text, csv or json"} +
                                 common;
    QTest::newRow("watch") << QStringList{"watch", "--help"}
                           << QStringList{"Usage: vt480 watch [options]", "1,2,7", "--interval",
                                          "--count", "csv or jsonl", "--output <FILE>"} +
                                  common;
    QTest::newRow("screens") << QStringList{"screens", "-h"}
                             << QStringList{"Usage: vt480 screens [options] [set]", "--count",
                                            "--slots <LIST>", "--slot <K=ITEM>"} +
                                    common;
    QTest::newRow("scan") << QStringList{"scan", "--help"}
                          << QStringList{"Usage: vt480 scan [options]", "--baud <BAUDS>",
                                         "--ids <IDS>", "1-247", "--all", "--trace"};
}

void TestVt480::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    const Run r = vt480(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    for (const QString &part : expected)
        QVERIFY2(r.out.contains(part.toUtf8()), qPrintable(part + "\n" + r.out));
    QCOMPARE(m_sim->requestCount(), 0);
}

void TestVt480::outputFailures()
{
    // Data that cannot be written is a failure that says so.
    ChildProcess full;
    full.setStandardOutputFile(QStringLiteral("/dev/full"));
    full.start(program, {"read", "--port", port()});
    QVERIFY(full.waitForFinished(runTimeoutMs));
    QCOMPARE(full.exitCode(), 1);
    const QByteArray err = full.readAllStandardError();
    QVERIFY2(err.contains("vt480: cannot write to standard output: "), err.constData());

    // A log that reaches the file size limit mid-record keeps whole records only.
    QTemporaryDir dir;
    const QString file = dir.filePath("log.csv");
    const Run r = runProcess(QStringLiteral("/bin/sh"),
                             {"-c", R"(ulimit -f 2; trap '' XFSZ; exec "$0" "$@")", program,
                              "watch", "--port", port(), "--interval", "0", "--output", file});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("vt480 watch: cannot write the records: File too large"),
             r.err.constData());
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray all = log.readAll();
    QVERIFY(all.size() <= 2 * 1024); // blocks of 512 bytes in dash, 1024 in bash
    QVERIFY(all.endsWith('\n'));
    const QJsonArray rows = csvRows(all);
    QVERIFY(rows.size() >= 2);
    QCOMPARE(all.count('\n'), rows.size() + 1);
    for (const auto &row : rows)
        QCOMPARE(row.toObject().value("apparent_va").toString(), readingTexts.last());
}

void TestVt480::busyPort()
{
    RtuConnection holder(port(), 9600);
    QVERIFY(holder.open());
    const Run r = vt480({"read", "--port", port()});
    QCOMPARE(r.exitCode, 1);
    // The holder named from the lock: this test program.
    QCOMPARE(r.err, "vt480 read: cannot open port " + port().toUtf8() + " (busy: " +
                        QCoreApplication::applicationFilePath().section('/', -1).toUtf8() +
                        ", process " + QByteArray::number(QCoreApplication::applicationPid()) +
                        ", holds it)\n");
}

void TestVt480::traceFramesCarryValidCrc()
{
    const Run r = vt480({"read", "--port", port(), "--trace", "--format", "csv"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(csvRows(r.out).size(), 1); // the trace stays off stdout
    QJsonObject t = traceCheck(r.err);
    QCOMPARE(t.value("sent").toInt(), 11);
    QCOMPARE(t.value("received").toInt(), 11);
    QCOMPARE(t.value("outcomes").toArray().size(), 11);
    for (const auto &o : t.value("outcomes").toArray())
        QCOMPARE(o.toString(), QStringLiteral("reply"));
    QVERIFY2(t.value("bad").toArray().isEmpty(), QJsonDocument(t).toJson().constData());
    // The request for the serial number as a Modbus master sends it.
    QVERIFY2(r.err.contains(" -> 01 04 FF 00 00 02 41 DF\n"), r.err.constData());

    // A bad reply is traced as it came: the independent check finds its CRC wrong too.
    SimMeter::Faults f;
    f.corruptCrc = true;
    m_sim->setFaults(f);
    const Run bad = vt480({"read", "--port", port(), "--trace"});
    QCOMPARE(bad.exitCode, 1);
    t = traceCheck(bad.err);
    QCOMPARE(t.value("sent").toInt(), 1);
    QCOMPARE(t.value("received").toInt(), 1);
    QCOMPARE(t.value("outcomes").toArray(), QJsonArray{"CRC error"});
    QCOMPARE(t.value("bad").toArray().size(), 1);
    QVERIFY(t.value("bad").toArray().first().toString().contains(" <- 01 04 04 02 DC 9C 39 "));

    f = {};
    f.silent = true;
    m_sim->setFaults(f);
    const Run silent = vt480({"read", "--port", port(), "--trace"});
    QCOMPARE(traceCheck(silent.err).value("outcomes").toArray(), QJsonArray{"time-out"});
    f = {};
    f.exceptionAddress = 0xFF00;
    m_sim->setFaults(f);
    const Run exception = vt480({"read", "--port", port(), "--trace"});
    QCOMPARE(traceCheck(exception.err).value("outcomes").toArray(),
             QJsonArray{"exception 02 (Illegal data address)"});
}

void TestVt480::watchThreeMetersOneStops()
{
    QVERIFY(startSim(quietMeter({1, 2, 7})));
    SimMeter::Faults f;
    f.silentAfter = 11; // one whole pass, then no more
    m_sim->setFaults(f, 2);

    QTemporaryDir dir;
    const QString file = dir.filePath("log.jsonl");
    const Run r = vt480({"watch", "--port", port(), "--id", "1,2,7", "--count", "4", "--interval",
                         "0", "--offline-after", "2", "--format", "jsonl", "--output", file});
    QCOMPARE(r.exitCode, 1); // a counted run in which reads failed
    QVERIFY(r.out.isEmpty());
    // One line when the meter is marked offline (its second failed pass), not one a pass.
    QCOMPARE(countLines(r.err, "id 2: no answer from id 2 at 9600 baud"), 1);
    QCOMPARE(countLines(r.err, "vt480 watch: "), 1);

    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QList<int> ids;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(timeStamp.match(o.value("time").toString()).hasMatch());
        const int id = o.value("id").toInt();
        ids << id;
        const QHash<int, int> serials{{1, 48012345}, {2, 48012346}, {7, 48012347}};
        QCOMPARE(o.value("serial").toInt(), serials.value(id));
        QCOMPARE(o.value("voltage_v").toDouble(), 230.1);
    }
    QCOMPARE(ids, (QList<int>{1, 2, 7, 1, 7, 1, 7, 1, 7}));
}

void TestVt480::watchCsvHeaderOnlyInNewFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("log.csv");
    for (int run = 0; run < 2; ++run) {
        const Run r = vt480({"watch", "--port", port(), "--count", "2", "--interval", "0",
                             "--output", file});
        QCOMPARE(r.exitCode, 0);
    }
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QJsonArray rows = csvRows(log.readAll());
    QCOMPARE(rows.size(), 4);
    for (const auto &row : rows) {
        const QJsonObject o = row.toObject();
        QVERIFY2(timeStamp.match(o.value("time").toString()).hasMatch(),
                 qPrintable(o.value("time").toString()));
        QCOMPARE(o.value("total_kwh").toString(), QStringLiteral("1357.5"));
    }

    // To stdout, a header first.
    const Run r = vt480({"watch", "--port", port(), "--count", "1"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.startsWith("time,id,serial,voltage_v,"));
    QCOMPARE(csvRows(r.out).size(), 1);
}

void TestVt480::watchSurvivesPulledDongle()
{
    // The port as a stable name, as /dev/serial/by-id gives one: pulled out, the name goes;
    // plugged back in, the same name leads to the new device.
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyDongle");
    QVERIFY(QFile::link(port(), link));
    const QString file = dir.filePath("log.csv");
    ChildProcess watch;
    watch.start(program, {"watch", "--port", link, "--interval", "0.05", "--output", file});
    QVERIFY(watch.waitForStarted());

    auto rows = [&file] {
        QFile log(file);
        return log.open(QIODevice::ReadOnly) ? csvRows(log.readAll()) : QJsonArray();
    };
    QTRY_VERIFY_WITH_TIMEOUT(rows().size() >= 2, 20000);

    QByteArray err;
    // The name goes first, so that no one reaches a new device at the old path meanwhile.
    QVERIFY(QFile::remove(link));
    m_sim->closeLine();
    QTRY_VERIFY_WITH_TIMEOUT((err += watch.readAllStandardError()).contains("trying again"), 20000);

    const std::unique_ptr<SimMeter> back = startMeter();
    QVERIFY(back);
    back->setSerialNumber(222);
    QVERIFY(QFile::link(back->devicePath(), link));
    auto serialsSeen = [&] {
        QSet<QString> s;
        for (const auto &row : rows())
            s << row.toObject().value("serial").toString();
        return s;
    };
    QTRY_VERIFY_WITH_TIMEOUT(serialsSeen().contains("222"), 20000);

    watch.terminate(); // SIGTERM: ends after the exchange under way, by the signal
    QVERIFY(watch.waitForFinished(20000));
    QCOMPARE(watch.exitStatus(), QProcess::CrashExit);
    QCOMPARE(watch.exitCode(), int(SIGTERM));
    err += watch.readAllStandardError();
    QCOMPARE(countLines(err, "trying again every 2 s"), 1);
    QCOMPARE(countLines(err, "port " + link + " is back"), 1);
    QCOMPARE(countLines(err, "vt480 watch: "), 2);

    // Every line of the file is a whole record.
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray all = log.readAll();
    QVERIFY(all.endsWith('\n'));
    const QJsonArray records = csvRows(all);
    QCOMPARE(all.count('\n'), records.size() + 1);
    for (const auto &row : records) {
        const QJsonObject o = row.toObject();
        QCOMPARE(o.size(), 13);
        QVERIFY(!o.value("apparent_va").toString().isEmpty());
        QVERIFY(QStringList({"48012345", "222"}).contains(o.value("serial").toString()));
    }
}

void TestVt480::watchOnTerminal()
{
    PseudoTerminal terminal;
    QVERIFY(terminal.isOpen());
    QTemporaryDir dir;
    const QString file = dir.filePath("log.csv");
    ChildProcess watch;
    watch.setStandardErrorFile(terminal.path());
    watch.start(program, {"watch", "--port", port(), "--id", "1,3", "--count", "2", "--interval",
                          "0", "--offline-after", "2", "--output", file});
    QVERIFY(watch.waitForFinished(runTimeoutMs));
    QCOMPARE(watch.exitCode(), 1); // id 3 never answered
    const QByteArray err = terminal.readAll();
    // What runs, and at the end what it did; id 3's silence once in between.
    QVERIFY2(err.startsWith("vt480 watch: id 1, 3 on " + port().toUtf8() +
                            " at 9600 baud, every 0 s, to " + file.toUtf8() + "\r\n"),
             err.constData());
    QVERIFY2(err.endsWith("vt480 watch: 2 records written, 2 failed reads\r\n"), err.constData());
    QCOMPARE(countLines(err, "vt480 watch: "), 3);
}

void TestVt480::watchWaitsForPort()
{
    // A log started at boot, before the dongle is ready: with --wait it waits for the port.
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyDongle");
    const Run refused = vt480({"watch", "--port", link, "--count", "1"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("(missing)"), refused.err.constData());

    ChildProcess watch;
    watch.start(program, {"watch", "--port", link, "--count", "2", "--interval", "0", "--wait"});
    QVERIFY(watch.waitForStarted());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += watch.readAllStandardError()).contains("trying again"), 20000);
    QVERIFY(QFile::link(port(), link));
    QVERIFY(watch.waitForFinished(runTimeoutMs));
    QCOMPARE(watch.exitCode(), 0);
    QCOMPARE(csvRows(watch.readAllStandardOutput()).size(), 2);
}

void TestVt480::localTime()
{
    // Local time with its offset, for a spreadsheet; in a zone given as POSIX rules, so that no
    // time zone data is needed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "NST3:30");
    for (const QStringList &args : {QStringList{"read", "--format", "csv", "--time", "local"},
                                    QStringList{"watch", "--count", "1", "--time", "local"}}) {
        ChildProcess p;
        p.setProcessEnvironment(env);
        p.start(program, QStringList{args.first(), "--port", port()} + args.mid(1));
        QVERIFY(p.waitForFinished(runTimeoutMs));
        QCOMPARE(p.exitCode(), 0);
        const QString time = csvRows(p.readAllStandardOutput()).first().toObject().value("time").toString();
        QVERIFY2(QRegularExpression(QStringLiteral(
                                        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}-03:30$"))
                     .match(time)
                     .hasMatch(),
                 qPrintable(time));
    }
    const Run wrong = vt480({"read", "--port", port(), "--time", "cet"});
    QCOMPARE(wrong.exitCode, 2);
    QVERIFY(wrong.err.contains("--time cet: give utc or local"));
}

void TestVt480::screensShowsUnknownCodes()
{
    m_sim->setScreenTable({2048, 352, 9999, 0, 1382, 14, 0xFFFF, 4, 6, 2});
    m_sim->setAutoScreenCount(7);
    const Run r = vt480({"screens", "--port", port()});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("count 7\n"
                                                      "slot 1: 2048 \"Import - kWh\"\n"
                                                      "slot 2: 352 \"Import - kWh\"\n"
                                                      "slot 3: 9999 unknown\n"
                                                      "slot 4: 0 \"\"\n"
                                                      "slot 5: 1382 \"\"\n"
                                                      "slot 6: 14 \"Power Factor\"\n"
                                                      "slot 7: -1 unknown\n"
                                                      "slot 8: 4 \"Frequency - Hz\"\n"
                                                      "slot 9: 6 \"Amps\"\n"
                                                      "slot 10: 2 \"Voltage\"\n"));
}

void TestVt480::screensSetChangesOnlyTheGivenSlots()
{
    m_sim->setScreenTable({2048, 352, 9999, 0, 1382, 14, 8, 4, 6, 2});
    // Blanks around an item and its letter case are forgiven.
    const Run r = vt480({"screens", "set", "--port", port(), "--count", "5", "--slots",
                         "Total - kWh, voltage ,Export- kWh", "--slot", "10=2048", "--slot",
                         "9= power factor"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QCOMPARE(m_sim->autoScreenCount(), quint16(5));
    // Codes the table does not list stay as they were.
    QCOMPARE(m_sim->screenTable(), (QVector<quint16>{1792, 2, 2304, 0, 1382, 14, 8, 4, 14, 2048}));
    QVERIFY(r.out.startsWith("count 5\nslot 1: 1792 \"Total - kWh\"\nslot 2: 2 \"Voltage\"\n"));
    QCOMPARE(m_sim->writeCount(), 2); // the count, then the table

    // Slots 2 to 10 may be cleared, as the window writes a blank one; slot 1 never is.
    QCOMPARE(vt480({"screens", "set", "--port", port(), "--slot", "7=0", "--slot", "8="}).exitCode, 0);
    QCOMPARE(m_sim->screenTable(), (QVector<quint16>{1792, 2, 2304, 0, 1382, 14, 0, 0, 14, 2048}));
    m_sim->setScreenTable({0, 2, 2304, 0, 1382, 14, 8, 4, 6, 2});
    m_sim->resetCounts();
    const Run blankFirst = vt480({"screens", "set", "--port", port(), "--slot", "2=Amps"});
    QCOMPARE(blankFirst.exitCode, 1);
    QVERIFY2(blankFirst.err.contains("slot 1 of the meter is blank"), blankFirst.err.constData());
    QCOMPARE(m_sim->writeCount(), 0);
}

void TestVt480::screensSetRefusesBadArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("text") << QStringList{"--slot", "3=Volts"} << "--slot 3: \"Volts\" is not";
    QTest::newRow("near text") << QStringList{"--slots", "Export - kWh"}
                               << "--slots item 1: \"Export - kWh\" is not";
    QTest::newRow("alternative code") << QStringList{"--slot", "1=352"} << "\"352\" is not";
    QTest::newRow("slot number") << QStringList{"--slot", "11=Amps"} << "--slot 11=Amps";
    QTest::newRow("no slot number") << QStringList{"--slot", "Amps"} << "--slot Amps";
    QTest::newRow("count") << QStringList{"--count", "11", "--slot", "1=Amps"} << "--count 11";
    QTest::newRow("too many") << QStringList{"--slots", "2,2,2,2,2,2,2,2,2,2,2"}
                              << "--slots: 11 items";
    QTest::newRow("nothing") << QStringList{} << "nothing to set";
    QTest::newRow("slot twice") << QStringList{"--slot", "3=Amps", "--slot", "3=Voltage"}
                                << "--slot 3=Voltage: slot 3 is already given";
    QTest::newRow("slot in the list too")
        << QStringList{"--slots", "Amps,Voltage", "--slot", "2=Amps"}
        << "--slot 2=Amps: slot 2 is already given";
    QTest::newRow("bad with good") << QStringList{"--count", "3", "--slot", "2=Amps", "--slot",
                                                  "4=Frequency"}
                                   << "--slot 4: \"Frequency\" is not";
    // A blank slot 1, as the window's "Missing Parameter": never written.
    QTest::newRow("blank by code") << QStringList{"--slot", "1=0"} << "--slot 1: item missing";
    QTest::newRow("blank by text") << QStringList{"--count", "2", "--slot", "1="}
                                   << "--slot 1: item missing";
    QTest::newRow("blank first in the list") << QStringList{"--slots", ",Voltage,Amps"}
                                             << "--slots item 1: item missing";
    QTest::newRow("blanks only, first in the list") << QStringList{"--slots", " ,Amps"}
                                                    << "--slots item 1: item missing";
}

void TestVt480::screensSetRefusesBadArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run r = vt480(QStringList{"screens", "set", "--port", port()} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    if (message.contains("is not") || message.contains("item missing"))
        QVERIFY2(r.err.contains("\"Export- kWh\" (2304)") && r.err.contains("\"Power Factor\" (14)"),
                 r.err.constData());
    // Nothing reached the meter, not even a read.
    QCOMPARE(m_sim->requestCount(), 0);
}

void TestVt480::screensSetReadBackDiffers()
{
    SimMeter::Faults f;
    f.unconfirmedWrites = true;
    m_sim->setFaults(f);
    const Run r = vt480({"screens", "set", "--port", port(), "--count", "2", "--slot", "3=Amps"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("the meter kept other settings: count 4 instead of 2; slot 3 "
                            "\"Total - kWh\" (1792) instead of \"Amps\" (6); was the SET key"),
             r.err.constData());
    QVERIFY(r.out.startsWith("count 4\n")); // what the meter holds
}

void TestVt480::screensSetRefused_data()
{
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<QString>("address"); // of the write refused
    QTest::addColumn<int>("count");       // what the meter holds afterwards
    QTest::addColumn<QString>("changes");
    QTest::addColumn<int>("writes");      // accepted
    SimMeter::Faults f;
    f.refuseWrites = true;
    QTest::newRow("every write") << f << "0xFF12" << 4
                                 << "count not changed: still 4, not 3; slot 1 not changed: still "
                                    "\"Voltage\" (2), not \"Amps\" (6)"
                                 << 0;
    // The count goes in before the table is refused, and nothing undoes it.
    f = {};
    f.refuseWriteAddress = 0xFE00;
    QTest::newRow("the table after the count")
        << f << "0xFE00" << 3
        << R"(count changed to 3; slot 1 not changed: still "Voltage" (2), not "Amps" (6))" << 1;
}

void TestVt480::screensSetRefused()
{
    QFETCH(SimMeter::Faults, faults);
    QFETCH(QString, address);
    QFETCH(int, count);
    QFETCH(QString, changes);
    QFETCH(int, writes);
    m_sim->setAutoScreenCount(4);
    m_sim->setScreenTable({2, 6, 1792, 8, 4, 14, 2048, 2304, 0, 0});
    m_sim->setFaults(faults);
    const Run r = vt480({"screens", "set", "--port", port(), "--count", "3", "--slot", "1=Amps"});
    QCOMPARE(r.exitCode, 1);
    // What to do about it, as the window says it, and what the meter holds now.
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.contains("vt480 screens: meter not updated: it refused the change (exception 04 "
                          "(Slave device or server failure) from id 1 at address " +
                          address + "); ensure the SET key on the meter is pressed, then try again\n"),
             r.err.constData());
    QVERIFY2(err.endsWith("vt480 screens: " + changes + "\n"), r.err.constData());
    QVERIFY2(r.out.startsWith(QStringLiteral("count %1\nslot 1: 2 \"Voltage\"\n").arg(count).toUtf8()),
             r.out.constData());
    QCOMPARE(m_sim->autoScreenCount(), quint16(count));
    QCOMPARE(m_sim->writeCount(), writes);
}

void TestVt480::screensSetFinishesWhenInterrupted_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestVt480::screensSetFinishesWhenInterrupted()
{
    QFETCH(int, signal);
    // The meter holds its reply to the first write (the count), so that the signal lands
    // between the two writes; the long time-out keeps the tool waiting for that reply.
    QVERIFY(startSim(quietMeter({1})));
    SimMeter::Faults hold;
    hold.holdWriteReplies = true;
    m_sim->setFaults(hold);
    ChildProcess set;
    set.start(program, {"screens", "set", "--port", port(), "--timeout", "60000", "--count", "3",
                        "--slot", "1=Amps"});
    QVERIFY(set.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->writeCount() == 1 || set.state() != QProcess::Running, 30000);
    QCOMPARE(m_sim->writeCount(), 1); // the count, and not yet the table
    QCOMPARE(::kill(pid_t(set.processId()), signal), 0);
    m_sim->setFaults({});

    QVERIFY(set.waitForFinished(30000));
    // Ended by the signal, as a shell expects, once the writes and the read-back were done.
    QCOMPARE(set.exitStatus(), QProcess::CrashExit);
    QCOMPARE(set.exitCode(), signal);
    QCOMPARE(m_sim->writeCount(), 2);
    QCOMPARE(m_sim->autoScreenCount(), quint16(3));
    QCOMPARE(m_sim->screenTable().value(0), quint16(6));
    // The read-back was made and shown.
    QVERIFY(set.readAllStandardOutput().startsWith("count 3\nslot 1: 6 \"Amps\"\n"));
}

void TestVt480::unwritableOutput_data()
{
    QTest::addColumn<QStringList>("args"); // %P: the simulated meter's port
    QTest::addColumn<QString>("output");   // stdout: /dev/full, or "closed"
    QTest::newRow("help") << QStringList{"--help"} << "/dev/full";
    QTest::newRow("version") << QStringList{"--version"} << "closed";
    QTest::newRow("command help") << QStringList{"read", "--help"} << "/dev/full";
    QTest::newRow("command help, closed") << QStringList{"watch", "--help"} << "closed";
    QTest::newRow("scan's meter found")
        << QStringList{"scan", "--port", "%P", "--baud", "9600", "--ids", "1"} << "/dev/full";
    QTest::newRow("screens") << QStringList{"screens", "--port", "%P"} << "closed";
}

void TestVt480::unwritableOutput()
{
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    args.replaceInStrings("%P", port());
    const QString redirect = output == QLatin1String("closed") ? QStringLiteral(">&-")
                                                               : QStringLiteral(">") + output;
    const Run r = runProcess(QStringLiteral("/bin/sh"),
                             QStringList{"-c", R"(exec "$0" "$@" )" + redirect, program} + args);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("vt480: cannot write to standard output: "), r.err.constData());
}

void TestVt480::endsBySignalAfterCleanUp_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("signal");
    for (const char *command : {"watch", "serve", "scan"}) {
        QTest::addRow("%s, SIGINT", command) << command << int(SIGINT);
        QTest::addRow("%s, SIGTERM", command) << command << int(SIGTERM);
    }
}

void TestVt480::endsBySignalAfterCleanUp()
{
    QFETCH(QString, command);
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString file = dir.filePath("log.csv");
    QStringList args{command, "--port", port()};
    if (command == QLatin1String("watch")) {
        args << "--interval" << "0.05" << "--output" << file;
    } else if (command == QLatin1String("serve")) {
        args << "--interval" << "0.05" << "--listen" << "127.0.0.1:0";
    } else {
        SimMeter::Faults f;
        f.silent = true; // every id costs a time-out: the scan is under way for minutes
        m_sim->setFaults(f);
        args << "--baud" << "9600" << "--ids" << "1-247";
    }
    ChildProcess p;
    p.start(program, args);
    QVERIFY(p.waitForStarted());
    // Under way: the meter is being asked, so the command's handler is in place; a poll
    // has made one whole pass (eleven requests), so a record is out.
    const int asked = command == QLatin1String("scan") ? 2 : 12;
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->requestCount() >= asked, 20000);
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(30000));
    // Death by the signal (a shell's $? is 128 + the signal), not an exit status.
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(p.exitCode(), signal);

    const QByteArray err = p.readAllStandardError();
    if (command == QLatin1String("watch")) {
        // The clean-up came first: the file holds whole records only.
        QFile log(file);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray all = log.readAll();
        QVERIFY(all.endsWith('\n'));
        const QJsonArray rows = csvRows(all);
        QVERIFY(rows.size() >= 1);
        QCOMPARE(all.count('\n'), rows.size() + 1);
    } else if (command == QLatin1String("scan")) {
        QVERIFY2(err.contains("vt480 scan: stopped before a meter was found\n"), err.constData());
    } else {
        QVERIFY2(err.contains("vt480 serve: serving http://127.0.0.1:"), err.constData());
    }
}

void TestVt480::ignoredInterruptKeepsWatching()
{
    // As nohup or a non-interactive shell's background job starts it: SIGINT ignored.
    ChildProcess watch;
    watch.start(QStringLiteral("/bin/sh"),
                {"-c", R"(trap '' INT; exec "$0" "$@")", program, "watch", "--port", port(),
                 "--interval", "0.05"});
    QVERIFY(watch.waitForStarted());
    QByteArray out;
    auto records = [&] {
        out += watch.readAllStandardOutput();
        return out.count('\n');
    };
    QTRY_VERIFY_WITH_TIMEOUT(records() >= 2, 20000);
    QCOMPARE(::kill(pid_t(watch.processId()), SIGINT), 0);
    // Still polling after it.
    const int before = records();
    QTRY_VERIFY_WITH_TIMEOUT(records() >= before + 3, 20000);
    QCOMPARE(watch.state(), QProcess::Running);

    QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
    QVERIFY(watch.waitForFinished(30000));
    QCOMPARE(watch.exitStatus(), QProcess::CrashExit);
    QCOMPARE(watch.exitCode(), int(SIGTERM));
}

void TestVt480::scanFindsMeter()
{
    QVERIFY(startSim(quietMeter({17}, 4800)));
    const Run r = vt480({"scan", "--port", port(), "--baud", "2400,4800,9600", "--ids", "15-18"});
    QCOMPARE(r.exitCode, 0);
    // The meter found, then the entry for serve's site file, ready to paste.
    const QByteArray entry = "lines:\n  - port: " + port().toUtf8() + "\n    baud: 4800\n    id: 17\n";
    QCOMPARE(r.out, "4800 baud, id 17, serial 48012345\n\n# for serve's site file (--config):\n" +
                        entry);
    QTemporaryDir dir;
    QFile site(dir.filePath("site.yml"));
    QVERIFY(site.open(QIODevice::WriteOnly) && site.write(entry) == entry.size());
    site.close();
    const Run checked = vt480({"serve", "--check-config", site.fileName()});
    QVERIFY2(checked.exitCode == 0, checked.err.constData());
    // Not a terminal: plain progress lines, one per baud rate tried.
    QCOMPARE(countLines(r.err, "vt480 scan: 2400 baud from id 15: attempt 1 of 12"), 1);
    QCOMPARE(countLines(r.err, "vt480 scan: 4800 baud from id 15: attempt 5 of 12"), 1);
    QCOMPARE(countLines(r.err, "9600 baud"), 0);
}

void TestVt480::scanSilentLine()
{
    SimMeter::Faults f;
    f.silent = true;
    m_sim->setFaults(f);
    const Run r = vt480({"scan", "--port", port(), "--baud", "9600,19200", "--ids", "1-3", "--all"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains("no meter answered on " + port().toUtf8() +
                            " at 9600,19200 baud, ids 1-3"),
             r.err.constData());
    QCOMPARE(m_sim->requestCount(), 3); // the 19200 baud requests are garbage to the meter
}

void TestVt480::scanFindsEveryMeterOnTheLine()
{
    QVERIFY(startSim(quietMeter({1, 5})));
    const QStringList args{"scan", "--port", port(), "--baud", "4800,9600,19200", "--ids", "1-8"};
    const QByteArray both("9600 baud, id 1, serial 48012345\n9600 baud, id 5, serial 48012346\n"
                          "\n# for serve's site file (--config):\nlines:\n  - port: " +
                          port().toUtf8() + "\n    baud: 9600\n    id: [1, 5]\n");
    Run r = vt480(args);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, both);
    // Every id at the meters' baud rate, and no further rate: they share one.
    QCOMPARE(m_sim->requestCount(), 8);
    QCOMPARE(countLines(r.err, "vt480 scan: 4800 baud from id 1: attempt 1 of 24"), 1);
    QCOMPARE(countLines(r.err, "vt480 scan: 9600 baud from id 1: attempt 9 of 24"), 1);
    QCOMPARE(countLines(r.err, "19200 baud"), 0);
    QCOMPARE(countLines(r.err, "vt480 scan: 16 attempts in "), 1);

    // --all: every rate all the same.
    m_sim->resetCounts();
    r = vt480(args + QStringList{"--all"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, both);
    QCOMPARE(countLines(r.err, "vt480 scan: 19200 baud from id 1: attempt 17 of 24"), 1);
    QCOMPARE(countLines(r.err, "vt480 scan: 24 attempts in "), 1);
}

void TestVt480::scanProgressOnTerminal()
{
    // stderr on a terminal of its own; the test keeps the terminal open so that nothing
    // written to it is lost when the scan ends.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString terminal = QString::fromLocal8Bit(ptsname(master));
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    winsize size{};
    size.ws_col = 60; // narrower than a full bar with its text
    size.ws_row = 24;
    QVERIFY(ioctl(slave, TIOCSWINSZ, &size) == 0);

    // stdout on the same terminal, as a user sees both.
    ChildProcess scan;
    scan.setStandardOutputFile(terminal);
    scan.setStandardErrorFile(terminal);
    scan.start(program, {"scan", "--port", port(), "--baud", "9600", "--ids", "3,2,1,4"});
    QVERIFY(scan.waitForFinished(runTimeoutMs));
    QCOMPARE(scan.exitCode(), 0);

    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray bar;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        bar.append(buf, int(n));
    ::close(slave);
    ::close(master);
    const QString shown = QString::fromUtf8(bar.toPercentEncoding(" []/:,#-"));
    // Redrawn in place: attempts done and total, baud rate and id, elapsed and time left.
    // The rest of the ids are tried after the meter is found.
    for (const char *part : {"\r[-", "-] 0/4  9600 baud, id 3  0:00 elapsed, 0:01 left \x1b[K",
                             "] 1/4  9600 baud, id 2  ", "] 2/4  9600 baud, id 1  ",
                             "] 3/4  9600 baud, id 4  ", "] 4/4  done  "})
        QVERIFY2(bar.contains(part), qPrintable(shown));
    // The bar is erased before the meter's line takes its place, and is drawn again below it.
    const QRegularExpression found(QStringLiteral(
        "\\] 2/4  9600 baud, id 1 [^\\r\\n]*\\x1b\\[K\\r\\x1b\\[K9600 baud, id 1, serial 48012345\\r?\\n\\r\\["));
    QVERIFY2(found.match(QString::fromUtf8(bar)).hasMatch(), qPrintable(shown));
    // Each redraw fits the terminal's width, or it would wrap and scroll instead.
    for (QByteArray line : bar.split('\r')) {
        line.replace("\x1b[K", "").replace("\n", "").replace("9600 baud, id 1, serial 48012345", "");
        QVERIFY2(line.size() < 60, qPrintable(shown));
    }
    QVERIFY(!bar.contains("vt480 scan: ")); // no plain progress lines
}

void TestVt480::pymodbusRead()
{
    PymodbusSlave slave;
    QVERIFY2(slave.start(17), qPrintable(slave.errorString()));
    const Run r = vt480({"read", "--port", slave.device(), "--id", "17", "--format", "json"});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(o.value("serial").toInt(), 48012345);
    QCOMPARE(o.value("id").toInt(), 17);
    for (int i = 0; i < readingKeys.size(); ++i)
        QCOMPARE(o.value(readingKeys[i]).toDouble(), readingTexts[i].toDouble());
    QVERIFY2(r.out.contains("\"reactive_var\": 377.2,"), r.out.constData());
}

void TestVt480::pymodbusWatch()
{
    PymodbusSlave slave;
    QVERIFY2(slave.start(17), qPrintable(slave.errorString()));
    const Run r = vt480({"watch", "--port", slave.device(), "--id", "17", "--count", "2",
                         "--interval", "0"});
    QCOMPARE(r.exitCode, 0);
    const QJsonArray rows = csvRows(r.out);
    QCOMPARE(rows.size(), 2);
    for (const auto &row : rows) {
        const QJsonObject o = row.toObject();
        QCOMPARE(o.value("id").toString(), QStringLiteral("17"));
        QStringList values;
        for (const QString &key : readingKeys)
            values << o.value(key).toString();
        QCOMPARE(values, readingTexts);
    }
}

void TestVt480::pymodbusScreensSet()
{
    PymodbusSlave slave;
    QVERIFY2(slave.start(17), qPrintable(slave.errorString()));
    const QString items = QStringLiteral("Import - kWh,Export- kWh,Total - kWh,Active - Watts,"
                                         "Voltage,Amps,Frequency - Hz,Power Factor,Amps,2048");
    const Run r = vt480({"screens", "set", "--port", slave.device(), "--id", "17", "--count", "3",
                         "--slots", items});
    QCOMPARE(r.exitCode, 0);
    // What the slave stored, in its own words: the count first, then the table.
    QCOMPARE(slave.readLine(10000), QStringLiteral("write 65298 3"));
    QCOMPARE(slave.readLine(10000), QStringLiteral("write 65024 2048 2304 1792 8 2 6 4 14 6 2048"));
    QVERIFY(r.out.startsWith("count 3\nslot 1: 2048 \"Import - kWh\"\n"));
}

QTEST_GUILESS_MAIN(TestVt480)
#include "tst_vt480.moc"
