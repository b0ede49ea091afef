// SPDX-License-Identifier: MIT
// vt480 serve as Prometheus sees it: a real Prometheus server scrapes the exporter, which polls
// three simulated meters on one line, and the test asks Prometheus's HTTP API for the series.
// Meanwhile Modbus TCP clients written by others (mbpoll, pymodbus) reach the meters through
// its gateway. The cases that need no Prometheus (usage, the listening address, the exporter's
// own page, the gateway's reads and writes, a pulled line) run without one.
#include "peers.h"
#include "childprocess.h"
#include "exporter.h"
#include "httpget.h"
#include "meter.h"
#include "mqttbroker.h"
#include "prometheus.h"
#include "pymodbusslave.h"
#include "simmeter.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int startTimeoutMs = 60000;
constexpr int sampleTimeoutMs = 60000; // Prometheus starts, then scrapes every second

// The meters on the line: unit id and serial number.
const QVector<QPair<int, qint32>> meters{{1, 48000101}, {2, 48000202}, {7, 48000707}};

// The Modbus TCP clients that read and write through the gateway.
const QStringList gatewayPeers{"mbpoll", "pymodbus"};
const quint16 screenTable = 0xFE00;

// What a gateway client needs that is missing, as peers::missingText() gives it.
QByteArray missingFor(const QString &peer)
{
    if (peer == QLatin1String("pymodbus"))
        return PymodbusSlave::missing();
    if (peer == QLatin1String("mbpoll") && peers::find(peer).isEmpty())
        return peers::missingText(peer, peer);
    return {};
}

// The sum of the samples of `name` whose labels include `label` (such as id="1") in a text
// exposition; NaN when there is none.
double sampleSum(const QByteArray &exposition, const QByteArray &name, const QByteArray &label)
{
    double sum = qQNaN();
    for (const QByteArray &line : exposition.split('\n')) {
        const int close = line.indexOf("} ");
        if (!line.startsWith(name + '{') || close < 0 || !line.left(close).contains(label))
            continue;
        bool ok = false;
        const double value = line.mid(close + 2).split(' ').first().toDouble(&ok);
        if (ok)
            sum = qIsNaN(sum) ? value : sum + value;
    }
    return sum;
}

} // namespace

class TestServe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void usageErrors_data();
    void usageErrors();
    void namedFileMissing_data();
    void namedFileMissing();
    void listenInUse();
    void socketActivation();
    void readings_data();
    void readings();
    void identity();
    void pages();
    void silentMeter();
    void readmeAlertsFire();
    void pulledDongle();
    void gatewayReads_data();
    void gatewayReads();
    void gatewayWrites_data();
    void gatewayWrites();
    void screensSetThroughReadOnlyGateway();
    void busyPortNamesServe_data();
    void busyPortNamesServe();
    void gatewayLinePulled();
    void gatewayWarning_data();
    void gatewayWarning();
    void stopAndRestartAtOnce();
    void brokenGatewayEndsServe();
    void descriptorLimit();

private:
    // Starts vt480 serve with `args` on a free port (unless they hold a --listen); its
    // address, invalid when it did not start. What it writes to stderr is collected in `m_errors`.
    ServingAddress startExporter(ChildProcess &exporter, const QStringList &args);
    // Starts Prometheus scraping m_exporter the first time a case needs it, and waits for
    // samples of every meter. The caller first requires m_prometheus (VT480_REQUIRE_PEER).
    void startScraping();
    // The result vector of an instant query of m_scraper, empty on any failure.
    QJsonArray query(const QString &expr) { return m_scraper.query(expr); }
    // The value of each series of the result, by its id label.
    QMap<QString, QString> valuesById(const QJsonArray &result);
    // The port of a started exporter's gateway, once it has named it; 0 when it did not.
    int gatewayPortOf(QProcess &exporter);
    // One request of `peer` (mbpoll or pymodbus; or vt480 screens set, for a write to the
    // screen table) to the gateway at `port`: {"read", ADDRESS, COUNT} or {"write", ADDRESS,
    // VALUE...}. The words read ("W1 W2"), "written", or "exception XX" (hex); what went wrong
    // otherwise.
    QString throughGateway(const QString &peer, int port, int unitId, const QStringList &request);

    std::unique_ptr<SimMeter> m_sim;
    QTemporaryDir m_dir;
    ChildProcess m_exporter;
    ServingAddress m_target;
    QString m_prometheus; // the program; empty when it is not installed
    PrometheusServer m_scraper;
    QHash<QProcess *, QByteArray> m_errors;
    bool m_scraping = false; // Prometheus has samples of every meter
};

void TestServe::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    m_prometheus = PrometheusServer::program();

    QVector<int> ids;
    for (const auto &meter : meters)
        ids << meter.first;
    m_sim = startMeter(quietMeter(ids));
    QVERIFY(m_sim);

    // Every reading each pass: the cases change the meters' energies and serial numbers and
    // wait for a pass that read them (how often each is read, tst_poller's readClasses).
    m_target = startExporter(m_exporter, {"--port", m_sim->devicePath(), "--id", "1,2,7",
                                          "--interval", "0.2", "--modbus-listen", "127.0.0.1:0",
                                          "--energy-interval", "0", "--serial-interval", "0"});
    QVERIFY(m_target.isValid());
}

void TestServe::startScraping()
{
    if (m_scraping)
        return;
    if (!m_scraper.isRunning()) {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_scraper.start(m_target, m_dir.path()));
    }

    // Samples of every meter; a case after one that gave up here waits again.
    QTRY_VERIFY_WITH_TIMEOUT(valuesById(query(QStringLiteral("vt480_up"))).size() == 3,
                             sampleTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(query(QStringLiteral("vt480_up == 1")).size(), 3, sampleTimeoutMs);
    m_scraping = true;
}

void TestServe::cleanupTestCase()
{
    if (m_exporter.state() == QProcess::Running) {
        // SIGTERM ends it cleanly, HTTP threads and all, and then by the signal, as a
        // service manager expects.
        QVERIFY(m_exporter.end(startTimeoutMs));
        QCOMPARE(m_exporter.exitStatus(), QProcess::CrashExit);
        QCOMPARE(m_exporter.exitCode(), int(SIGTERM));
    }
}

ServingAddress TestServe::startExporter(ChildProcess &exporter, const QStringList &args)
{
    QProcess *p = &exporter;
    // Any free port on loopback, unless the case names its own.
    const QStringList listen = args.contains(QStringLiteral("--listen")) ||
                                       args.contains(QStringLiteral("--config"))
                                   ? QStringList{}
                                   : QStringList{"--listen", "127.0.0.1:0"};
    p->start(program, QStringList{"serve"} + listen + args);
    if (!p->waitForStarted(startTimeoutMs))
        return {};
    QByteArray &err = m_errors[p];
    err.clear(); // from an ended exporter of an earlier case, at the same address
    ServingAddress address = waitForServing(*p, err, startTimeoutMs);
    // Read on as they come, so that the pipe never fills.
    connect(p, &QProcess::readyReadStandardError, this,
            [this, p] { m_errors[p] += p->readAllStandardError(); });
    if (!address.isValid())
        qWarning("vt480 serve did not start: %s", err.constData());
    return address;
}

QMap<QString, QString> TestServe::valuesById(const QJsonArray &result)
{
    QMap<QString, QString> values;
    for (const QJsonValue &series : result) {
        const QJsonObject o = series.toObject();
        values.insert(o.value(QStringLiteral("metric")).toObject().value(QStringLiteral("id")).toString(),
                      o.value(QStringLiteral("value")).toArray().at(1).toString());
    }
    return values;
}

void TestServe::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("host name") << QStringList{"--listen", "localhost:9480"};
    QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"};
    QTest::newRow("web server option") << QStringList{"--listen", "127.0.0.1:9480s"};
    QTest::newRow("two listeners") << QStringList{"--listen", "127.0.0.1:9480,9481"};
    QTest::newRow("IPv6 without brackets") << QStringList{"--listen", "::1:9480"};
    QTest::newRow("port too big") << QStringList{"--listen", "127.0.0.1:65536"};
    QTest::newRow("signed port") << QStringList{"--listen", "127.0.0.1:+80"};
    QTest::newRow("negative interval") << QStringList{"--interval", "-1"};
}

void TestServe::usageErrors()
{
    QFETCH(QStringList, args);
    const ProcessRun r =
        runProcess(program, QStringList{"serve", "--port", m_sim->devicePath()} + args, {},
                   startTimeoutMs);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(args.first().toUtf8()), "names the bad option");
}

// A file that the site file names and that cannot be read stops serve before it serves, said
// at the key that names it, exit 2; from the command line, at the option.
void TestServe::namedFileMissing_data()
{
    QTest::addColumn<QByteArray>("site");  // empty: the options below
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said");     // DIR: the case's folder
    const QByteArray mqtt = "mqtt:\n  url: mqtt://127.0.0.1:1\n  user: vt480\n  password-file: pw\n";
    QTest::newRow("site: web-config") << QByteArray("web-config: web.yml\n") << QStringList()
                                      << "DIR/serve.yml:2: web-config: cannot read DIR/web.yml: No such "
                                         "file or directory";
    QTest::newRow("site: mqtt.password-file") << mqtt << QStringList()
                                              << "DIR/serve.yml:5: mqtt.password-file: cannot read "
                                                 "DIR/pw: No such file or directory";
    QTest::newRow("option: --mqtt-password-file")
        << QByteArray() << QStringList{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-user", "vt480", "--mqtt-password-file", "DIR/pw"}
        << "cannot read --mqtt-password-file DIR/pw: No such file or directory";
    QTest::newRow("option: --web-config") << QByteArray() << QStringList{"--web-config", "DIR/web.yml"}
                                          << "cannot read --web-config DIR/web.yml: No such file or "
                                             "directory";
}

void TestServe::namedFileMissing()
{
    QFETCH(QByteArray, site);
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList command{"serve"};
    if (!site.isEmpty()) {
        QFile f(dir.filePath(QStringLiteral("serve.yml")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("listen: 127.0.0.1:0\n" + site + "lines:\n  - port: " + m_sim->devicePath().toUtf8() + "\n");
        command << "--config" << f.fileName();
    } else {
        command << "--port" << m_sim->devicePath() << "--listen" << "127.0.0.1:0";
        for (const QString &a : args)
            command << QString(a).replace(QStringLiteral("DIR"), dir.path());
    }
    const ProcessRun r = runProcess(program, command, {}, startTimeoutMs);
    QCOMPARE(r.exitCode, 2);
    const QByteArray expected = ("vt480 serve: " + QString(said).replace(QStringLiteral("DIR"), dir.path()) + "\n").toUtf8();
    QVERIFY2(r.err.endsWith(expected), r.err.constData());
}

void TestServe::listenInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const ProcessRun r =
        runProcess(program, {"serve", "--port", m_sim->devicePath(), "--listen",
                             QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())},
                   {}, startTimeoutMs);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("cannot serve on 127.0.0.1:"));
}

// --listen systemd: the port is systemd's, bound before serve starts, as a .socket unit has it;
// systemd-socket-activate starts serve at the first connection, which serve answers.
void TestServe::socketActivation()
{
    const QString activate = peers::find(QStringLiteral("systemd-socket-activate"));
    VT480_REQUIRE_PEER(activate, "systemd-socket-activate", "systemd");
    // Without sockets from systemd, no port of its own either.
    const ProcessRun alone = runProcess(program, {"serve", "--port", m_sim->devicePath(), "--listen", "systemd"},
                                        {}, startTimeoutMs);
    QCOMPARE(alone.exitCode, 1);
    QVERIFY2(alone.err.contains("systemd passed no socket"), alone.err.constData());

    ReservedPort reserved;
    QVERIFY(reserved.isValid());
    const QString where = QStringLiteral("127.0.0.1:%1").arg(reserved.port());
    ChildProcess activator;
    activator.start(activate, {"-l", where, program, "serve", "--listen", "systemd", "--port",
                               m_sim->devicePath(), "--interval", "0.2"});
    QVERIFY(activator.waitForStarted(startTimeoutMs));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += activator.readAllStandardError()).contains("Listening on"), startTimeoutMs);
    // The first scrape starts serve and is answered by it.
    const QUrl metrics(QStringLiteral("http://%1/metrics").arg(where));
    const QByteArray first = httpGet(metrics, startTimeoutMs);
    // The connection that started it may be answered before the line is set up: serve's own
    // series then, and the line's from the next scrape on.
    QVERIFY2(first.contains("vt480_build_info{"), first.constData());
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(metrics, startTimeoutMs).contains("vt480_port_up{port="),
                             startTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        (said += activator.readAllStandardError()).contains("vt480 serve: serving http://" + where.toUtf8() + "/metrics\n"),
        startTimeoutMs);
    QVERIFY(activator.end(startTimeoutMs));
}

void TestServe::readings_data()
{
    QTest::addColumn<QString>("metric");
    QTest::addColumn<int>("address");
    QTest::addColumn<QVector<float>>("values"); // of ids 1, 2 and 7
    QTest::addColumn<double>("perUnit");        // metric value of 1 in the meter's unit

    QTest::newRow("voltage") << "vt480_voltage_volts" << 0x0010 << QVector<float>{230.1f, 229.5f, 241.25f} << 1.0;
    QTest::newRow("current") << "vt480_current_amperes" << 0x0052 << QVector<float>{5.5f, 0.0f, 12.3f} << 1.0;
    QTest::newRow("frequency") << "vt480_frequency_hertz" << 0x004E << QVector<float>{50.0f, 49.98f, 60.01f} << 1.0;
    QTest::newRow("power factor") << "vt480_power_factor_ratio" << 0x0152 << QVector<float>{0.95f, -0.5f, 1.0f} << 1.0;
    QTest::newRow("import") << "vt480_import_energy_joules_total" << 0x0800 << QVector<float>{1234.5f, 0.1f, 99999.9f} << 3.6e6;
    QTest::newRow("export") << "vt480_export_energy_joules_total" << 0x0900 << QVector<float>{12.25f, 0.0f, 7.0f} << 3.6e6;
    QTest::newRow("total") << "vt480_total_energy_joules_total" << 0x0700 << QVector<float>{1246.75f, 0.1f, 100006.9f} << 3.6e6;
    QTest::newRow("active") << "vt480_active_power_watts" << 0x0092 << QVector<float>{1200.0f, -350.5f, 2990.0f} << 1.0;
    QTest::newRow("reactive") << "vt480_reactive_power_volt_amperes_reactive" << 0x0112 << QVector<float>{370.0f, 0.5f, -120.0f} << 1.0;
    QTest::newRow("apparent") << "vt480_apparent_power_volt_amperes" << 0x00D2 << QVector<float>{1265.0f, 351.0f, 3000.5f} << 1.0;
}

void TestServe::readings()
{
    QFETCH(QString, metric);
    QFETCH(int, address);
    QFETCH(QVector<float>, values);
    QFETCH(double, perUnit);
    VT480_REQUIRE_PEER(m_prometheus, "prometheus", "prometheus");
    startScraping();
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < meters.size(); ++i) {
        m_sim->setSerialNumber(meters[i].second, meters[i].first);
        m_sim->setFloat(quint16(address), values[i], meters[i].first);
    }
    // The values set now, in a pass that began after they were set.
    const QString expr = QStringLiteral("%1 and on(id) (vt480_last_success_timestamp_seconds > %2)")
                             .arg(metric)
                             .arg(QDateTime::currentMSecsSinceEpoch() / 1000.0, 0, 'f', 3);
    QJsonArray result;
    QTRY_VERIFY_WITH_TIMEOUT((result = query(expr)).size() == 3, sampleTimeoutMs);
    for (const auto &series : result) {
        const QJsonObject labels = series.toObject().value(QStringLiteral("metric")).toObject();
        const int id = labels.value(QStringLiteral("id")).toString().toInt();
        int i = 0;
        while (i < meters.size() && meters[i].first != id)
            ++i;
        QVERIFY2(i < meters.size(), qPrintable(QString::number(id)));
        QCOMPARE(labels.value(QStringLiteral("port")).toString(), m_sim->devicePath());
        QVERIFY2(!labels.contains(QStringLiteral("serial")), "the serial number is in vt480_meter_info");
        QCOMPARE(labels.value(QStringLiteral("job")).toString(), QStringLiteral("vt480"));
        // Prometheus writes the double it holds; the meter's float32 reads back from it, and
        // from an energy in joules divided by 3.6e6.
        const QString text = series.toObject().value(QStringLiteral("value")).toArray().at(1).toString();
        bool ok = false;
        const double value = text.toDouble(&ok);
        QVERIFY2(ok, qPrintable(text));
        QCOMPARE(float(value / perUnit), values[i]);
    }
}

void TestServe::identity()
{
    VT480_REQUIRE_PEER(m_prometheus, "prometheus", "prometheus");
    startScraping();
    if (QTest::currentTestFailed())
        return;
    // Which meter answers at each id, in the info series alone.
    for (const auto &meter : meters)
        m_sim->setSerialNumber(meter.second, meter.first);
    QMap<QString, QString> serials;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            serials.clear();
            for (const auto &series : query(QStringLiteral("vt480_meter_info == 1"))) {
                const QJsonObject labels = series.toObject().value(QStringLiteral("metric")).toObject();
                serials.insert(labels.value(QStringLiteral("id")).toString(),
                               labels.value(QStringLiteral("serial")).toString());
            }
            return serials.size() == 3;
        }(),
        sampleTimeoutMs);
    for (const auto &meter : meters)
        QCOMPARE(serials.value(QString::number(meter.first)), QString::number(meter.second));
}

void TestServe::pages()
{
    // A landing page that leads to the metrics, as exporters have.
    const QByteArray page = httpGet(QUrl(QStringLiteral("http://%1/").arg(m_target.hostPort())));
    QVERIFY2(page.contains("<a href=\"/metrics\">"), page.constData());

    // Prometheus's own lint finds nothing in a real scrape.
    const QString promtool = peers::find(QStringLiteral("promtool"));
    VT480_REQUIRE_PEER(promtool, "promtool", "prometheus");
    const QByteArray scrape = httpGet(m_target.metricsUrl());
    QVERIFY(scrape.contains("vt480_up{"));
    QProcess lint;
    lint.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(lint.waitForStarted(startTimeoutMs));
    lint.write(scrape);
    lint.closeWriteChannel();
    QVERIFY(lint.waitForFinished(startTimeoutMs));
    const QByteArray said = lint.readAllStandardOutput() + lint.readAllStandardError();
    QVERIFY2(said.isEmpty(), said.constData());
    QCOMPARE(lint.exitCode(), 0);
}

void TestServe::silentMeter()
{
    VT480_REQUIRE_PEER(m_prometheus, "prometheus", "prometheus");
    startScraping();
    if (QTest::currentTestFailed())
        return;
    SimMeter::Faults silent;
    silent.silent = true;
    m_sim->setFaults(silent, 2);
    const QMap<QString, QString> expected{{"1", "1"}, {"2", "0"}, {"7", "1"}};
    QTRY_COMPARE_WITH_TIMEOUT(valuesById(query(QStringLiteral("vt480_up"))), expected,
                              sampleTimeoutMs);
    // The silent meter's readings are no longer presented as current; the others' go on.
    QTRY_COMPARE_WITH_TIMEOUT(valuesById(query(QStringLiteral("vt480_voltage_volts"))).keys(),
                              (QStringList{"1", "7"}), sampleTimeoutMs);
    // When it last answered is kept, and its time-outs and failed passes are counted.
    QCOMPARE(valuesById(query(QStringLiteral("vt480_last_success_timestamp_seconds"))).size(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(
        valuesById(query(QStringLiteral("vt480_timeouts_total > 0 and vt480_failed_passes_total > 0")))
            .keys(),
        QStringList{"2"}, sampleTimeoutMs);
    // Counted by outcome, and named: the meter's problem and the line doctor's finding.
    QTRY_COMPARE_WITH_TIMEOUT(
        valuesById(query(QStringLiteral("vt480_exchanges_total{outcome=\"no_answer\"} > 0"))).keys(),
        QStringList{"2"}, sampleTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        valuesById(query(QStringLiteral("vt480_meter_problem_info{problem=\"silent\"}"))).keys(),
        QStringList{"2"}, sampleTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        query(QStringLiteral("vt480_line_finding_info{rule=\"meter-silent\"}")).size(), 1,
        sampleTimeoutMs);
    m_sim->setFaults({}, 2);
    QTRY_COMPARE_WITH_TIMEOUT(query(QStringLiteral("vt480_up == 1")).size(), 3, sampleTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(query(QStringLiteral("vt480_meter_problem_info")).size(), 0,
                              sampleTimeoutMs);
}

void TestServe::readmeAlertsFire()
{
    // The README's alerting rules, each made to fire in a real Prometheus. Their times are cut
    // short so that the test need not wait minutes: "for" to nothing, 300 s to 3, 15 minutes of
    // readings to 5 s.
    VT480_REQUIRE_PEER(m_prometheus, "prometheus", "prometheus");
    const QString promtool = peers::find(QStringLiteral("promtool"));
    VT480_REQUIRE_PEER(promtool, "promtool", "prometheus");
    // The file the package ships, and the README shows it as it is.
    QFile shipped(QStringLiteral(ALERTS));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QString rules = QString::fromUtf8(shipped.readAll());
    QFile readme(QStringLiteral(README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const int begin = text.indexOf(QLatin1String("```yaml\n# vt480-alerts.yml\n"));
    const int end = text.indexOf(QLatin1String("```\n"), begin + 8);
    QVERIFY(begin >= 0 && end > begin);
    QCOMPARE(text.mid(begin + 8, end - begin - 8), rules);
    rules.replace(QRegularExpression(QStringLiteral("for: \\d+m")), QStringLiteral("for: 0s"))
        .replace(QLatin1String("> 300"), QLatin1String("> 3"))
        .replace(QLatin1String("[15m]"), QLatin1String("[5s]"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString rulesFile = dir.filePath(QStringLiteral("vt480-alerts.yml"));
    {
        QFile f(rulesFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(rules.toUtf8());
    }
    const ProcessRun check = runProcess(promtool, {"check", "rules", rulesFile}, {}, startTimeoutMs);
    QVERIFY2(check.exitCode == 0, check.err.constData());

    // Meter 1 answers with readings that never change; meter 9 never answers. A meter dead
    // since the exporter started (a reboot with a dead meter) must be found by the alert on the
    // age of the last good pass, as one that stopped is: it ages from the start.
    const std::unique_ptr<SimMeter> sim = startMeter();
    QVERIFY(sim);
    ChildProcess exporter;
    const ServingAddress target =
        startExporter(exporter, {"--port", sim->devicePath(), "--id", "1,9", "--interval", "0.2"});
    QVERIFY(target.isValid());
    PrometheusServer prometheus;
    QVERIFY(prometheus.start(target, dir.path(), {}, {rulesFile}));
    const auto firing = [&prometheus](const char *alert) {
        return prometheus.query(
            QStringLiteral("ALERTS{alertname=\"%1\",alertstate=\"firing\"}").arg(QLatin1String(alert)));
    };
    QTRY_COMPARE_WITH_TIMEOUT(valuesById(firing("VT480MeterSilent")).keys(), QStringList{"9"},
                              sampleTimeoutMs);
    QCOMPARE(valuesById(prometheus.query(QStringLiteral("vt480_up"))),
             (QMap<QString, QString>{{"1", "1"}, {"9", "0"}}));
    QTRY_COMPARE_WITH_TIMEOUT(valuesById(firing("VT480ReadingsFrozen")).keys(), QStringList{"1"},
                              sampleTimeoutMs);
    QVERIFY(firing("VT480PortDown").isEmpty());
    QVERIFY(firing("VT480ExporterDown").isEmpty());
    QVERIFY(firing("VT480ExporterAbsent").isEmpty());

    sim->closeLine(); // the dongle pulled out
    QTRY_COMPARE_WITH_TIMEOUT(firing("VT480PortDown").size(), 1, sampleTimeoutMs);
    exporter.kill(); // as a crash would, with no word to anyone
    QVERIFY(exporter.waitForFinished(startTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(firing("VT480ExporterDown").size(), 1, sampleTimeoutMs);

    // A Prometheus whose vt480 job never had a target of its own.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    PrometheusServer other;
    QVERIFY(other.start(target, elsewhere.path(), {}, {rulesFile, QStringLiteral("other")}));
    QTRY_COMPARE_WITH_TIMEOUT(
        other.query(QStringLiteral("ALERTS{alertname=\"VT480ExporterAbsent\",alertstate=\"firing\"}")).size(),
        1, sampleTimeoutMs);
}

void TestServe::pulledDongle()
{
    // The port under a stable name, as /dev/serial/by-id gives one. The exporter starts before
    // the dongle is plugged in, serves while it is out, and reads again once it is back.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDongle"));
    ChildProcess exporter;
    const ServingAddress target = startExporter(exporter, {"--port", link, "--interval", "0.05"});
    QVERIFY(target.isValid());
    const QUrl metrics = target.metricsUrl();
    const QByteArray portLabel = "port=\"" + link.toUtf8() + "\"";
    const QByteArray portDown = "vt480_port_up{" + portLabel + "} 0\n";
    // The meter's state, and which meter it is (none before it first answers).
    const auto shows = [&](const QByteArray &body, const char *serial, int up) {
        const QByteArray info = "vt480_meter_info{id=\"1\"," + portLabel + ",serial=\"";
        return body.contains("vt480_up{id=\"1\"," + portLabel + "} " + QByteArray::number(up) +
                             "\n") &&
               (*serial ? body.contains(info + serial + "\"} 1\n") : !body.contains(info));
    };
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(metrics).contains(portDown), startTimeoutMs);
    QVERIFY(shows(httpGet(metrics), "", 0));

    auto plugIn = [&](std::unique_ptr<SimMeter> &sim, qint32 serial) {
        sim = startMeter();
        QVERIFY(sim);
        sim->setSerialNumber(serial);
        QVERIFY(QFile::link(sim->devicePath(), link));
    };
    std::unique_ptr<SimMeter> first;
    plugIn(first, 111);
    QTRY_VERIFY_WITH_TIMEOUT(shows(httpGet(metrics), "111", 1), startTimeoutMs);

    // The name goes first, so that no one reaches a new device at the old path meanwhile.
    QVERIFY(QFile::remove(link));
    first->closeLine();
    QByteArray body;
    QTRY_VERIFY_WITH_TIMEOUT((body = httpGet(metrics)).contains(portDown), startTimeoutMs);
    QVERIFY2(shows(body, "111", 0), body.constData());
    QVERIFY2(!body.contains("vt480_voltage_volts{"), "a reading of a meter out of reach");
    // Why, on an info series of the port and of its meter.
    QVERIFY2(QRegularExpression("\nvt480_port_down_info\\{cause=\"[^\"]+\"," +
                                QRegularExpression::escape(QString::fromUtf8(portLabel)) + "\\} 1\n")
                 .match(QString::fromUtf8(body))
                 .hasMatch(),
             body.constData());
    QVERIFY2(body.contains("vt480_meter_problem_info{id=\"1\"," + portLabel + ",problem=\"port down\"} 1\n"),
             body.constData());

    std::unique_ptr<SimMeter> back;
    plugIn(back, 222);
    QTRY_VERIFY_WITH_TIMEOUT(shows(httpGet(metrics), "222", 1), startTimeoutMs);
    QVERIFY(httpGet(metrics).contains("vt480_port_up{" + portLabel + "} 1\n"));

    // One line when the port is missing at the start, one when it is lost, one for each return.
    const QByteArray &err = m_errors[&exporter];
    QCOMPARE(err.count("trying again every 2 s"), 2);
    QCOMPARE(err.count("port " + link.toUtf8() + " is back"), 2);
}

int TestServe::gatewayPortOf(QProcess &exporter)
{
    const auto port = [&] { return gatewayPort(m_errors[&exporter]); };
    return QTest::qWaitFor([&] { return port() > 0; }, startTimeoutMs) ? port() : 0;
}

QString TestServe::throughGateway(const QString &peer, int port, int unitId,
                                  const QStringList &request)
{
    const bool read = request.first() == QLatin1String("read");
    if (peer == QLatin1String("vt480 screens set")) { // writes the display set-up's slots
        const ProcessRun r = runProcess(
            program, {"screens", "set", "--port", QStringLiteral("tcp://127.0.0.1:%1").arg(port),
                      "--id", QString::number(unitId), "--slots", request.mid(2).join(',')},
            {}, startTimeoutMs);
        return r.exitCode == 0 ? QStringLiteral("written") : QString::fromUtf8(r.err);
    }
    if (peer == QLatin1String("pymodbus")) {
        const ProcessRun r = runProcess(QStringLiteral("/usr/bin/python3"),
                                        QStringList{PYMODBUS_CLIENT, "127.0.0.1", QString::number(port),
                                                    QString::number(unitId)} + request,
                                        {}, startTimeoutMs);
        return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString::fromUtf8(r.err);
    }
    // mbpoll: input registers (-t 3) read, holding registers (-t 4) written, 0-based
    // references (-0), one poll (-1).
    QStringList args{"-m", "tcp", "-p", QString::number(port), "-a", QString::number(unitId),
                     "-0", "-1", "-t", read ? "3" : "4", "-r", request.at(1)};
    if (read)
        args << "-c" << request.at(2);
    args << "127.0.0.1" << (read ? QStringList() : request.mid(2));
    const ProcessRun r = runProcess(QStringLiteral("mbpoll"), args, {}, startTimeoutMs);
    const QString out = QString::fromUtf8(r.out);
    if (r.exitCode == 0) {
        static const QRegularExpression word(QStringLiteral("^\\[\\d+\\]:\\s+(\\d+)"),
                                             QRegularExpression::MultilineOption);
        QStringList words;
        for (auto it = word.globalMatch(out); it.hasNext();)
            words << it.next().captured(1);
        return read ? words.join(QLatin1Char(' ')) : out.contains("Written") ? "written" : out;
    }
    // libmodbus's words for the exception codes.
    const QVector<QPair<const char *, const char *>> exceptions{
        {"Illegal function", "exception 01"},
        {"Illegal data address", "exception 02"},
        {"Gateway path unavailable", "exception 0A"},
        {"Target device failed to respond", "exception 0B"}};
    for (const auto &e : exceptions) {
        if (r.err.contains(e.first))
            return QString::fromLatin1(e.second);
    }
    return out + QString::fromUtf8(r.err);
}

void TestServe::gatewayReads_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("id");
    QTest::addColumn<QStringList>("request");
    QTest::addColumn<bool>("silent"); // the meter does not answer
    QTest::addColumn<QString>("expected");

    for (const QString &peer : gatewayPeers) {
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", qPrintable(peer), name) << peer;
        };
        // 48000707 is 732 * 65536 + 28355.
        row("serial number") << 7 << QStringList{"read", "65280", "2"} << false << "732 28355";
        row("the meter's exception") << 1 << QStringList{"read", "0", "2"} << false << "exception 02";
        // Words the polling does not read, which the gateway cannot answer from its reads.
        row("silent meter") << 2 << QStringList{"read", "65024", "10"} << true << "exception 0B";
        row("write refused") << 1 << QStringList{"write", "65024", "2", "6"} << false << "exception 01";
    }
}

void TestServe::gatewayReads()
{
    // Through the main exporter, reads only, while it polls; no Prometheus needed.
    QFETCH(QString, peer);
    QFETCH(int, id);
    QFETCH(QStringList, request);
    QFETCH(bool, silent);
    QFETCH(QString, expected);
    VT480_REQUIRE_PEERS(missingFor(peer));
    const int port = gatewayPortOf(m_exporter);
    QVERIFY(port > 0);
    m_sim->setSerialNumber(48000707, 7);
    SimMeter::Faults faults;
    faults.silent = silent;
    m_sim->setFaults(faults, id);
    const QVector<quint16> table = m_sim->screenTable(1);

    const QString got = throughGateway(peer, port, id, request);
    const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    m_sim->setFaults({}, id);
    QCOMPARE(got, expected);
    QCOMPARE(m_sim->screenTable(1), table);

    // The polling went on, and the gateway's requests are among the series.
    const QUrl metrics = m_target.metricsUrl();
    const QString function = request.first() == QLatin1String("read") ? "04" : "16";
    QTRY_VERIFY_WITH_TIMEOUT(
        sampleSum(httpGet(metrics), "vt480_last_success_timestamp_seconds", "id=\"1\"") > after,
        sampleTimeoutMs);
    QVERIFY(sampleSum(httpGet(metrics), "vt480_gateway_requests_total",
                      "function=\"" + function.toUtf8() + "\"") > 0);
    // The status page counts them too, and the client has gone.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonObject gateway =
                QJsonDocument::fromJson(httpGet(m_target.url(QStringLiteral("/readings.json"))))
                    .object()
                    .value(QStringLiteral("lines"))
                    .toArray()
                    .at(0)
                    .toObject()
                    .value(QStringLiteral("gateway"))
                    .toObject();
            return gateway.value(QStringLiteral("requests")).toInt() > 0 &&
                   gateway.value(QStringLiteral("clients")) == QJsonValue(0);
        }(),
        sampleTimeoutMs);
}

void TestServe::gatewayWrites_data()
{
    QTest::addColumn<QString>("peer");
    for (const QString &peer : gatewayPeers + QStringList{"vt480 screens set"})
        QTest::newRow(qPrintable(peer)) << peer;
}

void TestServe::gatewayWrites()
{
    // With --modbus-allow-write, a client's write reaches the meter.
    QFETCH(QString, peer);
    VT480_REQUIRE_PEERS(missingFor(peer));
    const std::unique_ptr<SimMeter> sim = startMeter();
    QVERIFY(sim);
    ChildProcess exporter;
    QVERIFY(startExporter(exporter, {"--port", sim->devicePath(), "--modbus-listen",
                                     "127.0.0.1:0", "--modbus-allow-write"})
                .isValid());
    const int port = gatewayPortOf(exporter);
    QVERIFY(port > 0);
    QCOMPARE(throughGateway(peer, port, 1, {"write", QString::number(screenTable), "2", "6"}),
             QStringLiteral("written"));
    QCOMPARE(sim->screenTable().mid(0, 2), (QVector<quint16>{2, 6}));
}

void TestServe::screensSetThroughReadOnlyGateway()
{
    // The gateway refuses the write, not the meter: the message names both causes, and no
    // SET key.
    const int port = gatewayPortOf(m_exporter);
    QVERIFY(port > 0);
    const QVector<quint16> table = m_sim->screenTable(1);
    const QString err = throughGateway(QStringLiteral("vt480 screens set"), port, 1,
                                       {"write", QString::number(screenTable), "2", "6"});
    QVERIFY2(err.startsWith(
                 "vt480 screens: meter not updated: the change was refused (exception 01 (Illegal "
                 "function) from id 1 at address 0xFE00): the gateway may let no one write (vt480 "
                 "serve needs --modbus-allow-write, or modbus-allow-write: true on the line in "
                 "its site file, for it), or the meter refused it\n"),
             qPrintable(err));
    QVERIFY2(!err.contains(QLatin1String("SET key")), qPrintable(err));
    QCOMPARE(m_sim->screenTable(1), table);
}

void TestServe::busyPortNamesServe_data()
{
    QTest::addColumn<bool>("gateway");
    QTest::addColumn<bool>("siteFile"); // serve --config, the line and its gateway in the file
    QTest::newRow("with a gateway") << true << false;
    QTest::newRow("without one") << false << false;
    QTest::newRow("site file, with a gateway") << true << true;
    QTest::newRow("site file, without one") << false << true;
}

void TestServe::busyPortNamesServe()
{
    // A tool that finds the line held by serve is told how to share it.
    QFETCH(bool, gateway);
    QFETCH(bool, siteFile);
    const std::unique_ptr<SimMeter> sim = startMeter();
    QVERIFY(sim);
    const ReservedPort reserved; // the gateway's, so that the command line names it
    QVERIFY(reserved.isValid());
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(reserved.port());
    QStringList args{"--port", sim->devicePath()};
    if (gateway)
        args << "--modbus-listen" << listen;
    const QString file = m_dir.filePath(QStringLiteral("busy.yml"));
    if (siteFile) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("listen: 127.0.0.1:0\nlines:\n  - port: " + sim->devicePath().toUtf8() + "\n" +
                (gateway ? "    modbus-listen: " + listen.toUtf8() + "\n" : QByteArray()));
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        args = QStringList{"--config", file};
    }
    ChildProcess exporter;
    const ServingAddress serving = startExporter(exporter, args);
    QVERIFY(serving.isValid());
    // The serving line names the web face; the line is opened on its own thread, maybe later:
    // the tool comes once serve holds the port.
    const QByteArray held = "vt480_port_up{port=\"" + sim->devicePath().toUtf8() + "\"} 1\n";
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(serving.metricsUrl()).contains(held), startTimeoutMs);
    const ProcessRun r = runProcess(program, {"read", "--port", sim->devicePath()}, {}, startTimeoutMs);
    QCOMPARE(r.exitCode, 1);
    const QByteArray busy = "vt480 read: cannot open port " + sim->devicePath().toUtf8() +
                            " (busy: vt480 serve, process " +
                            QByteArray::number(exporter.processId()) + ", holds it; ";
    const QByteArray reach = "tcp://" + listen.toUtf8();
    const QByteArray share =
        siteFile ? "to share the line, give it modbus-listen: 127.0.0.1:1502 in " +
                       file.toUtf8() +
                       ", reload serve (systemctl reload vt480-serve) and give the tools --port "
                       "tcp://127.0.0.1:1502"
                 : QByteArray("to share the line, start serve with --modbus-listen "
                              "127.0.0.1:1502 and give the tools --port tcp://127.0.0.1:1502");
    QCOMPARE(r.err, busy + (gateway ? "reach the line through its gateway with --port " + reach
                                    : share) +
                        ")\n");
    if (gateway) { // and the way it names works
        const ProcessRun through = runProcess(program, {"read", "--port", QString::fromUtf8(reach)},
                                              {}, startTimeoutMs);
        QCOMPARE(through.exitCode, 0);
    }
}

void TestServe::gatewayLinePulled()
{
    // The dongle pulled out: clients are told at once that the line is out of reach.
    const std::unique_ptr<SimMeter> sim = startMeter();
    QVERIFY(sim);
    sim->setSerialNumber(65536 * 7 + 9);
    ChildProcess exporter;
    QVERIFY(startExporter(exporter, {"--port", sim->devicePath(), "--modbus-listen", "127.0.0.1:0"})
                .isValid());
    const int port = gatewayPortOf(exporter);
    QVERIFY(port > 0);
    const QStringList readSerial{"read", "65280", "2"};
    for (const QString &peer : gatewayPeers)
        QCOMPARE(throughGateway(peer, port, 1, readSerial), QStringLiteral("7 9"));
    sim->closeLine();
    for (const QString &peer : gatewayPeers)
        QCOMPARE(throughGateway(peer, port, 1, readSerial), QStringLiteral("exception 0A"));
}

void TestServe::gatewayWarning_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("warning"); // empty: none; %1: the port taken

    QTest::newRow("loopback") << QStringList{"--modbus-listen", "127.0.0.1:0", "--modbus-allow-write"}
                              << QString();
    QTest::newRow("every interface")
        << QStringList{"--modbus-listen", "0.0.0.0:0"}
        << "vt480 serve: warning: Modbus TCP has no authentication: anyone who can reach "
           "0.0.0.0:%1 can read the meters; allow only trusted hosts with a firewall, or listen "
           "on 127.0.0.1 and reach it through an SSH tunnel\n";
    QTest::newRow("every interface, writes")
        << QStringList{"--modbus-listen", "0.0.0.0:0", "--modbus-allow-write"}
        << "vt480 serve: warning: Modbus TCP has no authentication: anyone who can reach "
           "0.0.0.0:%1 can read the meters and change their settings; allow only trusted hosts "
           "with a firewall, or listen on 127.0.0.1 and reach it through an SSH tunnel\n";
}

void TestServe::gatewayWarning()
{
    // Who can reach the meters through a gateway that others can reach, said at the start.
    QFETCH(QStringList, args);
    QFETCH(QString, warning);
    const std::unique_ptr<SimMeter> sim = startMeter();
    QVERIFY(sim);
    ChildProcess exporter;
    QVERIFY(startExporter(exporter, QStringList{"--port", sim->devicePath()} + args).isValid());
    const int port = gatewayPortOf(exporter);
    QVERIFY(port > 0);
    QVERIFY(exporter.end(startTimeoutMs));
    const QString err = QString::fromUtf8(m_errors[&exporter] + exporter.readAllStandardError());
    if (warning.isEmpty())
        QVERIFY2(!err.contains(QLatin1String("warning")), qPrintable(err));
    else
        QVERIFY2(err.contains(warning.arg(port)), qPrintable(err));
}

void TestServe::stopAndRestartAtOnce()
{
    // Every face on (HTTP, the gateway, MQTT), on a line of its own, with a client of each.
    VT480_REQUIRE_PEERS(MqttBroker::missingProgram().toUtf8());
    QVERIFY(m_dir.isValid());
    const QString brokerDir = m_dir.filePath(QStringLiteral("broker"));
    QVERIFY(QDir().mkpath(brokerDir));
    MqttBroker broker;
    QVERIFY(broker.prepare(brokerDir));
    QVERIFY(broker.start());
    const auto sim = startMeter(quietMeter({5}));
    QVERIFY(sim);
    const QStringList line{"--port", sim->devicePath(), "--id", "5", "--interval", "0.2",
                           "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                           "--mqtt-user", MqttBroker::user, "--mqtt-password-file",
                           broker.passwordFile()};
    ChildProcess first;
    const ServingAddress http = startExporter(first, line + QStringList{"--modbus-listen", "127.0.0.1:0"});
    QVERIFY(http.isValid());
    const int modbus = gatewayPortOf(first);
    QVERIFY(modbus > 0);
    const QRegularExpression up(QStringLiteral("vt480_up\\{id=\"5\",[^}]*\\} 1\n"));
    QTRY_VERIFY_WITH_TIMEOUT(up.match(QString::fromUtf8(httpGet(http.metricsUrl()))).hasMatch(),
                             startTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_errors[&first].contains("MQTT: connected"), startTimeoutMs);
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(modbus));
    QVERIFY(client.waitForConnected(startTimeoutMs));

    QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
    QVERIFY(first.waitForFinished(startTimeoutMs));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    QCOMPARE(first.exitCode(), int(SIGTERM));

    // At once, on the same line and the same addresses.
    ChildProcess second;
    const ServingAddress again = startExporter(
        second, line + QStringList{"--listen", http.hostPort(), "--modbus-listen",
                                   QStringLiteral("127.0.0.1:%1").arg(modbus)});
    QCOMPARE(again.port, http.port);
    QCOMPARE(gatewayPortOf(second), modbus);
    QTRY_VERIFY_WITH_TIMEOUT(up.match(QString::fromUtf8(httpGet(again.metricsUrl()))).hasMatch(),
                             startTimeoutMs);
    QVERIFY(second.end());
}

void TestServe::brokenGatewayEndsServe()
{
    const auto sim = startMeter(quietMeter({5}));
    QVERIFY(sim);
    ChildProcess exporter;
    QVERIFY(startExporter(exporter, {"--port", sim->devicePath(), "--id", "5", "--modbus-listen",
                                     "127.0.0.1:0"})
                .isValid());
    const int port = gatewayPortOf(exporter);
    QVERIFY(port > 0);

    // The gateway's listening socket, taken from the process and shut down under it.
    const auto pid = pid_t(exporter.processId());
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    QVERIFY2(pidfd >= 0, strerror(errno));
    bool broken = false;
    const QStringList fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : fds) {
        const int fd = int(syscall(SYS_pidfd_getfd, pidfd, name.toInt(), 0));
        if (fd < 0)
            continue;
        if (!broken && isListeningOn(fd, port))
            broken = ::shutdown(fd, SHUT_RDWR) == 0;
        close(fd);
    }
    close(pidfd);
    QVERIFY(broken);

    // It says which face and why, and ends with a failure that a service manager restarts.
    QVERIFY(exporter.waitForFinished(startTimeoutMs));
    m_errors[&exporter] += exporter.readAllStandardError();
    QCOMPARE(exporter.exitStatus(), QProcess::NormalExit);
    QCOMPARE(exporter.exitCode(), 1);
    QVERIFY2(m_errors[&exporter].contains("vt480 serve: the Modbus TCP gateway stopped: "),
             m_errors[&exporter].constData());
}

// libmodbus waits with select(), which takes no descriptor from 1024 on: serve keeps its limit
// of open files there, whatever it was given. A crowd of connections leaves serve descriptors in
// reserve, and serve answers once the crowd has gone.
void TestServe::descriptorLimit()
{
    const QString prlimit = peers::find(QStringLiteral("prlimit"));
    VT480_REQUIRE_PEER(prlimit, "prlimit", "util-linux");
    const auto start = [&](ChildProcess &serve, const QString &limit) {
        serve.start(prlimit, {"--nofile=" + limit, "--", program, "serve", "--listen",
                              "127.0.0.1:0", "--port", m_dir.filePath(QStringLiteral("ttyNone"))});
        QByteArray err;
        ServingAddress at = waitForServing(serve, err, startTimeoutMs);
        if (!at.isValid())
            qWarning("vt480 serve did not start: %s", err.constData());
        return at;
    };
    const auto softLimit = [](const ChildProcess &serve) {
        rlimit limit{};
        return ::prlimit(pid_t(serve.processId()), RLIMIT_NOFILE, nullptr, &limit) == 0
                   ? qint64(limit.rlim_cur)
                   : qint64(-1);
    };
    const auto openDescriptors = [](const ChildProcess &serve) {
        return QDir(QStringLiteral("/proc/%1/fd").arg(serve.processId()))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
            .size();
    };

    {
        ChildProcess high;
        QVERIFY(start(high, QStringLiteral("4096:4096")).isValid());
        QCOMPARE(softLimit(high), qint64(1024));
    }

    constexpr int limit = 48;
    ChildProcess low;
    const ServingAddress at = start(low, QStringLiteral("%1:%1").arg(limit));
    QVERIFY(at.isValid());
    QCOMPARE(softLimit(low), qint64(limit));
    std::vector<int> crowd;
    const auto closeCrowd = qScopeGuard([&crowd] {
        for (const int fd : crowd)
            ::close(fd);
    });
    for (int i = 0; i < 2 * limit; ++i) {
        const int fd = connectLoopback(at.port);
        QVERIFY(fd >= 0);
        crowd.push_back(fd);
    }
    // Each is answered or closed once the web server has looked at it; it keeps the reserve of
    // descriptors it leaves to the line and the rest, whatever the crowd.
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const int fd : crowd) {
        // A connection already closed takes no request: it is readable all the same.
        [[maybe_unused]] const ssize_t sent = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    }
    for (const int fd : crowd) {
        pollfd p{fd, POLLIN, 0};
        QVERIFY(::poll(&p, 1, startTimeoutMs) == 1);
    }
    QVERIFY2(openDescriptors(low) < limit, qPrintable(QString::number(openDescriptors(low))));
    for (const int fd : crowd)
        ::close(fd);
    crowd.clear();
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(at.metricsUrl()).contains("vt480_port_up"), startTimeoutMs);
}

QTEST_GUILESS_MAIN(TestServe)
#include "tst_serve.moc"
