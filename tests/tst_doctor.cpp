// SPDX-License-Identifier: MIT
// vt480 doctor as a technician runs it: the real program on a real pseudo-terminal, with the
// simulated meters making one fault at a time, and the finding the pattern must be named by.
#include "childprocess.h"
#include "doctorreport.h"
#include "exporter.h"
#include "simmeter.h"
#include "testca.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);

// The meters on the line: three, each with its own serial number and fixed readings.
const QVector<int> lineIds{1, 2, 3};

using FaultSetter = std::function<void(SimMeter &)>;

// The same fault on each meter of `ids`.
FaultSetter onMeters(const QVector<int> &ids, const std::function<void(SimMeter::Faults &)> &set)
{
    return [ids, set](SimMeter &sim) {
        for (int id : ids) {
            SimMeter::Faults f;
            set(f);
            sim.setFaults(f, id);
        }
    };
}

} // namespace

Q_DECLARE_METATYPE(FaultSetter)

class TestDoctor : public QObject
{
    Q_OBJECT

private slots:
    void faultIsNamed_data();
    void faultIsNamed();
    void usageAndPortErrors_data();
    void usageAndPortErrors();
    void fromARunningServe();
    void fromAServeOverHttps_data();
    void fromAServeOverHttps();
    void percentilesByNearestRank_data();
    void percentilesByNearestRank();
};

namespace {

// Each rule named in a report, in the order first named, as "rule" for the whole line or
// "rule:ids" with the ids of all its findings: a rule's meters may come in findings of their
// own as the evidence grows, each held a while.
QStringList findingNames(const QJsonObject &report)
{
    QStringList rules;
    QMap<QString, QSet<int>> ids;
    for (const auto &v : report.value("findings").toArray()) {
        const QJsonObject finding = v.toObject();
        const QString rule = finding.value("rule").toString();
        if (!rules.contains(rule))
            rules << rule;
        for (const auto &id : finding.value("ids").toArray())
            ids[rule].insert(id.toInt());
    }
    QStringList named;
    for (const QString &rule : rules) {
        QList<int> sorted = ids.value(rule).values();
        std::sort(sorted.begin(), sorted.end());
        QStringList texts;
        for (int id : sorted)
            texts << QString::number(id);
        named << rule + (texts.isEmpty() ? QString() : ":" + texts.join(','));
    }
    return named;
}

} // namespace

void TestDoctor::faultIsNamed_data()
{
    QTest::addColumn<bool>("otherBaudGarbage");
    QTest::addColumn<FaultSetter>("fault");
    QTest::addColumn<QStringList>("moreArgs");
    // Each finding as "rule" for the whole line or "rule:ids"; none for a healthy line.
    QTest::addColumn<QStringList>("findings");

    const FaultSetter none = [](SimMeter &) {};
    QTest::newRow("healthy") << false << none << QStringList() << QStringList();
    QTest::newRow("one meter silent")
        << false << onMeters({3}, [](auto &f) { f.silent = true; }) << QStringList()
        << QStringList{"meter-silent:3"};
    QTest::newRow("no meter answers")
        << false << onMeters(lineIds, [](auto &f) { f.silent = true; }) << QStringList()
        << QStringList{"line-silent"};
    QTest::newRow("master at another baud rate")
        << true << none << QStringList{"--baud", "19200"} << QStringList{"baud"};
    QTest::newRow("noise on every meter")
        << false << onMeters(lineIds, [](auto &f) { f.noiseShare = 0.03; }) << QStringList()
        << QStringList{"noise"};
    QTest::newRow("crc errors on one meter")
        << false << onMeters({2}, [](auto &f) { f.corruptCrc = true; }) << QStringList()
        << QStringList{"drop-cable:2"};
    QTest::newRow("cut short on one meter")
        << false << onMeters({2}, [](auto &f) { f.cutShort = true; }) << QStringList()
        << QStringList{"drop-cable:2"};
    QTest::newRow("two meters answer one id")
        << false << onMeters({2}, [](auto &f) { f.twin = true; }) << QStringList()
        << QStringList{"duplicate-id:2"};
    QTest::newRow("replies from another id")
        << false << onMeters({2}, [](auto &f) { f.wrongUnitId = 3; }) << QStringList()
        << QStringList{"duplicate-id:2"};
    QTest::newRow("adapter echoes")
        << false << onMeters(lineIds, [](auto &f) { f.echo = true; }) << QStringList()
        << QStringList{"echo"};
    // Past 80 % of the time-out, with room to spare for a loaded machine; one meter, as each
    // of its passes takes 10 such replies.
    QTest::newRow("replies close to the time-out")
        << false << onMeters({2}, [](auto &f) { f.lateMs = 430; })
        << QStringList{"--timeout", "500"} << QStringList{"timeout:2"};
    // Every meter, since a late reply's bytes are met (and counted) in the next exchange,
    // which may be another meter's.
    QTest::newRow("replies after the time-out")
        << false << onMeters(lineIds, [](auto &f) { f.lateMs = 260; })
        << QStringList{"--timeout", "200"} << QStringList{"timeout:1,2,3"};
    QTest::newRow("registers refused")
        << false << onMeters(lineIds, [](auto &f) { f.exceptions = {{2, -1}}; }) << QStringList()
        << QStringList{"other-model:1,2,3"};
    QTest::newRow("functions refused")
        << false << onMeters({1}, [](auto &f) { f.exceptions = {{1, -1}}; }) << QStringList()
        << QStringList{"other-model:1"};
}

void TestDoctor::faultIsNamed()
{
    QFETCH(bool, otherBaudGarbage);
    QFETCH(FaultSetter, fault);
    QFETCH(QStringList, moreArgs);
    QFETCH(QStringList, findings);

    SimMeter::Options options;
    options.unitId = lineIds.first();
    options.moreUnitIds = lineIds.mid(1);
    options.live = false;
    options.otherBaudGarbage = otherBaudGarbage;
    SimMeter sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    fault(sim);

    const ProcessRun run = runProcess(
        program, QStringList{"doctor", "--port", sim.devicePath(), "--id", "1,2,3", "--seconds",
                             "8", "--interval", "0", "--json"} + moreArgs);
    const QJsonObject report = QJsonDocument::fromJson(run.out).object();
    QVERIFY2(!report.isEmpty(), run.err.constData());
    const QStringList named = findingNames(report);
    for (const auto &v : report.value("findings").toArray()) {
        QVERIFY(!v.toObject().value("text").toString().isEmpty() &&
                !v.toObject().value("advice").toString().isEmpty());
    }
    // The findings the fault makes, for the meters it is on, and no other.
    QVERIFY2(named == findings, (run.out + run.err).constData());
    QCOMPARE(run.exitCode, findings.isEmpty() ? 0 : 1);
    QCOMPARE(report.value("healthy").toBool(), findings.isEmpty());
    QCOMPARE(report.value("meters").toArray().size(), 3);
}

void TestDoctor::usageAndPortErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("minutes out of range")
        << QStringList{"--port", "/dev/null", "--minutes", "61"} << QByteArray("--minutes 61");
    QTest::newRow("both lengths")
        << QStringList{"--port", "/dev/null", "--minutes", "1", "--seconds", "5"}
        << QByteArray("not both");
    QTest::newRow("a port with --from")
        << QStringList{"--from", "http://127.0.0.1:9480", "--port", "/dev/null"}
        << QByteArray("--port: not with --from");
    QTest::newRow("a password file without a user")
        << QStringList{"--from", "http://127.0.0.1:9480", "--password-file", "/dev/null"}
        << QByteArray("give --user too");
    // Refused before anything is sent: over plain http the password would go in the clear.
    // Any file that may be read as one serves for the password.
    const QString passwordFile = QStringLiteral(TESTS_DIR) + QStringLiteral("/tst_doctor.cpp");
    QTest::newRow("a password over plain http to another host")
        << QStringList{"--from", "http://192.0.2.1:9480", "--user", "technician",
                       "--password-file", passwordFile}
        << QByteArray("a password goes only over https, or to this host");
    QTest::newRow("no serve there")
        << QStringList{"--from", "http://127.0.0.1:1"} << QByteArray("127.0.0.1:1/exchanges.json");
    QTest::newRow("no such port")
        << QStringList{"--port", "/dev/vt480-no-such-port", "--seconds", "1"}
        << QByteArray("/dev/vt480-no-such-port");
}

void TestDoctor::usageAndPortErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, said);
    const ProcessRun run = runProcess(program, QStringList{"doctor"} + args);
    // 2 for all of these: 1 is kept for a line with findings.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(said), run.err.constData());
    QVERIFY(run.out.isEmpty());
}

// The same report from a serve that holds the line, through its /exchanges.json.
void TestDoctor::fromARunningServe()
{
    SimMeter::Options options;
    options.unitId = lineIds.first();
    options.moreUnitIds = lineIds.mid(1);
    options.live = false;
    SimMeter sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    SimMeter::Faults silent;
    silent.silent = true;
    sim.setFaults(silent, 3);

    ChildProcess serve;
    serve.setReadChannel(QProcess::StandardError);
    serve.start(program, {"serve", "--port", sim.devicePath(), "--id", "1,2,3", "--listen",
                          "127.0.0.1:0", "--interval", "0.2"});
    QByteArray err;
    const ServingAddress at = waitForServing(serve, err, 30000);
    QVERIFY2(at.isValid(), err.constData());
    const QString url = at.url(QString()).toString();

    // The finding comes once serve has drawn it: asked until then, within a generous bound.
    ProcessRun run;
    QJsonArray reports;
    QElapsedTimer clock;
    clock.start();
    do {
        run = runProcess(program, {"doctor", "--from", url, "--json"});
        reports = QJsonDocument::fromJson(run.out).array();
    } while (run.exitCode != 1 && clock.elapsed() < 60000);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(reports.size(), 1);
    const QJsonObject line = reports.first().toObject();
    QCOMPARE(findingNames(line), QStringList{"meter-silent:3"});
    QCOMPARE(line.value("meters").toArray().size(), 3);
    QVERIFY(line.value("line").toString().contains(sim.devicePath()));

    const ProcessRun text = runProcess(program, {"doctor", "--from", url});
    QVERIFY2(text.out.contains("finding meter-silent (id 3): id 3 never answers while 1 and 2 do"),
             text.out.constData());
}

void TestDoctor::fromAServeOverHttps_data()
{
    QTest::addColumn<QString>("ca");       // the CA given to --ca; empty: the system's
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");  // on stderr; empty: the report on stdout

    QTest::newRow("its CA, its password") << "ca" << QByteArray("meter-pw\n") << 0 << QByteArray();
    QTest::newRow("a wrong password") << "ca" << QByteArray("guess\n") << 2
                                      << QByteArray("HTTP status 401");
    QTest::newRow("another CA") << "other" << QByteArray("meter-pw\n") << 2
                                << QByteArray("certificate verify failed");
    QTest::newRow("the system's CAs") << "" << QByteArray("meter-pw\n") << 2
                                      << QByteArray("certificate verify failed");
}

// --from over TLS with a password: the certificate checked, the password from a file.
void TestDoctor::fromAServeOverHttps()
{
    QFETCH(QString, ca);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    if (TestCa::openssl().isEmpty())
        QSKIP("openssl is not installed");
    QTemporaryDir dir;
    const TestCa certificates(dir.path());
    QVERIFY(certificates.makeCa("ca") && certificates.makeCa("other"));
    QVERIFY(certificates.issue("ca", "server", "IP:127.0.0.1"));
    QFile config(dir.filePath("web.yml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // The bcrypt hash (cost 4) of meter-pw.
    config.write("tls_server_config:\n"
                 "  cert_file: server.pem\n"
                 "  key_file: server.key\n"
                 "basic_auth_users:\n"
                 "  admin: $2y$04$xpACLpJQD42azaprE0q/Rurh3QK3lCLgza1XC1RuiNYNM0nPCZ8PS\n");
    config.close();
    QFile secret(dir.filePath("password"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write(password) == password.size());
    secret.close();
    QVERIFY(secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    SimMeter::Options options;
    options.moreUnitIds = {2};
    options.live = false;
    SimMeter sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    ChildProcess serve;
    serve.setReadChannel(QProcess::StandardError);
    serve.start(program, {"serve", "--port", sim.devicePath(), "--id", "1,2", "--listen",
                          "127.0.0.1:0", "--web-config", config.fileName()});
    QByteArray err;
    const ServingAddress at = waitForServing(serve, err, 30000);
    QVERIFY2(at.isValid() && at.tls, err.constData());

    QStringList args{"doctor", "--from", at.url(QString()).toString(), "--user", "admin",
                     "--password-file", secret.fileName()};
    if (!ca.isEmpty())
        args << "--ca" << certificates.pem(ca);
    const ProcessRun run = runProcess(program, args);
    QCOMPARE(run.exitCode, exitCode);
    if (said.isEmpty()) {
        QVERIFY2(run.out.contains("of the serve at https://127.0.0.1:"), run.out.constData());
        QVERIFY(!run.out.contains("meter-pw"));
    } else {
        QVERIFY2(run.err.contains(said), run.err.constData());
        QVERIFY(run.out.isEmpty());
    }
    QVERIFY(!run.err.contains("meter-pw")); // no secret echoed
}

void TestDoctor::percentilesByNearestRank_data()
{
    QTest::addColumn<QVector<qint64>>("samples");
    QTest::addColumn<QVector<qint64>>("expected"); // p50, p90, p99, max; empty: none

    QTest::newRow("none") << QVector<qint64>() << QVector<qint64>();
    QTest::newRow("one") << QVector<qint64>{4800} << QVector<qint64>{4800, 4800, 4800, 4800};
    QTest::newRow("four, unsorted") << QVector<qint64>{40, 10, 30, 20}
                                    << QVector<qint64>{20, 40, 40, 40};
    QVector<qint64> hundred;
    for (qint64 k = 100; k >= 1; --k)
        hundred << k;
    QTest::newRow("1 to 100") << hundred << QVector<qint64>{50, 90, 99, 100};
}

void TestDoctor::percentilesByNearestRank()
{
    QFETCH(QVector<qint64>, samples);
    QFETCH(QVector<qint64>, expected);
    const auto p = vt480::percentiles(std::vector<qint64>(samples.begin(), samples.end()));
    QCOMPARE(p.has_value(), !expected.isEmpty());
    if (p)
        QCOMPARE((QVector<qint64>{p->p50, p->p90, p->p99, p->max}), expected);
}

QTEST_GUILESS_MAIN(TestDoctor)
#include "tst_doctor.moc"
