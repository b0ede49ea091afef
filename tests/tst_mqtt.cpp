// SPDX-License-Identifier: MIT
// vt480 serve --mqtt against Debian's mosquitto broker, started here on free loopback ports
// with a password file and a TLS listener whose certificate a CA made here issued. A
// subscriber reads what serve publishes: Home Assistant's discovery configs, checked against
// Home Assistant's own rules written out below; the states of two simulated meters; their
// availability; the bridge's last will; and what serve says when the broker is away, refuses
// it, or shows a certificate that does not verify.
#include "peers.h"
#include "childprocess.h"
#include "exporter.h"
#include "httpget.h"
#include "meter.h"
#include "mqttbroker.h"
#include "simmeter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int timeoutMs = 60000;

// The meters on the line: unit id and serial number.
const QVector<QPair<int, qint32>> meters{{1, 48000101}, {2, 48000202}};

// Home Assistant's sensor rules: the units each device class takes (an empty one: none), and
// the state classes it allows.
const QMap<QString, QStringList> unitsOfClass{
    {"voltage", {"V", "mV", "kV"}},
    {"current", {"A", "mA"}},
    {"frequency", {"Hz", "kHz", "MHz", "GHz"}},
    {"power_factor", {"", "%"}},
    {"power", {"W", "kW"}},
    {"reactive_power", {"var"}},
    {"apparent_power", {"VA"}},
    {"energy", {"Wh", "kWh", "MWh"}},
};
const QMap<QString, QStringList> stateClassesOfClass{
    {"voltage", {"measurement"}},
    {"current", {"measurement"}},
    {"frequency", {"measurement"}},
    {"power_factor", {"measurement"}},
    {"power", {"measurement"}},
    {"reactive_power", {"measurement"}},
    {"apparent_power", {"measurement"}},
    {"energy", {"total", "total_increasing"}},
};

QJsonObject json(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discovery_data();
    void discovery();
    void states();
    void silentMeter();
    void replacedMeter();
    void homeAssistantRestart();
    void connectionFaults_data();
    void connectionFaults();
    void lastWill();
    void brokerRestart();

private:
    // Starts vt480 serve with `args`, its stderr collected in m_errors; the /metrics address
    // when it serves HTTP.
    ServingAddress startServe(ChildProcess &serve, const QStringList &args, bool http = true);
    QStringList brokerArgs() const;
    QString topic(qint32 serial, const char *leaf) const
    {
        return QStringLiteral("vt480/%1/%2").arg(serial).arg(QLatin1String(leaf));
    }

    QTemporaryDir m_dir;
    MqttBroker m_broker;
    std::unique_ptr<SimMeter> m_sim;
    ChildProcess m_serve;
    ServingAddress m_http;
    std::unique_ptr<MqttSubscriber> m_sub;
    QHash<QProcess *, QByteArray> m_errors;
};

void TestMqtt::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    VT480_REQUIRE_PEERS(MqttBroker::missingProgram().toUtf8());
    QVERIFY(m_dir.isValid());
    QVERIFY(m_broker.prepare(m_dir.path()));
    QVERIFY(m_broker.start());
    m_sub = std::make_unique<MqttSubscriber>();
    QVERIFY(m_sub->start(m_broker.port()));

    m_sim = startMeter(quietMeter({meters[0].first, meters[1].first}));
    QVERIFY(m_sim);
    for (const auto &[id, serial] : meters)
        m_sim->setSerialNumber(serial, id);
    m_http = startServe(m_serve, QStringList{"--port", m_sim->devicePath(), "--id", "1,2",
                                             "--interval", "0.2"} + brokerArgs());
    QVERIFY(m_http.isValid());
}

QStringList TestMqtt::brokerArgs() const
{
    return {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port()), "--mqtt-user",
            MqttBroker::user, "--mqtt-password-file", m_broker.passwordFile()};
}

ServingAddress TestMqtt::startServe(ChildProcess &serve, const QStringList &args, bool http)
{
    QProcess *p = &serve;
    p->start(program, QStringList{"serve"} + (http ? QStringList{"--listen", "127.0.0.1:0"}
                                                   : QStringList{"--listen", "none"}) + args);
    if (!p->waitForStarted(timeoutMs))
        return {};
    QByteArray &err = m_errors[p];
    err.clear(); // of a process before it at the same address
    ServingAddress address;
    if (http) {
        address = waitForServing(*p, err, timeoutMs);
        if (!address.isValid())
            qWarning("vt480 serve did not start: %s", err.constData());
    }
    p->setReadChannel(QProcess::StandardError);
    // Read on as they come, so that the pipe never fills.
    connect(p, &QProcess::readyReadStandardError, this,
            [this, p] { m_errors[p] += p->readAllStandardError(); });
    return address;
}

void TestMqtt::discovery_data()
{
    QTest::addColumn<QString>("reading");
    QTest::addColumn<QString>("deviceClass");
    QTest::addColumn<QString>("unit"); // empty: none
    QTest::addColumn<QString>("stateClass");
    QTest::newRow("voltage") << "voltage_v" << "voltage" << "V" << "measurement";
    QTest::newRow("current") << "current_a" << "current" << "A" << "measurement";
    QTest::newRow("frequency") << "frequency_hz" << "frequency" << "Hz" << "measurement";
    QTest::newRow("power factor") << "power_factor" << "power_factor" << "" << "measurement";
    QTest::newRow("import") << "import_kwh" << "energy" << "kWh" << "total_increasing";
    QTest::newRow("export") << "export_kwh" << "energy" << "kWh" << "total_increasing";
    QTest::newRow("total") << "total_kwh" << "energy" << "kWh" << "total_increasing";
    QTest::newRow("active") << "active_w" << "power" << "W" << "measurement";
    QTest::newRow("reactive") << "reactive_var" << "reactive_power" << "var" << "measurement";
    QTest::newRow("apparent") << "apparent_va" << "apparent_power" << "VA" << "measurement";
}

void TestMqtt::discovery()
{
    QFETCH(QString, reading);
    QFETCH(QString, deviceClass);
    QFETCH(QString, unit);
    QFETCH(QString, stateClass);
    for (const auto &[id, serial] : meters) {
        const QString device = QStringLiteral("vt480_%1").arg(serial);
        const QString configTopic =
            QStringLiteral("homeassistant/sensor/%1/%2/config").arg(device, reading);
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(configTopic).isEmpty(), timeoutMs);
        const QJsonObject c = json(m_sub->last(configTopic));
        QCOMPARE(c.value("unique_id").toString(), device + '_' + reading);
        QVERIFY(!c.value("name").toString().isEmpty());
        QCOMPARE(c.value("state_topic").toString(), topic(serial, "state"));
        QCOMPARE(c.value("value_template").toString(), "{{ value_json." + reading + " }}");
        QCOMPARE(c.value("availability").toArray(),
                 (QJsonArray{QJsonObject{{"topic", topic(serial, "availability")}},
                             QJsonObject{{"topic", "vt480/bridge/availability"}}}));
        QCOMPARE(c.value("availability_mode").toString(), QStringLiteral("all"));

        QCOMPARE(c.value("device_class").toString(), deviceClass);
        QCOMPARE(c.value("unit_of_measurement").toString(), unit);
        QCOMPARE(c.contains("unit_of_measurement"), !unit.isEmpty());
        QCOMPARE(c.value("state_class").toString(), stateClass);
        QVERIFY2(unitsOfClass.value(deviceClass).contains(unit), "a unit Home Assistant takes");
        QVERIFY2(stateClassesOfClass.value(deviceClass).contains(stateClass),
                 "a state class Home Assistant allows");

        const QJsonObject d = c.value("device").toObject();
        QCOMPARE(d.value("identifiers").toArray(), QJsonArray{device});
        QCOMPARE(d.value("serial_number").toString(), QString::number(serial));
        QCOMPARE(d.value("model").toString(), QStringLiteral("VT480"));
        QVERIFY(!d.value("manufacturer").toString().isEmpty());
        const QString name = d.value("device").toString() + d.value("name").toString();
        QVERIFY2(name.contains(m_sim->devicePath()) && name.contains(QStringLiteral("id %1").arg(id)),
                 qPrintable(name));

        // The template's field is in the state.
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(topic(serial, "state")).isEmpty(), timeoutMs);
        QVERIFY(json(m_sub->last(topic(serial, "state"))).value(reading).isDouble());
    }
}

void TestMqtt::states()
{
    // Address and value of each reading, for meters 1 and 2.
    const QVector<std::tuple<const char *, quint16, float, float>> readings{
        {"voltage_v", 0x0010, 230.1f, 241.25f},   {"current_a", 0x0052, 5.5f, 0.0f},
        {"frequency_hz", 0x004E, 49.98f, 60.01f}, {"power_factor", 0x0152, 0.95f, -0.5f},
        {"import_kwh", 0x0800, 1234.5f, 0.1f},    {"export_kwh", 0x0900, 12.25f, 7.0f},
        {"total_kwh", 0x0700, 1246.75f, 7.1f},    {"active_w", 0x0092, 1200.0f, -350.5f},
        {"reactive_var", 0x0112, 370.0f, 0.5f},   {"apparent_va", 0x00D2, 1265.0f, 351.0f},
    };
    for (const auto &[key, address, one, two] : readings) {
        m_sim->setFloat(address, one, meters[0].first);
        m_sim->setFloat(address, two, meters[1].first);
    }
    for (int m = 0; m < meters.size(); ++m) {
        const auto [id, serial] = meters[m];
        const auto matches = [&, id = id, serial = serial] {
            const QJsonObject s = json(m_sub->last(topic(serial, "state")));
            if (s.value("id").toInt() != id || s.value("serial").toInt() != serial)
                return false;
            for (const auto &r : readings) {
                const float expected = m == 0 ? std::get<2>(r) : std::get<3>(r);
                if (float(s.value(QLatin1String(std::get<0>(r))).toDouble()) != expected)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(matches(), m_sub->last(topic(serial, "state")).constData(), timeoutMs);
        QCOMPARE(m_sub->last(topic(serial, "availability")), QByteArray("online"));
    }
    QCOMPARE(m_sub->last("vt480/bridge/availability"), QByteArray("online"));
}

void TestMqtt::silentMeter()
{
    const qint32 serial = meters[1].second;
    SimMeter::Faults silent;
    silent.silent = true;
    m_sim->setFaults(silent, meters[1].first);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("offline"), timeoutMs);
    QCOMPARE(m_sub->last(topic(meters[0].second, "availability")), QByteArray("online"));
    m_sim->setFaults({}, meters[1].first);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("online"), timeoutMs);
}

void TestMqtt::replacedMeter()
{
    const auto [id, serial] = meters[1];
    const qint32 replacement = 48000999;
    m_sim->setSerialNumber(replacement, id);
    const QString config =
        QStringLiteral("homeassistant/sensor/vt480_%1/voltage_v/config").arg(replacement);
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(config).isEmpty(), timeoutMs);
    QCOMPARE(json(m_sub->last(config)).value("device").toObject().value("identifiers").toArray(),
             QJsonArray{QStringLiteral("vt480_%1").arg(replacement)});
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(replacement, "availability")), QByteArray("online"), timeoutMs);
    QCOMPARE(m_sub->last(topic(serial, "availability")), QByteArray("offline"));

    // And back, for the cases that follow.
    m_sim->setSerialNumber(serial, id);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("online"), timeoutMs);
    QCOMPARE(m_sub->last(topic(replacement, "availability")), QByteArray("offline"));
}

void TestMqtt::homeAssistantRestart()
{
    const QString config =
        QStringLiteral("homeassistant/sensor/vt480_%1/total_kwh/config").arg(meters[0].second);
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(config) > 0, timeoutMs);
    const int before = m_sub->count(config);
    QVERIFY(m_sub->publish("homeassistant/status", "online"));
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(config) > before, timeoutMs);
}

void TestMqtt::connectionFaults_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("said");
    const QString plain = QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port());
    const QString tls = QStringLiteral("mqtts://localhost:%1").arg(m_broker.tlsPort());
    const QString user = QLatin1String(MqttBroker::user);
    const QString wrong = m_broker.passwordFile("not-the-password");
    const QString right = m_broker.passwordFile();
    const int nothing = freeTcpPort();

    QTest::newRow("broker down") << QStringLiteral("mqtt://127.0.0.1:%1").arg(nothing)
                                 << QStringList{}
                                 << QStringLiteral("MQTT: cannot connect to mqtt://127.0.0.1:%1: "
                                                   "Connection refused; trying again")
                                        .arg(nothing);
    QTest::newRow("wrong password")
        << plain << QStringList{"--mqtt-user", user, "--mqtt-password-file", wrong}
        << "MQTT: cannot connect to " + plain + ": the broker refused the connection: "
           "Connection Refused: not authorised. (check --mqtt-user and --mqtt-password-file)";
    QTest::newRow("certificate of another CA")
        << tls << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.otherCaFile()}
        << "MQTT: cannot connect to " + tls + ": TLS handshake failed: the broker's certificate "
           "does not verify against " + m_broker.otherCaFile() + ", or does not name localhost";
    const QString byAddress = QStringLiteral("mqtts://127.0.0.1:%1").arg(m_broker.tlsPort());
    QTest::newRow("certificate of another name")
        << byAddress << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.caFile()}
        << "MQTT: cannot connect to " + byAddress + ": TLS handshake failed: the broker's "
           "certificate does not verify against " + m_broker.caFile() + ", or does not name 127.0.0.1";
    QTest::newRow("TLS verified")
        << tls << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.caFile()}
        << "MQTT: connected to " + tls;
}

void TestMqtt::connectionFaults()
{
    QFETCH(QString, url);
    QFETCH(QStringList, extra);
    QFETCH(QString, said);
    // No meter: a port that is not there is waited for, and this is about the broker.
    ChildProcess serve;
    const ServingAddress http = startServe(
        serve, QStringList{"--port", m_dir.filePath("ttyNone"), "--mqtt", url, "--mqtt-topic", "faults"} + extra);
    QVERIFY(http.isValid());
    const QByteArray &err = m_errors[&serve];
    QTRY_VERIFY2_WITH_TIMEOUT(err.contains(said.toUtf8()), err.constData(), timeoutMs);
    // The HTTP side does not wait for the broker.
    QByteArray body;
    QTRY_VERIFY2_WITH_TIMEOUT((body = httpGet(http.metricsUrl())).contains("vt480_port_up{"),
                              body.constData(), timeoutMs);
    QCOMPARE(serve.state(), QProcess::Running);
    QVERIFY2(!err.contains("not-the-password") && !err.contains(MqttBroker::password),
             "no password in a message");
    QVERIFY(serve.end());
    QCOMPARE(err.count("MQTT: "), 1); // one line for the one state, however many attempts
}

void TestMqtt::lastWill()
{
    // A serve of its own, with no HTTP, on a meter of its own, killed outright.
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({5}));
    QVERIFY(sim);
    ChildProcess serve;
    startServe(serve, QStringList{"--port", sim->devicePath(), "--id", "5", "--mqtt-topic", "killed",
                                  "--mqtt-discovery", "none"} + brokerArgs(),
               false);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last("killed/bridge/availability"), QByteArray("online"), timeoutMs);
    serve.kill(); // SIGKILL to its PID
    QVERIFY(serve.waitForFinished(timeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last("killed/bridge/availability"), QByteArray("offline"), timeoutMs);
}

void TestMqtt::brokerRestart()
{
    const QByteArray &err = m_errors[&m_serve];
    const QString plain = QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port());
    const QString config =
        QStringLiteral("homeassistant/sensor/vt480_%1/voltage_v/config").arg(meters[0].second);
    m_broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("MQTT: lost " + plain.toUtf8()), timeoutMs);
    // Polling and /metrics go on without the broker.
    const QByteArray up = R"(vt480_up{id="1",port=")" + m_sim->devicePath().toUtf8() + "\"} 1\n";
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(m_http.metricsUrl()).contains(up), timeoutMs);

    // A broker with nothing retained: serve fills it again.
    m_sub->clear();
    QVERIFY(m_broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(config).isEmpty(), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last("vt480/bridge/availability"), QByteArray("online"), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(meters[1].second, "availability")), QByteArray("online"), timeoutMs);
    QCOMPARE(err.count("MQTT: connected to " + plain.toUtf8()), 2);
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
