// SPDX-License-Identifier: MIT
// The Grafana dashboard that the package ships: every PromQL expression of its panels (and its
// line selector's) run against a real Prometheus that scrapes a real vt480 serve, whose site
// file names its line, with a gateway that a client has used. Each must return series: a panel
// whose metric or label was renamed would otherwise show "No data" with nobody told.
#include "exporter.h"
#include "meter.h"
#include "modbustcpclient.h"
#include "peers.h"
#include "prometheus.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int startTimeoutMs = 60000;
constexpr int sampleTimeoutMs = 90000; // Prometheus starts, then scrapes every second
const QString lineName = QStringLiteral("board A");

// Every "expr" of the dashboard's panels, with the panel's title.
QList<QPair<QString, QString>> expressions(const QJsonObject &dashboard)
{
    QList<QPair<QString, QString>> out;
    for (const QJsonValue panel : dashboard.value(QStringLiteral("panels")).toArray()) {
        const QString title = panel.toObject().value(QStringLiteral("title")).toString();
        for (const QJsonValue target : panel.toObject().value(QStringLiteral("targets")).toArray())
            out.append({title, target.toObject().value(QStringLiteral("expr")).toString()});
    }
    return out;
}

} // namespace

class TestDashboard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void everyExpressionHasSeries_data();
    void everyExpressionHasSeries();
    void lineSelector();
    void cleanupTestCase();

private:
    QJsonObject m_dashboard;
    QTemporaryDir m_dir;
    std::unique_ptr<SimMeter> m_sim;
    ServeProcess m_serve;
    PrometheusServer m_prometheus;
};

void TestDashboard::initTestCase()
{
    QFile file(QStringLiteral(DASHBOARD));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    m_dashboard = QJsonDocument::fromJson(file.readAll(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QVERIFY(!expressions(m_dashboard).isEmpty());

    VT480_REQUIRE_PEER(PrometheusServer::program(), "prometheus", "prometheus");
    QVERIFY(m_dir.isValid());
    m_sim = startMeter(quietMeter({1, 2}));
    QVERIFY(m_sim);
    const QString config = m_dir.filePath(QStringLiteral("serve.yml"));
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("listen: 127.0.0.1:0\nlines:\n  - name: " + lineName.toUtf8() + "\n    port: " +
                m_sim->devicePath().toUtf8() +
                "\n    id: [1, 2]\n    interval: 0.2\n    modbus-listen: 127.0.0.1:0\n");
    }
    const ServingAddress http =
        m_serve.launchServing(program, {"serve", "--config", config}, startTimeoutMs);
    QVERIFY2(http.isValid(), m_serve.errors().constData());
    // One request through the gateway, so that its series exist.
    const int gatewayPort = m_serve.waitForGateway(startTimeoutMs);
    QVERIFY2(gatewayPort > 0, m_serve.errors().constData());
    ModbusTcpClient client(gatewayPort);
    QVERIFY(client.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(client.readInputRegisters(1, 1, 0x0010, 2).words.size() == 2, startTimeoutMs);
    QVERIFY(m_prometheus.start(http, m_dir.path()));
}

void TestDashboard::cleanupTestCase()
{
    if (m_serve.state() == QProcess::Running)
        QVERIFY(m_serve.end(startTimeoutMs));
}

void TestDashboard::everyExpressionHasSeries_data()
{
    QTest::addColumn<QString>("expr");
    for (const auto &[title, expr] : expressions(m_dashboard))
        QTest::addRow("%s: %s", qPrintable(title), qPrintable(expr)) << expr;
}

// As Grafana runs it with the line chosen in the selector.
void TestDashboard::everyExpressionHasSeries()
{
    QFETCH(QString, expr);
    QVERIFY2(!expr.isEmpty(), "a panel target without an expression");
    const QString chosen = QString(expr).replace(QLatin1String("$name"), lineName);
    QTRY_VERIFY_WITH_TIMEOUT(!m_prometheus.query(chosen).isEmpty(), sampleTimeoutMs);
    for (const QJsonValue series : m_prometheus.query(chosen)) {
        const QJsonObject labels = series.toObject().value(QStringLiteral("metric")).toObject();
        QCOMPARE(labels.value(QStringLiteral("name")).toString(), lineName);
    }
    // Another line's name selects none of this one's.
    QVERIFY(m_prometheus.query(QString(expr).replace(QLatin1String("$name"), QStringLiteral("board B"))).isEmpty());
}

// The selector lists the lines by the names of the site file.
void TestDashboard::lineSelector()
{
    const QJsonArray variables = m_dashboard.value(QStringLiteral("templating")).toObject().value(QStringLiteral("list")).toArray();
    QJsonObject selector;
    for (const QJsonValue v : variables) {
        if (v.toObject().value(QStringLiteral("name")).toString() == QLatin1String("name"))
            selector = v.toObject();
    }
    const QString query = selector.value(QStringLiteral("definition")).toString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^label_values\\((\\w+), name\\)$")).match(query);
    QVERIFY2(m.hasMatch(), qPrintable(query));
    QTRY_VERIFY_WITH_TIMEOUT(!m_prometheus.query(m.captured(1)).isEmpty(), sampleTimeoutMs);
    const QJsonArray series = m_prometheus.query(m.captured(1));
    QCOMPARE(series.size(), 1);
    QCOMPARE(series.at(0).toObject().value(QStringLiteral("metric")).toObject().value(QStringLiteral("name")).toString(),
             lineName);
    QCOMPARE(selector.value(QStringLiteral("allValue")).toString(), QStringLiteral(".*"));
}

QTEST_GUILESS_MAIN(TestDashboard)
#include "tst_dashboard.moc"
