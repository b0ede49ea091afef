// SPDX-License-Identifier: MIT
// vt480 serve --config with several lines in one process: a simulated meter on a
// pseudo-terminal and pymodbus's Modbus TCP server side by side, scraped by a real Prometheus.
#include "childprocess.h"
#include "exporter.h"
#include "httpget.h"
#include "meter.h"
#include "modbustcpclient.h"
#include "mqttbroker.h"
#include "peers.h"
#include "prometheus.h"
#include "pymodbusslave.h"
#include "simmeter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int startTimeoutMs = 60000;
constexpr int sampleTimeoutMs = 60000; // Prometheus starts, then scrapes every second

// The lines' meters: two on the simulated line, and behind pymodbus's server one of the same
// id as the first, which is another meter.
constexpr int pymodbusUnit = 1;
constexpr qint32 pymodbusSerial = 48012345; // as tests/pymodbus_slave.py gives it

} // namespace

class TestSite : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void twoLinesScraped();
    void pageShowsLines();
    void reload();
    void lineMovedToAnotherBaud();
    void cleanupTestCase();

private:
    QByteArray lineA() const;
    void hangUp();
    qint64 passesOf(int line, int id) const;
    bool writeConfig(const QByteArray &text);
    ServingAddress startServe();
    QJsonArray lines() const;

    QTemporaryDir m_dir;
    std::unique_ptr<SimMeter> m_sim2; // the line that a reload adds
    QString m_config;
    std::unique_ptr<SimMeter> m_sim;
    PymodbusSlave m_tcpMeter;
    ChildProcess m_serve;
    QByteArray m_errors;
    ServingAddress m_http;
    PrometheusServer m_prometheus;
    MqttBroker m_broker;
};

void TestSite::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    VT480_REQUIRE_PEERS(PymodbusSlave::missing());
    QVERIFY(m_dir.isValid());
    m_config = m_dir.filePath(QStringLiteral("serve.yml"));
    m_sim = startMeter(quietMeter({1, 2}));
    QVERIFY(m_sim);
    m_sim->setSerialNumber(48000101, 1);
    m_sim->setSerialNumber(48000202, 2);
    VT480_REQUIRE_PEERS(MqttBroker::missingProgram().toUtf8());
    QVERIFY(m_broker.prepare(m_dir.path()));
    QVERIFY(m_broker.start());
    QVERIFY2(m_tcpMeter.start(pymodbusUnit, {"--tcp", "socket", "--lifetime", "600"}),
             qPrintable(m_tcpMeter.errorString()));
}

void TestSite::cleanupTestCase()
{
    if (m_serve.state() == QProcess::Running)
        QVERIFY(m_serve.end(startTimeoutMs));
}

bool TestSite::writeConfig(const QByteArray &text)
{
    QFile file(m_config);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

ServingAddress TestSite::startServe()
{
    m_serve.start(program, {"serve", "--config", m_config});
    if (!m_serve.waitForStarted(startTimeoutMs))
        return {};
    m_errors.clear();
    ServingAddress address = waitForServing(m_serve, m_errors, startTimeoutMs);
    connect(&m_serve, &QProcess::readyReadStandardError, this,
            [this] { m_errors += m_serve.readAllStandardError(); });
    if (!address.isValid())
        qWarning("vt480 serve did not start: %s", m_errors.constData());
    return address;
}

QJsonArray TestSite::lines() const
{
    return QJsonDocument::fromJson(httpGet(m_http.url(QStringLiteral("/readings.json"))))
        .object()
        .value(QStringLiteral("lines"))
        .toArray();
}

// The simulated line, with a gateway, as every file of these cases has it.
QByteArray TestSite::lineA() const
{
    return "  - name: dongle\n"
           "    port: " + m_sim->devicePath().toUtf8() + "\n"
           "    id: [1, 2]\n"
           "    interval: 0.2\n"
           "    modbus-listen: 127.0.0.1:0\n";
}

void TestSite::hangUp()
{
    QVERIFY(m_serve.state() == QProcess::Running);
    QCOMPARE(::kill(pid_t(m_serve.processId()), SIGHUP), 0);
}

// Passes over meter `id` of the line at `line` on the status page's data; -1 when not there.
qint64 TestSite::passesOf(int line, int id) const
{
    const QJsonObject l = lines().at(line).toObject();
    for (const QJsonValue m : l.value(QStringLiteral("meters")).toArray()) {
        if (m.toObject().value(QStringLiteral("id")).toInt() == id)
            return qint64(m.toObject().value(QStringLiteral("passes")).toDouble());
    }
    return -1;
}

// Both lines polled side by side in one process: every meter a series of its own, labelled by
// its line's port, on the one scrape target; the status page's data grouped by line; on the one
// MQTT connection, each meter a device of its own, though two share an id.
void TestSite::twoLinesScraped()
{
    QVERIFY(writeConfig("listen: 127.0.0.1:0\n"
                        "mqtt:\n"
                        "  url: mqtt://127.0.0.1:" + QByteArray::number(m_broker.port()) + "\n"
                        "  user: " + MqttBroker::user + "\n"
                        "  password-file: " + m_broker.passwordFile().toUtf8() + "\n"
                        "  instance: hall\n"
                        "lines:\n" + lineA() +
                        "  - port: " + m_tcpMeter.device().toUtf8() + "\n"
                        "    id: 1\n"
                        "    interval: 0.2\n"));
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(m_broker.port(), QStringLiteral("vt480/#")));
    m_http = startServe();
    QVERIFY(m_http.isValid());
    // With the package's alert rules, their waits cut short, so that a refused reload fires.
    QFile alerts(QStringLiteral(ALERTS));
    QVERIFY(alerts.open(QIODevice::ReadOnly));
    const QString rules = m_dir.filePath(QStringLiteral("vt480-alerts.yml"));
    {
        QFile f(rules);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString::fromUtf8(alerts.readAll())
                    .replace(QRegularExpression(QStringLiteral("for: \\d+m")), QStringLiteral("for: 0s"))
                    .toUtf8());
    }
    QVERIFY(m_prometheus.start(m_http, m_dir.path(), {}, {rules}));

    const QSet<QString> expected{m_sim->devicePath() + " 1", m_sim->devicePath() + " 2",
                                 m_tcpMeter.device() + " 1"};
    const auto upSeries = [this] {
        QSet<QString> series;
        for (const QJsonValue s : m_prometheus.query(QStringLiteral("vt480_up == 1"))) {
            const QJsonObject labels = s.toObject().value(QStringLiteral("metric")).toObject();
            series << labels.value(QStringLiteral("port")).toString() + ' ' +
                          labels.value(QStringLiteral("id")).toString();
        }
        return series;
    };
    QTRY_COMPARE_WITH_TIMEOUT(upSeries(), expected, sampleTimeoutMs);
    // The gateway's series carry their line's port.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_prometheus.query(QStringLiteral("vt480_gateway_clients{port=\"%1\"}").arg(m_sim->devicePath()))
            .size(),
        1, sampleTimeoutMs);

    // Each meter online once, and so it stays: meters of the same id on two lines do not take
    // each other's place.
    for (const qint32 serial : {48000101, 48000202, pymodbusSerial}) {
        const QString topic = QStringLiteral("vt480/%1/availability").arg(serial);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(topic), QByteArray("online"), sampleTimeoutMs);
    }
    const qint64 passes = passesOf(1, pymodbusUnit);
    QTRY_VERIFY_WITH_TIMEOUT(passesOf(1, pymodbusUnit) > passes + 3, sampleTimeoutMs);
    for (const qint32 serial : {48000101, 48000202, pymodbusSerial})
        QCOMPARE(subscriber.count(QStringLiteral("vt480/%1/availability").arg(serial)), 1);
    QCOMPARE(subscriber.last(QStringLiteral("vt480/bridge/hall/availability")), QByteArray("online"));

    const QJsonArray shown = lines();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("dongle"));
    QCOMPARE(shown.at(1).toObject().value(QStringLiteral("name")).toString(), m_tcpMeter.device());
    QVERIFY(shown.at(0).toObject().value(QStringLiteral("gateway")).isObject());
    QVERIFY(shown.at(1).toObject().value(QStringLiteral("gateway")).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument::fromJson(httpGet(m_http.url(QStringLiteral("/readings.json"))))
                                 .object()
                                 .value(QStringLiteral("mqtt"))
                                 .toObject()
                                 .value(QStringLiteral("connected"))
                                 .toBool(),
                             sampleTimeoutMs);
    // Each line's messages say which line speaks.
    QVERIFY2(m_errors.contains("vt480 serve dongle: serving Modbus TCP on 127.0.0.1:"),
             m_errors.constData());
}

// The status page in Debian's chromium, headless: a group per line with its port and gateway,
// and the meters of the same id on both lines each in its own card.
void TestSite::pageShowsLines()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    VT480_REQUIRE_PEER(chromium, "chromium", "chromium");
    QVERIFY(m_serve.state() == QProcess::Running);
    // Until the page has shown its data twice (a loaded machine may need another run).
    QString dom;
    const QDeadlineTimer deadline(2 * qint64(startTimeoutMs));
    static const QRegularExpression twice(QStringLiteral("<body[^>]*\\sdata-refreshes=\"([2-9]|\\d\\d+)\""));
    do {
        QTemporaryDir profile;
        const ProcessRun run = runProcess(
            chromium,
            {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000", "--dump-dom",
             m_http.url(QStringLiteral("/")).toString()},
            {}, startTimeoutMs);
        QCOMPARE(run.exitCode, 0);
        dom = QString::fromUtf8(run.out);
    } while (!twice.match(dom).hasMatch() && !deadline.hasExpired());
    // The element of this id: its start tag and its text up to the next tag.
    const auto element = [&dom](const QString &id) {
        const QRegularExpression re(QStringLiteral("<[a-z0-9]+(?:\\s[^>]*)?\\sid=\"%1\"[^>]*>([^<]*)")
                                        .arg(QRegularExpression::escape(id)));
        return re.match(dom);
    };
    QCOMPARE(element(QStringLiteral("port")).captured(1), m_sim->devicePath());
    QCOMPARE(element(QStringLiteral("l1-port")).captured(1), m_tcpMeter.device());
    QVERIFY2(dom.contains(QLatin1String("<h2>dongle</h2>")), qPrintable(dom));
    QVERIFY(!element(QStringLiteral("gateway")).captured(0).contains(QLatin1String(" hidden")));
    QVERIFY(element(QStringLiteral("l1-gateway")).captured(0).contains(QLatin1String(" hidden")));
    for (const char *card : {"m1-serial", "m2-serial", "l1-m1-serial"})
        QVERIFY2(element(QLatin1String(card)).captured(1).startsWith(QLatin1String("serial 48")),
                 card);
    QCOMPARE(element(QStringLiteral("l1-m1-serial")).captured(1),
             QStringLiteral("serial %1").arg(pymodbusSerial));
    QVERIFY(!element(QStringLiteral("l1-m2-serial")).hasMatch());
}

// SIGHUP reads the file again: a line added starts, one removed stops, one changed restarts,
// and the one kept goes on polling with its gateway's client connected; a file that does not
// load changes nothing.
void TestSite::reload()
{
    QVERIFY(m_serve.state() == QProcess::Running);
    static const QRegularExpression gatewayLine(
        QStringLiteral("vt480 serve dongle: serving Modbus TCP on 127\\.0\\.0\\.1:(\\d+),"));
    const int gatewayPort = gatewayLine.match(QString::fromUtf8(m_errors)).captured(1).toInt();
    QVERIFY2(gatewayPort > 0, m_errors.constData());
    ModbusTcpClient client(gatewayPort);
    QVERIFY(client.isConnected());
    quint16 transaction = 0;
    // The meter's voltage through the gateway, on the one connection.
    const auto clientReads = [&] {
        const ModbusTcpClient::Reply r = client.readInputRegisters(++transaction, 1, 0x0010, 2);
        if (!r.received || r.exception != 0 || r.words.size() != 2)
            qWarning("gateway reply: received %d, function %d, exception %d, %d words",
                     r.received, r.function, r.exception, int(r.words.size()));
        return r.received && r.exception == 0 && r.words.size() == 2;
    };
    QVERIFY(clientReads());
    const QString metrics = m_http.metricsUrl().toString();
    QVERIFY(httpGet(metrics).contains("vt480_config_last_reload_successful 1"));

    // B removed, C added, A as it was.
    m_sim2 = startMeter(quietMeter({5}));
    QVERIFY(m_sim2);
    const QByteArray lineC = "  - port: " + m_sim2->devicePath().toUtf8() + "\n    id: 5\n";
    const qint64 before = passesOf(0, 1);
    QVERIFY(before > 0);
    QVERIFY(writeConfig("listen: 127.0.0.1:0\nlines:\n" + lineA() + lineC + "    interval: 0.2\n"));
    hangUp();
    const auto ports = [this] {
        QStringList p;
        for (const QJsonValue l : lines())
            p << l.toObject().value(QStringLiteral("port")).toString();
        return p;
    };
    const QStringList served{m_sim->devicePath(), m_sim2->devicePath()};
    QTRY_COMPARE_WITH_TIMEOUT(ports(), served, startTimeoutMs);
    // Each line stopped and started named, and the site-wide keys that only a restart applies.
    const QByteArray reloaded = "vt480 serve: reloaded " + m_config.toUtf8() +
                                ": 2 lines served, 1 unchanged, 1 stopped (" +
                                m_tcpMeter.device().toUtf8() + "), 1 started (" +
                                m_sim2->devicePath().toUtf8() + ")\n";
    QTRY_COMPARE_WITH_TIMEOUT(m_errors.count(reloaded), 1, startTimeoutMs);
    QVERIFY2(m_errors.contains("vt480 serve: warning: " + m_config.toUtf8() +
                               ": mqtt.url, mqtt.instance, mqtt.password-file, mqtt.user "
                               "changed, which only a restart of vt480 serve applies\n"),
             m_errors.constData());
    QTRY_VERIFY_WITH_TIMEOUT(passesOf(1, 5) > 0, startTimeoutMs);
    // The kept line was never restarted: its counts go on from where they were.
    QVERIFY(passesOf(0, 1) >= before);
    QTRY_VERIFY_WITH_TIMEOUT(passesOf(0, 1) > before + 2, startTimeoutMs);
    QVERIFY(clientReads());
    QByteArray body = httpGet(metrics);
    QVERIFY(!body.contains(m_tcpMeter.device().toUtf8()));
    QVERIFY(body.contains("port=\"" + m_sim2->devicePath().toUtf8() + "\""));
    QVERIFY(body.contains("vt480_config_last_reload_successful 1"));

    // A file that does not load: one message, and the lines go on as they were.
    QVERIFY(writeConfig("lines:\n" + lineA() + "    colour: red\n"));
    const qint64 beforeBad = passesOf(0, 1);
    hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(metrics).contains("vt480_config_last_reload_successful 0"),
                             startTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(m_errors.contains("vt480 serve: reload refused, serving on as before: " +
                                                m_config.toUtf8() + ":7: a line: unknown key colour"),
                              m_errors.constData(), startTimeoutMs);
    QCOMPARE(ports(), served);
    QTRY_VERIFY_WITH_TIMEOUT(passesOf(0, 1) > beforeBad + 2, startTimeoutMs);
    QVERIFY(clientReads());
    const QString reloadFailed =
        QStringLiteral("ALERTS{alertname=\"VT480ReloadFailed\",alertstate=\"firing\"}");
    QTRY_COMPARE_WITH_TIMEOUT(m_prometheus.query(reloadFailed).size(), 1, sampleTimeoutMs);

    // What it quotes of a file is bounded: one short line for a value of half a megabyte.
    QVERIFY(writeConfig("listen: " + QByteArray(500000, 'x') + "\nlines:\n" + lineA()));
    hangUp();
    const QByteArray refused = "vt480 serve: reload refused, serving on as before: " + m_config.toUtf8() + ":1: listen ";
    QTRY_VERIFY2_WITH_TIMEOUT(m_errors.contains(refused) && m_errors.indexOf('\n', m_errors.indexOf(refused)) > 0,
                              m_errors.right(1000).constData(), startTimeoutMs);
    const int from = int(m_errors.indexOf(refused));
    const QByteArray said = m_errors.mid(from, m_errors.indexOf('\n', from) - from);
    QVERIFY2(said.size() < 600, said.left(1000).constData());
    QVERIFY(said.contains("[499900 characters left out]"));

    // A FIFO in the file's place is refused at once, with no writer at its other end; the
    // SIGHUPs after it are heard, and SIGTERM ends serve (at the end).
    QCOMPARE(::unlink(QFile::encodeName(m_config).constData()), 0);
    QCOMPARE(::mkfifo(QFile::encodeName(m_config).constData(), 0644), 0);
    hangUp();
    QTRY_VERIFY2_WITH_TIMEOUT(m_errors.contains("vt480 serve: reload refused, serving on as before: cannot read " +
                                                m_config.toUtf8() + ": a FIFO, not a regular file\n"),
                              m_errors.right(1000).constData(), startTimeoutMs);
    QCOMPARE(::unlink(QFile::encodeName(m_config).constData()), 0);
    QVERIFY(clientReads());

    // C changed: restarted, its counts from 0; A still kept.
    QVERIFY(writeConfig("listen: 127.0.0.1:0\nlines:\n" + lineA() + lineC + "    interval: 0.3\n"));
    const qint64 beforeChange = passesOf(1, 5);
    hangUp();
    const QByteArray changed = "vt480 serve: reloaded " + m_config.toUtf8() +
                               ": 2 lines served, 1 unchanged, 1 changed (" +
                               m_sim2->devicePath().toUtf8() + ": interval), 0 stopped, 0 started\n";
    QTRY_COMPARE_WITH_TIMEOUT(m_errors.count(changed), 1, startTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(metrics).contains("vt480_config_last_reload_successful 1"),
                             startTimeoutMs);
    QVERIFY(passesOf(1, 5) < beforeChange);
    QVERIFY(clientReads());
    QCOMPARE(m_serve.state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(m_prometheus.query(reloadFailed).isEmpty(), sampleTimeoutMs);
}

// A reload that sets a line to another baud than its meter's: the line falls silent, and serve
// names the baud as the likely cause, once, with the line's name.
void TestSite::lineMovedToAnotherBaud()
{
    QVERIFY(m_serve.state() == QProcess::Running);
    const QByteArray lineC = "  - port: " + m_sim2->devicePath().toUtf8() +
                             "\n    id: 5\n    interval: 0.3\n    baud: 19200\n";
    QVERIFY(writeConfig("listen: 127.0.0.1:0\nlines:\n" + lineA() + lineC));
    const qsizetype from = m_errors.size();
    hangUp();
    const QByteArray finding = "vt480 serve " + m_sim2->devicePath().toUtf8() + ": ";
    const QByteArray baud = " finding: the line fell silent just after its port or baud changed (";
    const auto said = [&] {
        int n = 0;
        for (const QByteArray &line : m_errors.split('\n'))
            n += line.startsWith(finding) && line.contains(baud) ? 1 : 0;
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(said(), 1, startTimeoutMs);
    QVERIFY2(m_errors.contains("`vt480 scan --baud`"), m_errors.right(2000).constData());
    // Said once while it holds: until the meter is marked offline (three passes on), no second
    // line.
    QTRY_VERIFY2_WITH_TIMEOUT(m_errors.indexOf("id 5: no answer from id 5 at 19200 baud", from) > 0,
                              m_errors.mid(from).constData(), startTimeoutMs);
    QCOMPARE(said(), 1);
}

QTEST_GUILESS_MAIN(TestSite)
#include "tst_site.moc"
