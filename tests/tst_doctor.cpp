// SPDX-License-Identifier: MIT
// vt480 doctor as a technician runs it: the real program on a real pseudo-terminal, with the
// simulated meters making one fault at a time, and the finding the pattern must be named by.
#include "childprocess.h"
#include "doctorreport.h"
#include "exporter.h"
#include "simmeter.h"
#include "testca.h"
#include "tuning.h"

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
    void tuneProposals_data();
    void tuneProposals();
    void tuneGivesAnEntryServeTakes();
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
    QTest::newRow("a baud rate for --from without --tune")
        << QStringList{"--from", "http://127.0.0.1:9480", "--baud", "9600"}
        << QByteArray("--baud: with --from, only for --tune");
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

    // The serve's line proposed for: its port, the rate given, the meter never heard kept.
    const ProcessRun tuned =
        runProcess(program, {"doctor", "--from", url, "--tune", "--baud", "19200", "--json"});
    const QString entry = QJsonDocument::fromJson(tuned.out)
                              .array()
                              .first()
                              .toObject()
                              .value("tune")
                              .toObject()
                              .value("site_entry")
                              .toString();
    QVERIFY2(entry.startsWith(QStringLiteral("lines:\n  - port: %1\n    baud: 19200\n    meters: "
                                             "[{id: 1, timeout: ")
                                  .arg(sim.devicePath())),
             (tuned.out + tuned.err).constData());
    QVERIFY2(entry.endsWith(QStringLiteral(", {id: 3}]\n")), qPrintable(entry));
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

void TestDoctor::tuneProposals_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("todayMs");
    QTest::addColumn<QVector<qint64>>("turnaroundsUs");
    QTest::addColumn<QVector<int>>("counts"); // no answer, late, from another unit
    QTest::addColumn<QVector<int>>("proposed"); // time-out, gap (ms)
    QTest::addColumn<QVector<double>>("passMs"); // the meter's share of a pass: today, proposed
    QTest::addColumn<QString>("entry");

    // At 9600 baud a request (8 bytes) and the rest of a reply after its first byte (8) take
    // 8.333 ms each, the silence 3.645 ms; a pass is 7 reads.
    QTest::newRow("fast meter: 20 ms above its slowest")
        << 9600 << 200 << QVector<qint64>{5000, 6000, 7000, 8000} << QVector<int>{0, 0, 0}
        << QVector<int>{30, 0} << QVector<double>{187.677, 187.677}
        << QStringLiteral("[{id: 1, timeout: 30}]");
    QTest::newRow("above 80 ms a quarter more")
        << 9600 << 200 << QVector<qint64>{100000} << QVector<int>{0, 0, 0}
        << QVector<int>{130, 0} << QVector<double>{842.177, 842.177}
        << QStringLiteral("[{id: 1, timeout: 130}]");
    // A time-out costs the time-out and the guard after it, twice the time-out.
    QTest::newRow("slow meter with a time-out: shorter passes")
        << 9600 << 1000 << QVector<qint64>{150000, 180000, 240000} << QVector<int>{1, 0, 0}
        << QVector<int>{300, 0} << QVector<double>{6375.094, 2700.094}
        << QStringLiteral("[{id: 1, timeout: 300}]");
    // Late replies began after today's 200 ms: a time-out above it by the margin, and a gap.
    QTest::newRow("late replies: above today's, and a gap of 20 ms")
        << 9600 << 200 << QVector<qint64>{10000} << QVector<int>{0, 2, 1}
        << QVector<int>{250, 20} << QVector<double>{212.177, 352.177}
        << QStringLiteral("[{id: 1, timeout: 250, gap: 20}]");
    QTest::newRow("replies from another unit: a gap of 20 ms")
        << 9600 << 200 << QVector<qint64>{10000} << QVector<int>{0, 0, 1}
        << QVector<int>{30, 20} << QVector<double>{212.177, 352.177}
        << QStringLiteral("[{id: 1, timeout: 30, gap: 20}]");
    // 1200 baud: 66.666 ms a request, 29.166 ms of silence; no time-out under their sum.
    QTest::newRow("never under the request and the silence")
        << 1200 << 200 << QVector<qint64>{1000} << QVector<int>{0, 0, 0}
        << QVector<int>{100, 0} << QVector<double>{1144.486, 1144.486}
        << QStringLiteral("[{id: 1, timeout: 100}]");
    QTest::newRow("Modbus TCP: no wire time") << 0 << 200 << QVector<qint64>{2000}
                                              << QVector<int>{0, 0, 0} << QVector<int>{30, 0}
                                              << QVector<double>{14.0, 14.0}
                                              << QStringLiteral("[{id: 1, timeout: 30}]");
    QTest::newRow("never answered: today's kept")
        << 9600 << 200 << QVector<qint64>() << QVector<int>{3, 0, 0} << QVector<int>{200, 0}
        << QVector<double>{4283.846, 4283.846} << QStringLiteral("[{id: 1}]");
    // The 99.9th percentile by nearest rank: one slow reply in a thousand is left out (and
    // becomes a time-out, 3 x 30 ms with its guard), two are not.
    QVector<qint64> oneSlow(999, 10000);
    oneSlow << 500000;
    QVector<qint64> twoSlow(998, 10000);
    twoSlow << 500000 << 500000;
    QTest::newRow("one slow in a thousand")
        << 9600 << 1000 << oneSlow << QVector<int>{0, 0, 0} << QVector<int>{30, 0}
        << QVector<double>{215.607, 212.679} << QStringLiteral("[{id: 1, timeout: 30}]");
    QTest::newRow("two slow in a thousand")
        << 9600 << 1000 << twoSlow << QVector<int>{0, 0, 0} << QVector<int>{630, 0}
        << QVector<double>{219.037, 219.037} << QStringLiteral("[{id: 1, timeout: 630}]");
}

void TestDoctor::tuneProposals()
{
    QFETCH(int, baud);
    QFETCH(int, todayMs);
    QFETCH(QVector<qint64>, turnaroundsUs);
    QFETCH(QVector<int>, counts);
    QFETCH(QVector<int>, proposed);
    QFETCH(QVector<double>, passMs);
    QFETCH(QString, entry);

    vt480::TuneLine line;
    line.baud = baud;
    line.timeoutMs = todayMs;
    vt480::TuneMeter meter;
    meter.unitId = 1;
    meter.turnaroundUs.assign(turnaroundsUs.begin(), turnaroundsUs.end());
    meter.outcomes[size_t(ExchangeOutcome::NoAnswer)] = std::uint64_t(counts[0]);
    meter.outcomes[size_t(ExchangeOutcome::Late)] = std::uint64_t(counts[1]);
    meter.outcomes[size_t(ExchangeOutcome::OtherUnit)] = std::uint64_t(counts[2]);
    const auto proposals = vt480::proposeTiming(line, {meter});
    QCOMPARE(proposals.size(), size_t(1));
    const vt480::TuneProposal &p = proposals.front();
    QCOMPARE((QVector<int>{p.timeoutMs, p.gapMs}), proposed);
    QVERIFY2(qAbs(p.todayMs - passMs[0]) < 0.01, qPrintable(QString::number(p.todayMs, 'f', 3)));
    QVERIFY2(qAbs(p.proposedMs - passMs[1]) < 0.01,
             qPrintable(QString::number(p.proposedMs, 'f', 3)));
    QCOMPARE(vt480::metersEntry(proposals), entry);
}

// The proposal of a session on the line, pasted into a site file, is one that serve takes.
void TestDoctor::tuneGivesAnEntryServeTakes()
{
    SimMeter::Options options;
    options.unitId = lineIds.first();
    options.moreUnitIds = lineIds.mid(1);
    options.live = false;
    SimMeter sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    SimMeter::Faults slow;
    slow.lateMs = 60;
    sim.setFaults(slow, 3);

    const ProcessRun run = runProcess(program, {"doctor", "--port", sim.devicePath(), "--id",
                                                "1,2,3", "--seconds", "4", "--interval", "0",
                                                "--tune", "--json"});
    const QJsonObject tune = QJsonDocument::fromJson(run.out).object().value("tune").toObject();
    QVERIFY2(!tune.isEmpty(), (run.out + run.err).constData());
    const QJsonArray meters = tune.value("meters").toArray();
    QCOMPARE(meters.size(), 3);
    // 60 ms late, and the time-out 20 ms above that at least; the quick ones far below it.
    const int slowMs = meters.at(2).toObject().value("timeout_ms").toInt();
    QVERIFY2(slowMs >= 80 && slowMs < 200, run.out.constData());
    QVERIFY2(meters.at(0).toObject().value("timeout_ms").toInt() < 60, run.out.constData());
    const QString entry = tune.value("site_entry").toString();
    QVERIFY2(entry.contains(QStringLiteral("meters: [{id: 1, timeout: ")), qPrintable(entry));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("site.yaml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(entry.toUtf8()) > 0);
    file.close();
    const ProcessRun checked = runProcess(program, {"serve", "--check-config", file.fileName()});
    QVERIFY2(checked.exitCode == 0, (entry.toUtf8() + checked.out + checked.err).constData());

    const ProcessRun text = runProcess(program, {"doctor", "--port", sim.devicePath(), "--id",
                                                 "1,3", "--seconds", "2", "--interval", "0",
                                                 "--tune"});
    QVERIFY2(text.out.contains("# for serve's site file (--config):\nlines:\n  - port: "),
             text.out.constData());
    QVERIFY2(text.out.contains("pass period: about "), text.out.constData());
}

QTEST_GUILESS_MAIN(TestDoctor)
#include "tst_doctor.moc"
