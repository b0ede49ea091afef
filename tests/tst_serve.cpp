// SPDX-License-Identifier: MIT
// vt480 serve as Prometheus sees it: a real Prometheus server scrapes the exporter, which polls
// three simulated meters on one line, and the test asks Prometheus's HTTP API for the series.
#include "simmeter.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>

#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int startTimeoutMs = 60000;
constexpr int sampleTimeoutMs = 60000; // Prometheus starts, then scrapes every second

// The meters on the line: unit id and serial number.
const QVector<QPair<int, qint32>> meters{{1, 48000101}, {2, 48000202}, {7, 48000707}};

// A child process that is ended by its own PID when the test is done with it.
struct Child
{
    QProcess process;
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }
};

int freeTcpPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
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
    void listenInUse();
    void readings_data();
    void readings();
    void silentMeter();
    void pulledDongle();

private:
    // Starts vt480 serve with `args` on a free port; its address, or nothing when it did not
    // start. Its failure lines are collected in `m_errors`.
    QString startExporter(Child &exporter, const QStringList &args);
    // The body of a GET, empty on any failure.
    QByteArray get(const QUrl &url);
    // The result vector of an instant query, empty on any failure.
    QJsonArray query(const QString &expr);
    // The value of each series of the result, by its id label.
    QMap<QString, QString> valuesById(const QJsonArray &result);

    std::unique_ptr<SimMeter> m_sim;
    QTemporaryDir m_dir;
    Child m_exporter;
    Child m_prometheus;
    QNetworkAccessManager m_net;
    QHash<QProcess *, QByteArray> m_errors;
    QUrl m_api;
};

void TestServe::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty())
        QSKIP("prometheus is not installed (cmake/bootstrap.sh lists it in TEST_PACKAGES)");

    SimMeter::Options options;
    options.unitId = meters[0].first;
    options.moreUnitIds = {meters[1].first, meters[2].first};
    options.live = false;
    m_sim = std::make_unique<SimMeter>(options);
    QVERIFY2(m_sim->start(), qPrintable(m_sim->errorString()));

    const QString target = startExporter(m_exporter, {"--port", m_sim->devicePath(), "--id", "1,2,7",
                                                      "--interval", "0.2"});
    QVERIFY(!target.isEmpty());

    QVERIFY(m_dir.isValid());
    QFile config(m_dir.filePath(QStringLiteral("prometheus.yml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("global:\n"
                 "  scrape_interval: 1s\n"
                 "  scrape_timeout: 1s\n"
                 "scrape_configs:\n"
                 "  - job_name: vt480\n"
                 "    static_configs:\n"
                 "      - targets: ['" + target.toUtf8() + "']\n");
    config.close();
    const int port = freeTcpPort();
    QVERIFY(port > 0);
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(port);
    m_prometheus.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_prometheus.process.start(
        prometheus, {"--config.file=" + config.fileName(),
                     "--storage.tsdb.path=" + m_dir.filePath(QStringLiteral("data")),
                     "--web.listen-address=" + listen, "--log.level=error"});
    QVERIFY(m_prometheus.process.waitForStarted(startTimeoutMs));
    m_api = QUrl(QStringLiteral("http://%1/api/v1/query").arg(listen));

    // Samples of every meter.
    QTRY_VERIFY_WITH_TIMEOUT(valuesById(query(QStringLiteral("vt480_up"))).size() == 3,
                             sampleTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(query(QStringLiteral("vt480_up == 1")).size(), 3, sampleTimeoutMs);
}

void TestServe::cleanupTestCase()
{
    if (m_exporter.process.state() == QProcess::Running) {
        // SIGTERM ends it cleanly, HTTP threads and all, and then by the signal, as a
        // service manager expects.
        m_exporter.process.terminate();
        QVERIFY(m_exporter.process.waitForFinished(startTimeoutMs));
        QCOMPARE(m_exporter.process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(m_exporter.process.exitCode(), int(SIGTERM));
    }
}

QString TestServe::startExporter(Child &exporter, const QStringList &args)
{
    QProcess *p = &exporter.process;
    p->setReadChannel(QProcess::StandardError);
    p->start(program, QStringList{"serve", "--listen", "127.0.0.1:0"} + args);
    if (!p->waitForStarted(startTimeoutMs))
        return {};
    // It names the port it serves on once it listens.
    const QRegularExpression serving(QStringLiteral("serving http://(127\\.0\\.0\\.1:\\d+)/metrics"));
    QByteArray &err = m_errors[p];
    QDeadlineTimer deadline(startTimeoutMs);
    QRegularExpressionMatch match;
    while (!(match = serving.match(QString::fromUtf8(err))).hasMatch() && !deadline.hasExpired() &&
           p->state() == QProcess::Running) {
        p->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        err += p->readAllStandardError();
    }
    // Read on as they come, so that the pipe never fills.
    connect(p, &QProcess::readyReadStandardError, this,
            [this, p] { m_errors[p] += p->readAllStandardError(); });
    if (!match.hasMatch())
        qWarning("vt480 serve did not start: %s", err.constData());
    return match.captured(1);
}

QByteArray TestServe::get(const QUrl &url)
{
    QNetworkReply *reply = m_net.get(QNetworkRequest(url));
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return {};
    return reply->readAll();
}

QJsonArray TestServe::query(const QString &expr)
{
    QUrl url = m_api;
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("query"), expr);
    url.setQuery(q);
    const QJsonObject body = QJsonDocument::fromJson(get(url)).object();
    if (body.value(QStringLiteral("status")).toString() != QLatin1String("success"))
        return {};
    return body.value(QStringLiteral("data")).toObject().value(QStringLiteral("result")).toArray();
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
    QTest::newRow("IPv6") << QStringList{"--listen", "[::1]:9480"};
    QTest::newRow("port too big") << QStringList{"--listen", "127.0.0.1:65536"};
    QTest::newRow("signed port") << QStringList{"--listen", "127.0.0.1:+80"};
    QTest::newRow("negative interval") << QStringList{"--interval", "-1"};
}

void TestServe::usageErrors()
{
    QFETCH(QStringList, args);
    QProcess p;
    p.start(program, QStringList{"serve", "--port", m_sim->devicePath()} + args);
    QVERIFY(p.waitForFinished(startTimeoutMs));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(p.readAllStandardError().contains(args.first().toUtf8()), "names the bad option");
}

void TestServe::listenInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QProcess p;
    p.start(program, {"serve", "--port", m_sim->devicePath(), "--listen",
                      QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())});
    QVERIFY(p.waitForFinished(startTimeoutMs));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("cannot serve on 127.0.0.1:"));
}

void TestServe::readings_data()
{
    QTest::addColumn<QString>("metric");
    QTest::addColumn<int>("address");
    QTest::addColumn<QVector<float>>("values"); // of ids 1, 2 and 7

    QTest::newRow("voltage") << "vt480_voltage_volts" << 0x0010 << QVector<float>{230.1f, 229.5f, 241.25f};
    QTest::newRow("current") << "vt480_current_amperes" << 0x0052 << QVector<float>{5.5f, 0.0f, 12.3f};
    QTest::newRow("frequency") << "vt480_frequency_hertz" << 0x004E << QVector<float>{50.0f, 49.98f, 60.01f};
    QTest::newRow("power factor") << "vt480_power_factor_ratio" << 0x0152 << QVector<float>{0.95f, -0.5f, 1.0f};
    QTest::newRow("import") << "vt480_import_energy_kilowatt_hours" << 0x0800 << QVector<float>{1234.5f, 0.1f, 99999.9f};
    QTest::newRow("export") << "vt480_export_energy_kilowatt_hours" << 0x0900 << QVector<float>{12.25f, 0.0f, 7.0f};
    QTest::newRow("total") << "vt480_total_energy_kilowatt_hours" << 0x0700 << QVector<float>{1246.75f, 0.1f, 100006.9f};
    QTest::newRow("active") << "vt480_active_power_watts" << 0x0092 << QVector<float>{1200.0f, -350.5f, 2990.0f};
    QTest::newRow("reactive") << "vt480_reactive_power_volt_amperes_reactive" << 0x0112 << QVector<float>{370.0f, 0.5f, -120.0f};
    QTest::newRow("apparent") << "vt480_apparent_power_volt_amperes" << 0x00D2 << QVector<float>{1265.0f, 351.0f, 3000.5f};
}

void TestServe::readings()
{
    QFETCH(QString, metric);
    QFETCH(int, address);
    QFETCH(QVector<float>, values);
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
        QCOMPARE(labels.value(QStringLiteral("serial")).toString(), QString::number(meters[i].second));
        QCOMPARE(labels.value(QStringLiteral("job")).toString(), QStringLiteral("vt480"));
        // Prometheus writes the double it holds; the meter's float32 reads back from it.
        const QString text = series.toObject().value(QStringLiteral("value")).toArray().at(1).toString();
        bool ok = false;
        const double value = text.toDouble(&ok);
        QVERIFY2(ok, qPrintable(text));
        QCOMPARE(float(value), values[i]);
    }
}

void TestServe::silentMeter()
{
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
    m_sim->setFaults({}, 2);
    QTRY_COMPARE_WITH_TIMEOUT(query(QStringLiteral("vt480_up == 1")).size(), 3, sampleTimeoutMs);
}

void TestServe::pulledDongle()
{
    // The port under a stable name, as /dev/serial/by-id gives one. The exporter starts before
    // the dongle is plugged in, serves while it is out, and reads again once it is back.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDongle"));
    Child exporter;
    const QString target = startExporter(exporter, {"--port", link, "--interval", "0.05"});
    QVERIFY(!target.isEmpty());
    const QUrl metrics(QStringLiteral("http://%1/metrics").arg(target));
    const QByteArray portLabel = "port=\"" + link.toUtf8() + "\"";
    const QByteArray portDown = "vt480_port_up{" + portLabel + "} 0\n";
    const auto up = [&](const char *serial, int value) {
        return "vt480_up{id=\"1\"," + portLabel + ",serial=\"" + serial + "\"} " +
               QByteArray::number(value) + "\n";
    };
    QTRY_VERIFY_WITH_TIMEOUT(get(metrics).contains(portDown), startTimeoutMs);
    QVERIFY(get(metrics).contains(up("", 0)));

    SimMeter::Options options;
    options.live = false;
    auto plugIn = [&](std::unique_ptr<SimMeter> &sim, qint32 serial) {
        sim = std::make_unique<SimMeter>(options);
        QVERIFY2(sim->start(), qPrintable(sim->errorString()));
        sim->setSerialNumber(serial);
        QVERIFY(QFile::link(sim->devicePath(), link));
    };
    std::unique_ptr<SimMeter> first;
    plugIn(first, 111);
    QTRY_VERIFY_WITH_TIMEOUT(get(metrics).contains(up("111", 1)), startTimeoutMs);

    first->closeLine();
    QVERIFY(QFile::remove(link));
    QByteArray body;
    QTRY_VERIFY_WITH_TIMEOUT((body = get(metrics)).contains(portDown), startTimeoutMs);
    QVERIFY2(body.contains(up("111", 0)), body.constData());
    QVERIFY2(!body.contains("vt480_voltage_volts{"), "a reading of a meter out of reach");

    std::unique_ptr<SimMeter> back;
    plugIn(back, 222);
    QTRY_VERIFY_WITH_TIMEOUT(get(metrics).contains(up("222", 1)), startTimeoutMs);
    QVERIFY(get(metrics).contains("vt480_port_up{" + portLabel + "} 1\n"));

    // One line when the port is missing at the start, one when it is lost, one for each return.
    const QByteArray &err = m_errors[&exporter.process];
    QCOMPARE(err.count("trying again every 2 s"), 2);
    QCOMPARE(err.count("port " + link.toUtf8() + " is back"), 2);
}

QTEST_GUILESS_MAIN(TestServe)
#include "tst_serve.moc"
