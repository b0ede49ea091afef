// SPDX-License-Identifier: MIT
// vt480 serve's status page in a real browser: Debian's chromium, headless, loads the page from
// a running vt480 serve that polls three simulated meters (one silent), and the test reads
// the values from the DOM after the page's script ran, also when the charting library cannot be
// had. The answers' headers are checked with plain HTTP requests. `screenshot` has the browser
// save the page as a PNG, into VT480_SCREENSHOT_DIR when it is set. Last, the page over HTTPS with a password, as a
// web configuration serves it.
#include "peers.h"
#include "childprocess.h"
#include "exporter.h"
#include "meter.h"
#include "simmeter.h"
#include "testca.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
// Each bound is generous for a loaded machine, and the waits of one test function together
// stay well inside Qt Test's 300 s watchdog: a start (four waits) 120 s, a page 120 s.
constexpr int startTimeoutMs = 30000;
constexpr int browserTimeoutMs = 40000;

// Answering meters 1 and 7; meter 2 never answers.
constexpr int silentId = 2;
const QVector<int> answering{1, 7};

// What each answering meter reads: register address, the page's key, the value for meter 1
// and for meter 7, and how the page writes each: with the decimals that suit the quantity.
struct Reading
{
    quint16 address;
    const char *key;
    float values[2];
    const char *texts[2];
};
const Reading readings[] = {
    {0x0010, "voltage_v", {230.1f, 241.25f}, {"230.1", "241.3"}},
    {0x0052, "current_a", {5.5f, 12.3f}, {"5.50", "12.30"}},
    {0x004E, "frequency_hz", {50.0f, 49.98f}, {"50.00", "49.98"}},
    {0x0152, "power_factor", {0.95f, -0.5f}, {"0.95", "-0.50"}},
    {0x0800, "import_kwh", {1234.5f, 99999.9f}, {"1234.50", "99999.90"}},
    {0x0900, "export_kwh", {12.25f, 7.0f}, {"12.25", "7.00"}},
    {0x0700, "total_kwh", {1246.75f, 100006.9f}, {"1246.75", "100006.90"}},
    {0x0092, "active_w", {1200.0f, -350.5f}, {"1200", "-351"}},
    {0x0112, "reactive_var", {370.0f, -120.0f}, {"370", "-120"}},
    {0x00D2, "apparent_va", {1265.0f, 3000.5f}, {"1265", "3001"}},
};
const qint32 serials[2] = {48000101, 48000707};

// The port as the exporter is told it: a link whose name holds markup and quotes, which the
// page must show as text.
const QString oddName = QStringLiteral("tty<b>&amp;\"x'");

// The element with this id in a serialised DOM: its start tag and the text up to the next tag.
QRegularExpressionMatch elementById(const QString &dom, const QString &id)
{
    const QRegularExpression re(QStringLiteral("<[a-z0-9]+(?:\\s[^>]*)?\\sid=\"%1\"[^>]*>([^<]*)")
                                    .arg(QRegularExpression::escape(id)));
    return re.match(dom);
}

QString textById(const QString &dom, const QString &id)
{
    const auto m = elementById(dom, id);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<no element %1>").arg(id);
}

// Whether the page says nothing is wrong: its line for a problem hidden.
bool problemHidden(const QString &dom)
{
    const QString tag = elementById(dom, QStringLiteral("problem")).captured(0);
    return tag.contains(QLatin1String(" hidden"));
}

// How often the page has fetched its data, by its own count.
int refreshes(const QString &dom)
{
    static const QRegularExpression count(QStringLiteral("<body[^>]*\\sdata-refreshes=\"(\\d+)\""));
    return count.match(dom).captured(1).toInt();
}

QString attribute(const QString &tag, const QString &name)
{
    const QRegularExpression re(QStringLiteral("\\s%1=\"([^\"]*)\"").arg(name));
    return re.match(tag).captured(1);
}

} // namespace

class TestStatusPageBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void headers_data();
    void headers();
    void errorAnswers_data();
    void errorAnswers();
    void page();
    void pageWithoutChartLibrary();
    void screenshot();
    void pageOverTls();
    void siteOnOneScreen();

private:
    // The simulated meters on a line of their own.
    void startLine();
    // Starts vt480 serve (ending the one before) on a link of this name to the line, with
    // `args` added, and waits until it has read both answering meters a few times.
    void startExporter(const QString &linkName, const QStringList &args = {});
    QNetworkReply *request(const QByteArray &verb, const QString &path);
    QJsonObject json(const QString &path);
    // Runs headless chromium on the page with `args` added, from the exporter or from
    // `hostPort`; its stdout.
    QByteArray browser(const QStringList &args, const QString &credentials = {},
                       const QString &hostPort = {}, const QString &path = QStringLiteral("/"));
    // The DOM of the page once it has fetched its data at least twice: on load and by itself.
    QString refreshedPage(const QStringList &args, const QString &credentials = {},
                          const QString &hostPort = {}, const QString &path = QStringLiteral("/"));

    std::unique_ptr<SimMeter> m_sim;
    QTemporaryDir m_dir;
    ChildProcess m_exporter;
    QByteArray m_errors;
    ServingAddress m_address;
    QNetworkAccessManager m_net;
    QString m_chromium;
    // Over TLS: the CA that issued the exporter's certificate, and the user:password.
    QSslConfiguration m_tls;
    QByteArray m_credentials;
};

void TestStatusPageBrowser::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));

    startLine();
    QVERIFY(m_dir.isValid());
    if (!QTest::currentTestFailed())
        startExporter(oddName, {"--modbus-listen", "127.0.0.1:0"});
}

void TestStatusPageBrowser::startLine()
{
    m_sim = startMeter(quietMeter({1, 2, 7}));
    QVERIFY(m_sim);
    for (int m = 0; m < answering.size(); ++m) {
        m_sim->setSerialNumber(serials[m], answering[m]);
        for (const Reading &r : readings)
            m_sim->setFloat(r.address, r.values[m], answering[m]);
    }
    SimMeter::Faults silent;
    silent.silent = true;
    m_sim->setFaults(silent, silentId);
}

void TestStatusPageBrowser::startExporter(const QString &linkName, const QStringList &args)
{
    if (m_exporter.state() == QProcess::Running)
        QVERIFY(m_exporter.end(startTimeoutMs));
    m_exporter.disconnect(this);
    const QString port = m_dir.filePath(linkName);
    QVERIFY(QFile::link(m_sim->devicePath(), port));
    m_exporter.start(program, QStringList{"serve", "--listen", "127.0.0.1:0", "--port", port, "--id",
                                          "1,2,7", "--interval", "0.2"} + args);
    QVERIFY(m_exporter.waitForStarted(startTimeoutMs));
    m_errors.clear();
    m_address = waitForServing(m_exporter, m_errors, startTimeoutMs);
    QVERIFY2(m_address.isValid(), m_errors.constData());
    connect(&m_exporter, &QProcess::readyReadStandardError, this,
            [this] { m_errors += m_exporter.readAllStandardError(); });

    // Both answering meters read, and a few points of history to draw.
    const auto ready = [this] {
        const QJsonObject now = json(QStringLiteral("/readings.json"));
        const QJsonObject history = json(QStringLiteral("/history.json"));
        int up = 0;
        const auto meters = [](const QJsonObject &o) {
            const QJsonObject line = o.value(QStringLiteral("lines")).toArray().at(0).toObject();
            return line.value(QStringLiteral("meters")).toArray();
        };
        for (const QJsonValue m : meters(now))
            up += m.toObject().value(QStringLiteral("up")).toBool() ? 1 : 0;
        int drawable = 0;
        for (const QJsonValue m : meters(history))
            drawable += m.toObject().value(QStringLiteral("time_ms")).toArray().size() >= 2;
        return up == 2 && drawable == 2;
    };
    QTRY_VERIFY_WITH_TIMEOUT(ready(), startTimeoutMs);
}

void TestStatusPageBrowser::cleanupTestCase()
{
    if (m_exporter.state() == QProcess::Running)
        QVERIFY(m_exporter.end(startTimeoutMs));
}

QNetworkReply *TestStatusPageBrowser::request(const QByteArray &verb, const QString &path)
{
    QNetworkRequest r(m_address.url(path));
    if (m_address.tls) {
        r.setSslConfiguration(m_tls);
        r.setRawHeader("Authorization", "Basic " + m_credentials.toBase64());
    }
    QNetworkReply *reply = m_net.sendCustomRequest(r, verb);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return reply;
}

QJsonObject TestStatusPageBrowser::json(const QString &path)
{
    QNetworkReply *reply = request("GET", path);
    return reply->isFinished() ? QJsonDocument::fromJson(reply->readAll()).object() : QJsonObject();
}

QByteArray TestStatusPageBrowser::browser(const QStringList &args, const QString &credentials,
                                          const QString &hostPort, const QString &path)
{
    QTemporaryDir profile;
    const QStringList common{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile.path(),
                             // The first answers and two refreshes.
                             "--virtual-time-budget=5000"};
    const ProcessRun run = runProcess(
        m_chromium,
        common + args +
            QStringList{QStringLiteral("%1://%2%3%4")
                            .arg(m_address.tls ? QStringLiteral("https") : QStringLiteral("http"),
                                 credentials.isEmpty() ? QString() : credentials + '@',
                                 hostPort.isEmpty() ? m_address.hostPort() : hostPort, path)},
        {}, browserTimeoutMs);
    if (run.exitCode != 0)
        qWarning("chromium ended with %d: %s", run.exitCode, run.err.right(2000).constData());
    return run.out;
}

QString TestStatusPageBrowser::refreshedPage(const QStringList &args, const QString &credentials,
                                             const QString &hostPort, const QString &path)
{
    QString dom;
    QDeadlineTimer deadline(2 * qint64(browserTimeoutMs));
    do
        dom = QString::fromUtf8(
            browser(QStringList{"--dump-dom"} + args, credentials, hostPort, path));
    while (refreshes(dom) < 2 && !deadline.hasExpired());
    return dom;
}

void TestStatusPageBrowser::headers_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("noStore"); // Cache-Control: no-store, as the README promises
    const QByteArray get = "GET";
    const QByteArray head = "HEAD";
    const QString html = QStringLiteral("text/html; charset=utf-8");
    const QString script = QStringLiteral("text/javascript; charset=utf-8");
    const QString json = QStringLiteral("application/json");
    QTest::newRow("page") << get << "/" << html << false;
    QTest::newRow("script") << get << "/status.js" << script << false;
    QTest::newRow("style") << get << "/status.css" << "text/css; charset=utf-8" << false;
    QTest::newRow("chart library") << get << "/lib/chart.js" << script << false;
    QTest::newRow("readings") << get << "/readings.json" << json << true;
    QTest::newRow("history") << get << "/history.json" << json << true;
    QTest::newRow("page, HEAD") << head << "/" << html << false;
    QTest::newRow("readings, HEAD") << head << "/readings.json" << json << true;
    const QString metrics = QStringLiteral("text/plain; version=0.0.4; charset=utf-8");
    QTest::newRow("metrics") << get << "/metrics" << metrics << true;
    QTest::newRow("metrics, HEAD") << head << "/metrics" << metrics << true;
}

void TestStatusPageBrowser::headers()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(QString, type);
    QFETCH(bool, noStore);
    QNetworkReply *reply = request(verb, path);
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), type);
    for (const auto &[name, value] : securityHeaders)
        QCOMPARE(reply->rawHeader(name), value);
    if (noStore)
        QCOMPARE(reply->rawHeader("Cache-Control"), QByteArray("no-store"));
    QCOMPARE(reply->readAll().isEmpty(), verb == "HEAD");
    if (verb == "HEAD") {
        // Nothing after the headers, seen as the bytes on the connection: a client library
        // drops a body that a HEAD should not have.
        QTcpSocket raw;
        raw.connectToHost(m_address.host, quint16(m_address.port));
        QVERIFY(raw.waitForConnected(startTimeoutMs));
        raw.write("HEAD " + path.toUtf8() + " HTTP/1.0\r\n\r\n");
        QByteArray answer;
        while (raw.state() == QAbstractSocket::ConnectedState &&
               raw.waitForReadyRead(startTimeoutMs))
            answer += raw.readAll();
        answer += raw.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.0 200 "), answer.constData());
        QVERIFY2(answer.endsWith("\r\n\r\n"), answer.right(200).constData());
    }
}

void TestStatusPageBrowser::errorAnswers_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("POST") << QByteArray("POST") << "/readings.json" << 405;
    QTest::newRow("PUT") << QByteArray("PUT") << "/" << 405;
    QTest::newRow("DELETE") << QByteArray("DELETE") << "/status.js" << 405;
    QTest::newRow("POST /metrics") << QByteArray("POST") << "/metrics" << 405;
    QTest::newRow("no such path") << QByteArray("GET") << "/nothing-here" << 404;
}

// Read-only, and the security headers on refusals too (401 is in tst_webtls).
void TestStatusPageBrowser::errorAnswers()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(int, status);
    QNetworkReply *reply = request(verb, path);
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    if (status == 405)
        QCOMPARE(reply->rawHeader("Allow"), QByteArray("GET, HEAD"));
    for (const auto &[name, value] : securityHeaders)
        QCOMPARE(reply->rawHeader(name), value);
}

void TestStatusPageBrowser::page()
{
    VT480_REQUIRE_PEER(m_chromium, "chromium", "chromium");
    const QString dom = refreshedPage({});
    QVERIFY2(refreshes(dom) >= 2, "the page fetched its data on load and by itself");
    QVERIFY2(!dom.contains(QLatin1String("data-csp-violations")), "the page keeps to its policy");
    QVERIFY2(problemHidden(dom), qPrintable(textById(dom, QStringLiteral("problem"))));

    // The port's name as text: its markup escaped, never an element.
    QCOMPARE(textById(dom, QStringLiteral("port")),
             m_dir.filePath(QStringLiteral("tty&lt;b&gt;&amp;amp;\"x'")));
    QVERIFY(!dom.contains(QLatin1String("<b>")));
    QCOMPARE(textById(dom, QStringLiteral("port-state")), QStringLiteral("open"));
    // The line's other users: a gateway that no client uses yet; no MQTT.
    QCOMPARE(textById(dom, QStringLiteral("gateway")),
             QStringLiteral("Modbus TCP gateway: 0 clients, 0 requests"));
    QVERIFY(!elementById(dom, QStringLiteral("gateway")).captured(0).contains(QLatin1String(" hidden")));
    QVERIFY(elementById(dom, QStringLiteral("mqtt")).captured(0).contains(QLatin1String(" hidden")));

    for (int m = 0; m < answering.size(); ++m) {
        const QString prefix = QStringLiteral("m%1-").arg(answering[m]);
        QCOMPARE(attribute(elementById(dom, prefix + "card").captured(0), QStringLiteral("data-up")),
                 QStringLiteral("true"));
        QCOMPARE(textById(dom, prefix + "state"), QStringLiteral("answering"));
        QCOMPARE(textById(dom, prefix + "serial"), QStringLiteral("serial %1").arg(serials[m]));
        for (const Reading &r : readings)
            QCOMPARE(textById(dom, prefix + r.key), QString::fromLatin1(r.texts[m]));
        // One chart, laid out by the library and given the history's points.
        const QString chart = elementById(dom, prefix + "chart").captured(0);
        QVERIFY2(chart.startsWith(QLatin1String("<canvas")), qPrintable(chart));
        QVERIFY2(attribute(chart, QStringLiteral("width")).toInt() > 100, qPrintable(chart));
        QVERIFY2(attribute(chart, QStringLiteral("data-points")).toInt() >= 2, qPrintable(chart));
        QVERIFY(textById(dom, prefix + "counters").contains(QLatin1String("failed 0")));
    }

    const QString silent = QStringLiteral("m%1-").arg(silentId);
    QCOMPARE(attribute(elementById(dom, silent + "card").captured(0), QStringLiteral("data-up")),
             QStringLiteral("false"));
    QCOMPARE(textById(dom, silent + "state"), QStringLiteral("no answer yet"));
    QCOMPARE(textById(dom, silent + "serial"), QStringLiteral("serial unknown"));
    QCOMPARE(textById(dom, silent + "voltage_v"), QStringLiteral("—"));
    QVERIFY2(!elementById(dom, silent + "chart").hasMatch(), "no chart without readings");
    QVERIFY(textById(dom, silent + "counters").contains(QLatin1String("never answered")));
    QCOMPARE(dom.count(QLatin1String("<canvas")), answering.size());
}

void TestStatusPageBrowser::pageWithoutChartLibrary()
{
    VT480_REQUIRE_PEER(m_chromium, "chromium", "chromium");
    const QString python = peers::find(QStringLiteral("/usr/bin/python3"));
    VT480_REQUIRE_PEER(python, "python3", "python3");
    // The exporter's answers through a front that has no /lib/chart.js.
    ChildProcess front;
    front.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    front.start(python, {QStringLiteral(STATUSPAGE_FRONT), m_address.url(QString()).toString()});
    QVERIFY(front.waitForStarted(startTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(front.canReadLine(), startTimeoutMs);
    const QString hostPort =
        QStringLiteral("127.0.0.1:") + QString::fromLatin1(front.readLine().trimmed());

    // The numbers alone: every reading of both answering meters, and no chart.
    const QString dom = refreshedPage({}, {}, hostPort);
    QVERIFY2(refreshes(dom) >= 2, "the page fetched its data on load and by itself");
    QVERIFY2(!dom.contains(QLatin1String("data-csp-violations")), "the page keeps to its policy");
    QVERIFY2(problemHidden(dom), qPrintable(textById(dom, QStringLiteral("problem"))));
    for (int m = 0; m < answering.size(); ++m) {
        const QString prefix = QStringLiteral("m%1-").arg(answering[m]);
        QCOMPARE(textById(dom, prefix + "state"), QStringLiteral("answering"));
        for (const Reading &r : readings)
            QCOMPARE(textById(dom, prefix + r.key), QString::fromLatin1(r.texts[m]));
    }
    QCOMPARE(dom.count(QLatin1String("<canvas")), 0);
}

void TestStatusPageBrowser::screenshot()
{
    // By hand (./run.sh screenshots) into VT480_SCREENSHOT_DIR, after a minute of history;
    // otherwise into a folder of the test's own, as soon as there is a line to draw.
    const QString dir = qEnvironmentVariable("VT480_SCREENSHOT_DIR");
    const bool byHand = !dir.isEmpty();
    VT480_REQUIRE_PEER(m_chromium, "chromium", "chromium");
    // A load that changes, for lines worth looking at: a base load with a kettle switched on
    // for a while, the voltage sagging under it.
    QElapsedTimer clock;
    clock.start();
    QTimer load;
    connect(&load, &QTimer::timeout, this, [&] {
        const double s = clock.elapsed() / 1000.0;
        for (int m = 0; m < answering.size(); ++m) {
            const double base = m ? 640 : 1150;
            const double kettle = (s > 18 + 8 * m && s < 38 + 6 * m) ? 2000 : 0;
            const double watts = base + 120 * std::sin(s / 3.0 + m) + kettle;
            m_sim->setFloat(0x0092, float(std::round(watts * 10) / 10), answering[m]);
            m_sim->setFloat(0x0010, float(std::round((231.5 - watts / 1000.0 + m) * 10) / 10),
                            answering[m]);
        }
    });
    load.start(200);
    // A port named as a technician sees one, and a history of the load alone.
    startExporter(QStringLiteral("ttyUSB0"));
    if (QTest::currentTestFailed())
        return;
    const auto points = [this] {
        const QJsonObject line =
            json(QStringLiteral("/history.json")).value(QStringLiteral("lines")).toArray().at(0).toObject();
        const QJsonArray meters = line.value(QStringLiteral("meters")).toArray();
        return meters.first().toObject().value(QStringLiteral("time_ms")).toArray().size();
    };
    // Most of the chart's first minute, at one point a second; or two points, a line.
    QTRY_VERIFY_WITH_TIMEOUT(points() >= (byHand ? 50 : 2), 150000);
    load.stop();

    QTemporaryDir scratch;
    const QString file = QDir(byHand ? dir : scratch.path()).filePath(QStringLiteral("statuspage.png"));
    browser({"--hide-scrollbars", "--window-size=1400,780", "--screenshot=" + file});
    // A PNG of the window's size: the signature, then the header's width and height.
    QFile png(file);
    QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(file));
    const QByteArray head = png.read(24);
    QCOMPARE(head.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    QCOMPARE(head.mid(16, 8).toHex(), QByteArray("000005780000030c"));
}

void TestStatusPageBrowser::pageOverTls()
{
    VT480_REQUIRE_PEER(m_chromium, "chromium", "chromium");
    VT480_REQUIRE_PEER(TestCa::openssl(), "openssl", "openssl");
    const TestCa ca(m_dir.path());
    QVERIFY(ca.makeCa(QStringLiteral("ca")));
    QVERIFY(ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1")));
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(ca.pem(QStringLiteral("ca")));
    QCOMPARE(authority.size(), 1);
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setCaCertificates(authority);
    m_credentials = "admin:meter-pw";
    QFile config(m_dir.filePath(QStringLiteral("web.yml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // The bcrypt hash (cost 4) of meter-pw.
    config.write("tls_server_config:\n"
                 "  cert_file: server.pem\n"
                 "  key_file: server.key\n"
                 "basic_auth_users:\n"
                 "  admin: $2y$04$xpACLpJQD42azaprE0q/Rurh3QK3lCLgza1XC1RuiNYNM0nPCZ8PS\n");
    config.close();
    // A line of its own: the one before may still be held for the exporter that used it.
    QVERIFY(m_exporter.end());
    startLine();
    if (QTest::currentTestFailed())
        return;
    startExporter(QStringLiteral("ttyTLS"), {"--web-config", config.fileName()});
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_address.tls);

    // The browser trusts the server's key alone, and logs in with the address's credentials.
    const QList<QSslCertificate> server = QSslCertificate::fromPath(ca.pem(QStringLiteral("server")));
    QCOMPARE(server.size(), 1);
    const QByteArray pin =
        QCryptographicHash::hash(server.first().publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
    const QStringList args{"--ignore-certificate-errors-spki-list=" + pin};
    const QString dom = refreshedPage(args, QString::fromLatin1(m_credentials));
    QVERIFY2(refreshes(dom) >= 2, "the page fetched its data on load and by itself");
    QCOMPARE(textById(dom, QStringLiteral("m1-voltage_v")), QStringLiteral("230.1"));
    QCOMPARE(textById(dom, QStringLiteral("m7-serial")), QStringLiteral("serial 48000707"));
    QVERIFY2(problemHidden(dom), qPrintable(textById(dom, QStringLiteral("problem"))));

    // Without the password, no page at all.
    const QString refused = QString::fromUtf8(browser(QStringList{"--dump-dom"} + args));
    QVERIFY2(!refused.contains(QLatin1String("VT480 meters")), qPrintable(refused));
}

// A site of 7 meters on 3 lines, one of them silent, in compact mode on a screen of 1280x1600:
// the summary counts them, every meter is there, the Line panels fill as exchanges happen, and
// the whole page fits the screen.
void TestStatusPageBrowser::siteOnOneScreen()
{
    VT480_REQUIRE_PEER(m_chromium, "chromium", "chromium");
    if (m_exporter.state() == QProcess::Running)
        QVERIFY(m_exporter.end(startTimeoutMs));
    const QVector<QVector<int>> ids{{1, 2, 3}, {4, 5}, {6, 7}};
    std::vector<std::unique_ptr<SimMeter>> sims;
    QByteArray config = "listen: 127.0.0.1:0\nlines:\n";
    for (int i = 0; i < ids.size(); ++i) {
        sims.push_back(startMeter(quietMeter(ids[i])));
        QVERIFY(sims.back());
        config += "  - name: board " + QByteArray::number(i + 1) +
                  "\n    port: " + sims.back()->devicePath().toUtf8() + "\n    id: [";
        for (int id : ids[i])
            config += QByteArray::number(id) + (id == ids[i].last() ? "]\n" : ", ");
        config += "    interval: 0.2\n";
    }
    SimMeter::Faults silent;
    silent.silent = true;
    sims[0]->setFaults(silent, 3);
    QFile file(m_dir.filePath(QStringLiteral("site.yml")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(config) == config.size());
    file.close();
    m_exporter.disconnect(this);
    m_tls = QSslConfiguration();
    m_exporter.start(program, {"serve", "--config", file.fileName()});
    QVERIFY(m_exporter.waitForStarted(startTimeoutMs));
    m_errors.clear();
    m_address = waitForServing(m_exporter, m_errors, startTimeoutMs);
    QVERIFY2(m_address.isValid(), m_errors.constData());
    const auto answering = [this] {
        int up = 0;
        for (const QJsonValue line :
             json(QStringLiteral("/readings.json")).value("lines").toArray()) {
            for (const QJsonValue m : line.toObject().value("meters").toArray())
                up += m.toObject().value("up").toBool() ? 1 : 0;
        }
        return up;
    };
    QTRY_COMPARE_WITH_TIMEOUT(answering(), 6, startTimeoutMs);
    // The silent meter named by the line doctor.
    const auto rulesOfFirstLine = [this] {
        QStringList rules;
        const QJsonObject line =
            json(QStringLiteral("/readings.json")).value("lines").toArray().at(0).toObject();
        for (const QJsonValue f : line.value("findings").toArray())
            rules << f.toObject().value("rule").toString();
        return rules;
    };
    QTRY_COMPARE_WITH_TIMEOUT(rulesOfFirstLine(), QStringList{"meter-silent"}, startTimeoutMs);

    const QStringList screen{"--hide-scrollbars", "--window-size=1280,1600"};
    const QString dom = refreshedPage(screen, {}, {}, QStringLiteral("/?compact=1"));
    QVERIFY2(refreshes(dom) >= 2, "the page fetched its data on load and by itself");
    QVERIFY2(!dom.contains(QLatin1String("data-csp-violations")), "the page keeps to its policy");
    QVERIFY(dom.contains(QLatin1String("<body class=\"compact\"")));
    QCOMPARE(textById(dom, QStringLiteral("summary")),
             QStringLiteral("3 lines · 6 of 7 meters answering, 1 failing · 1 finding"));
    QVERIFY(dom.contains(
        QRegularExpression(QStringLiteral("<ul class=\"findings\" id=\"findings\"><li "
                                          "class=\"finding\" data-rule=\"meter-silent\"[^>]*>"
                                          "<strong>id 3 never answers while 1 and 2 do</strong> "
                                          "<span class=\"evidence\">[^<]+</span> "
                                          "<span class=\"advice\">Try: [^<]+</span>"))));
    for (const char *card :
         {"m1-card", "m3-card", "l1-m4-card", "l1-m5-card", "l2-m6-card", "l2-m7-card"})
        QVERIFY2(elementById(dom, QLatin1String(card)).hasMatch(), card);
    QCOMPARE(textById(dom, QStringLiteral("port-state")), QStringLiteral("open"));
    QCOMPARE(textById(dom, QStringLiteral("m2-state")), QStringLiteral("answering"));
    // The silent meter's exchanges are in its line's panel, marked as failures with the
    // request's bytes; the other lines' panels have answered ones.
    QVERIFY2(dom.contains(QRegularExpression(QStringLiteral(
                 "<tr class=\"failed\"[^>]*><td>\\d\\d:\\d\\d:\\d\\d\\.\\d{3}</td><td>3</td><td>04</td>.*?"
                 "<td class=\"outcome\">no answer</td>.*?<td class=\"bytes\">03 04 "))),
             "a failed exchange of meter 3 with its bytes");
    QVERIFY(dom.contains(
        QRegularExpression(QStringLiteral("id=\"l2-exchanges\"><tr class=\"answered\""))));
    static const QRegularExpression pageHeight(
        QStringLiteral("<body[^>]*\\sdata-page-height=\"(\\d+)\""));
    const int laidOut = pageHeight.match(dom).captured(1).toInt();
    QVERIFY2(laidOut > 0 && laidOut <= 1600, qPrintable(QString::number(laidOut)));

    // The third line's meter goes away with its pseudo-terminal: the port is down, with the
    // system's cause and since when, and its meters show that, not "silent".
    sims[2].reset();
    const auto thirdPortUp = [this] {
        const QJsonObject line =
            json(QStringLiteral("/readings.json")).value("lines").toArray().at(2).toObject();
        return line.value("port_status").toObject().value("up");
    };
    QTRY_COMPARE_WITH_TIMEOUT(thirdPortUp(), QJsonValue(false), startTimeoutMs);
    const QString down = refreshedPage(screen, {}, {}, QStringLiteral("/?compact=1"));
    const QString portState = textById(down, QStringLiteral("l2-port-state"));
    QVERIFY2(QRegularExpression(QStringLiteral("^port down: [^<]+ since \\d\\d:\\d\\d:\\d\\d$"))
                 .match(portState)
                 .hasMatch(),
             qPrintable(portState));
    for (const char *meter : {"l2-m6-state", "l2-m7-state"})
        QCOMPARE(textById(down, QLatin1String(meter)), QStringLiteral("port down"));
    QVERIFY2(textById(down, QStringLiteral("l2-m6-problem"))
                 .startsWith(QLatin1String("port down since ")),
             qPrintable(textById(down, QStringLiteral("l2-m6-problem"))));
    QVERIFY2(textById(down, QStringLiteral("summary"))
                 .startsWith(QStringLiteral("3 lines · 4 of 7 meters answering, 3 failing · ")),
             qPrintable(textById(down, QStringLiteral("summary"))));

    // By hand (VT480_SCREENSHOT_DIR), the screen as a picture.
    const QString dir = qEnvironmentVariable("VT480_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        browser(screen + QStringList{"--screenshot=" + QDir(dir).filePath("site-compact.png")}, {},
                {}, QStringLiteral("/?compact=1"));
    QVERIFY(m_exporter.end(startTimeoutMs));
}

QTEST_GUILESS_MAIN(TestStatusPageBrowser)
#include "tst_statuspage_browser.moc"
