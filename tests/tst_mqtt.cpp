// SPDX-License-Identifier: MIT
// vt480 serve --mqtt against Debian's mosquitto broker, started here on free loopback ports
// with a password file and a TLS listener whose certificate a CA made here issued. A
// subscriber reads what serve publishes: Home Assistant's device configs, checked against
// Home Assistant's own rules written out below; the migration from the configs per reading
// that earlier versions left; the states of two simulated meters, at most one per interval;
// their availability; what the broker keeps for a later subscriber; the bridge's offline, from
// the last will and from serve itself, one per instance; and what serve says when the broker is
// away, refuses it, or shows a certificate that does not verify.
#include "childprocess.h"
#include "exporter.h"
#include "exposition.h"
#include "hostilebroker.h"
#include "httpget.h"
#include "meter.h"
#include "mqtt.h"
#include "mqttbroker.h"
#include "mqttrelay.h"
#include "peers.h"
#include "procstats.h"
#include "serveprocess.h"
#include "simmeter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>

Q_DECLARE_METATYPE(HostileBroker::Attack)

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

// Home Assistant's device discovery: the keys a config must have, at its root, in its device,
// its origin and each component, and those it must not have.
const QStringList rootKeys{"dev", "o", "cmps", "state_topic", "availability", "availability_mode"};
const QStringList deviceKeys{"identifiers", "name", "model", "manufacturer", "serial_number"};
const QStringList originKeys{"name", "sw_version", "support_url"};
const QStringList componentKeys{"p", "unique_id", "default_entity_id", "name", "value_template"};
// object_id is gone from Home Assistant; device and origin belong to the root alone.
const QStringList notInComponents{"object_id", "device", "dev", "origin", "o"};
const QStringList notAtRoot{"object_id", "device", "origin", "components", "platform", "p"};

QStringList missing(const QJsonObject &o, const QStringList &keys)
{
    QStringList out;
    for (const QString &k : keys) {
        if (!o.contains(k))
            out << k;
    }
    return out;
}

QStringList present(const QJsonObject &o, const QStringList &keys)
{
    QStringList out;
    for (const QString &k : keys) {
        if (o.contains(k))
            out << k;
    }
    return out;
}

QJsonObject json(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// Between serve and the broker: passes every byte on, both ways, and keeps the MQTT 5 packets
// that serve sent, so that what serve said itself can be told from what the broker said for it
// (the last will, which a clean DISCONNECT cancels).
class MqttTap : public QObject
{
public:
    explicit MqttTap(int brokerPort) : m_brokerPort(brokerPort)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &MqttTap::take);
        m_server.listen(QHostAddress::LocalHost);
    }

    int port() const { return m_server.serverPort(); }
    // Whether serve's connection has ended.
    bool closed() const { return m_closed; }
    // The bytes the broker sent serve so far.
    qint64 received() const { return m_received; }
    // Serve's packets in order: "CONNECT", "PUBLISH topic payload" (" retained" after a
    // retained one), "DISCONNECT", or the packet type's number for the others.
    QStringList packets() const;

private:
    void take();

    QTcpServer m_server;
    const int m_brokerPort;
    QByteArray m_sent;
    qint64 m_received = 0;
    bool m_closed = false;
};

void MqttTap::take()
{
    QTcpSocket *serve = m_server.nextPendingConnection();
    auto *broker = new QTcpSocket(serve);
    broker->connectToHost(QHostAddress::LocalHost, quint16(m_brokerPort));
    if (!broker->waitForConnected(timeoutMs)) {
        serve->abort();
        return;
    }
    const auto pass = [this, serve, broker] {
        const QByteArray bytes = serve->readAll();
        m_sent += bytes;
        broker->write(bytes);
    };
    connect(serve, &QTcpSocket::readyRead, this, pass);
    connect(broker, &QTcpSocket::readyRead, serve, [this, serve, broker] {
        const QByteArray bytes = broker->readAll();
        m_received += bytes.size();
        serve->write(bytes);
    });
    connect(serve, &QTcpSocket::disconnected, this, [this, pass, broker] {
        pass();
        broker->disconnectFromHost();
        m_closed = true;
    });
    connect(broker, &QTcpSocket::disconnected, serve, &QTcpSocket::disconnectFromHost);
}

// A broker of MQTT 3.1.1 only, in front of the real one: a CONNECT of another protocol level
// is answered as 3.1.1 has it (CONNACK 0x01, an unacceptable protocol version) and closed; one
// of 3.1.1 (level 4) is passed on, with everything after it, both ways.
class OldBroker : public QObject
{
public:
    explicit OldBroker(int brokerPort) : m_brokerPort(brokerPort)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &OldBroker::take);
        m_server.listen(QHostAddress::LocalHost);
    }
    int port() const { return m_server.serverPort(); }
    // The protocol level of each CONNECT, in order.
    const QList<int> &levels() const { return m_levels; }

private:
    void take()
    {
        QTcpSocket *client = m_server.nextPendingConnection();
        auto head = std::make_shared<QByteArray>();
        auto decided = std::make_shared<bool>(false);
        connect(client, &QTcpSocket::readyRead, this, [this, client, head, decided] {
            if (*decided) // passed on by the broker's socket
                return;
            *head += client->readAll();
            // The fixed header's remaining length, then the protocol's name (2 + 4 bytes).
            int at = 1;
            while (at < head->size() && (head->at(at) & 0x80))
                ++at;
            at += 1 + 6;
            if (head->size() <= at)
                return;
            const int level = static_cast<unsigned char>(head->at(at));
            m_levels << level;
            *decided = true;
            if (level != 4) {
                client->write(QByteArray("\x20\x02\x00\x01", 4));
                client->disconnectFromHost();
                return;
            }
            auto *broker = new QTcpSocket(client);
            broker->connectToHost(QHostAddress::LocalHost, quint16(m_brokerPort));
            if (!broker->waitForConnected(timeoutMs)) {
                client->abort();
                return;
            }
            broker->write(*head);
            connect(client, &QTcpSocket::readyRead, broker,
                    [client, broker] { broker->write(client->readAll()); });
            connect(broker, &QTcpSocket::readyRead, client,
                    [client, broker] { client->write(broker->readAll()); });
            connect(client, &QTcpSocket::disconnected, broker, &QTcpSocket::disconnectFromHost);
            connect(broker, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        });
    }

    QTcpServer m_server;
    const int m_brokerPort;
    QList<int> m_levels;
};

QStringList MqttTap::packets() const
{
    QStringList out;
    int at = 0;
    while (at < m_sent.size()) {
        const int type = quint8(m_sent[at]) >> 4;
        const int flags = m_sent[at] & 0x0F;
        // The remaining length: seven bits a byte, low first, the top bit for "more".
        int length = 0;
        int i = at + 1;
        for (int shift = 0;; shift += 7, ++i) {
            if (i >= m_sent.size())
                return out;
            length |= (m_sent[i] & 0x7F) << shift;
            if ((quint8(m_sent[i]) & 0x80) == 0)
                break;
        }
        const QByteArray body = m_sent.mid(i + 1, length);
        if (body.size() < length)
            return out;
        at = i + 1 + length;
        if (type == 1) {
            out << QStringLiteral("CONNECT");
        } else if (type == 3) {
            const int topicLength = quint8(body[0]) << 8 | quint8(body[1]);
            const int packetId = (flags & 0x06) ? 2 : 0; // QoS 1 and 2 carry one
            // MQTT 5: the properties, their length first (serve sends none but may).
            int p = 2 + topicLength + packetId;
            int properties = 0;
            for (int shift = 0; p < body.size(); shift += 7) {
                const int b = quint8(body[p++]);
                properties |= (b & 0x7F) << shift;
                if ((b & 0x80) == 0)
                    break;
            }
            out << QStringLiteral("PUBLISH %1 %2%3")
                       .arg(QString::fromUtf8(body.mid(2, topicLength)),
                            QString::fromUtf8(body.mid(p + properties)),
                            (flags & 1) ? QStringLiteral(" retained") : QString());
        } else if (type == 14) {
            out << QStringLiteral("DISCONNECT");
        } else {
            out << QString::number(type);
        }
    }
    return out;
}

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discovery_data();
    void discovery();
    void diagnostics();
    void states();
    void stateInterval();
    void heldStateOnSilence();
    void retainedForLaterSubscribers();
    void silentMeter();
    void replacedMeter();
    void homeAssistantRestart();
    void announcementBringsStates();
    void migration();
    void forget();
    void twoInstances();
    void connectionFaults_data();
    void connectionFaults();
    void bridgeOffline_data();
    void bridgeOffline();
    void noDiscovery();
    void bigMessage();
    void brokerOf311();
    void headerCheck_data();
    void headerCheck();
    void hostileBroker_data();
    void hostileBroker();
    void hungServe();
    void brokerRestart();
    void retryAfterConnection_data();
    void retryAfterConnection();

private:
    // Starts vt480 serve with `args`; the /metrics address when it serves HTTP.
    static ServingAddress startServe(ServeProcess &serve, const QStringList &args,
                                     bool http = true);
    // --mqtt and its user and password, to the broker or to another port in front of it.
    QStringList brokerArgs(int port = 0) const;
    QString topic(qint32 serial, const char *leaf) const
    {
        return QStringLiteral("vt480/%1/%2").arg(serial).arg(QLatin1String(leaf));
    }
    static QString deviceConfig(qint32 serial)
    {
        return QStringLiteral("homeassistant/device/vt480_%1/config").arg(serial);
    }
    // What a version before the device configs left for a reading.
    static QString oldConfig(qint32 serial, const QString &reading)
    {
        return QStringLiteral("homeassistant/sensor/vt480_%1/%2/config").arg(serial).arg(reading);
    }
    const QString m_bridge = QStringLiteral("vt480/bridge/main/availability");

    QTemporaryDir m_dir;
    MqttBroker m_broker;
    ReservedPort m_nothing; // where no broker listens
    std::unique_ptr<SimMeter> m_sim;
    ServeProcess m_serve;
    ServingAddress m_http;
    std::unique_ptr<MqttSubscriber> m_sub;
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
    // Local time far from UTC, so that a time stamp in local time would show.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("IST-5:30"));
    m_serve.setProcessEnvironment(env);
    // Every reading each pass: the cases change the energies and swap a serial number between
    // two good passes, and wait for the states to show it; a silent meter tried each second,
    // so that one that answers again is seen at once.
    m_http = startServe(m_serve, QStringList{"--port", m_sim->devicePath(), "--id", "1,2",
                                             "--interval", "0.2", "--mqtt-interval", "1",
                                             "--mqtt-instance", "main", "--energy-interval", "0",
                                             "--serial-interval", "0", "--silent-retry", "1"} +
                                     brokerArgs());
    QVERIFY(m_http.isValid());
}

QStringList TestMqtt::brokerArgs(int port) const
{
    return {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(port ? port : m_broker.port()),
            "--mqtt-user", MqttBroker::user, "--mqtt-password-file", m_broker.passwordFile()};
}

ServingAddress TestMqtt::startServe(ServeProcess &serve, const QStringList &args, bool http)
{
    const QStringList listen = args.contains(QLatin1String("--listen")) ? QStringList()
                               : http ? QStringList{"--listen", "127.0.0.1:0"}
                                      : QStringList{"--listen", "none"};
    if (!serve.launch(program, QStringList{"serve"} + listen + args, timeoutMs) || !http)
        return {};
    ServingAddress address = serve.waitForServing(timeoutMs);
    if (!address.isValid())
        qWarning("vt480 serve did not start: %s", serve.errors().constData());
    return address;
}

void TestMqtt::discovery_data()
{
    QTest::addColumn<QString>("reading");
    QTest::addColumn<QString>("deviceClass");
    QTest::addColumn<QString>("unit"); // empty: none
    QTest::addColumn<QString>("stateClass");
    QTest::addColumn<int>("decimals");
    QTest::newRow("voltage") << "voltage_v" << "voltage" << "V" << "measurement" << 1;
    QTest::newRow("current") << "current_a" << "current" << "A" << "measurement" << 2;
    QTest::newRow("frequency") << "frequency_hz" << "frequency" << "Hz" << "measurement" << 2;
    QTest::newRow("power factor") << "power_factor" << "power_factor" << "" << "measurement" << 2;
    QTest::newRow("import") << "import_kwh" << "energy" << "kWh" << "total_increasing" << 2;
    QTest::newRow("export") << "export_kwh" << "energy" << "kWh" << "total_increasing" << 2;
    QTest::newRow("total") << "total_kwh" << "energy" << "kWh" << "total_increasing" << 2;
    QTest::newRow("active") << "active_w" << "power" << "W" << "measurement" << 0;
    QTest::newRow("reactive") << "reactive_var" << "reactive_power" << "var" << "measurement" << 0;
    QTest::newRow("apparent") << "apparent_va" << "apparent_power" << "VA" << "measurement" << 0;
}

void TestMqtt::discovery()
{
    QFETCH(QString, reading);
    QFETCH(QString, deviceClass);
    QFETCH(QString, unit);
    QFETCH(QString, stateClass);
    QFETCH(int, decimals);
    for (const auto &[id, serial] : meters) {
        const QString device = QStringLiteral("vt480_%1").arg(serial);
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(deviceConfig(serial)).isEmpty(), timeoutMs);
        const QJsonObject c = json(m_sub->last(deviceConfig(serial)));
        QCOMPARE(missing(c, rootKeys), QStringList());
        QCOMPARE(present(c, notAtRoot), QStringList());
        QCOMPARE(c.value("state_topic").toString(), topic(serial, "state"));
        QCOMPARE(c.value("availability").toArray(),
                 (QJsonArray{QJsonObject{{"topic", topic(serial, "availability")}},
                             QJsonObject{{"topic", m_bridge}}}));
        QCOMPARE(c.value("availability_mode").toString(), QStringLiteral("all"));

        const QJsonObject o = c.value("o").toObject();
        QCOMPARE(missing(o, originKeys), QStringList());
        QCOMPARE(o.value("name").toString(), QStringLiteral("vt480"));
        QCOMPARE(o.value("sw_version").toString(), QStringLiteral("1.0"));
        QCOMPARE(o.value("support_url").toString(), QStringLiteral("https://vantrel.example.com"));

        const QJsonObject d = c.value("dev").toObject();
        QCOMPARE(missing(d, deviceKeys), QStringList());
        QCOMPARE(d.value("identifiers").toArray(), QJsonArray{device});
        QCOMPARE(d.value("serial_number").toString(), QString::number(serial));
        QCOMPARE(d.value("model").toString(), QStringLiteral("VT480"));
        // Entity ids come from the device's name where no default_entity_id is taken: no port.
        QCOMPARE(d.value("name").toString(), QStringLiteral("VT480 %1").arg(serial));
        QVERIFY2(!d.contains("configuration_url"), "serve listens on loopback only");

        const QJsonObject cmps = c.value("cmps").toObject();
        QCOMPARE(cmps.size(), 10 + 5);
        for (const QString &key : cmps.keys()) {
            const QJsonObject cmp = cmps.value(key).toObject();
            QCOMPARE(missing(cmp, componentKeys), QStringList());
            QCOMPARE(present(cmp, notInComponents), QStringList());
            QCOMPARE(cmp.value("p").toString(), QStringLiteral("sensor"));
            QVERIFY(cmp.value("default_entity_id").toString().startsWith("sensor."));
            // The energy dashboard takes energy in Wh, kWh or MWh, total or total_increasing.
            if (cmp.value("device_class").toString() == QLatin1String("energy")) {
                QVERIFY2(unitsOfClass.value("energy").contains(cmp.value("unit_of_measurement").toString()),
                         qPrintable(key));
                QVERIFY2(stateClassesOfClass.value("energy").contains(cmp.value("state_class").toString()),
                         qPrintable(key));
            }
        }

        const QJsonObject r = cmps.value(reading).toObject();
        // The ids of the configs per reading, so that entities and history stay.
        QCOMPARE(r.value("unique_id").toString(), device + '_' + reading);
        QCOMPARE(r.value("default_entity_id").toString(), "sensor." + device + '_' + reading);
        QVERIFY(!r.value("name").toString().isEmpty());
        QCOMPARE(r.value("value_template").toString(), "{{ value_json." + reading + " }}");
        QCOMPARE(r.value("device_class").toString(), deviceClass);
        QCOMPARE(r.value("unit_of_measurement").toString(), unit);
        QCOMPARE(r.contains("unit_of_measurement"), !unit.isEmpty());
        QCOMPARE(r.value("state_class").toString(), stateClass);
        QCOMPARE(r.value("suggested_display_precision").toInt(-1), decimals);
        QVERIFY(!r.contains("entity_category"));
        QVERIFY2(unitsOfClass.value(deviceClass).contains(unit), "a unit Home Assistant takes");
        QVERIFY2(stateClassesOfClass.value(deviceClass).contains(stateClass),
                 "a state class Home Assistant allows");

        // The template's field is in the state.
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(topic(serial, "state")).isEmpty(), timeoutMs);
        QVERIFY(json(m_sub->last(topic(serial, "state"))).value(reading).isDouble());
    }
}

void TestMqtt::diagnostics()
{
    const auto [id, serial] = meters[0];
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(deviceConfig(serial)).isEmpty(), timeoutMs);
    const QJsonObject cmps = json(m_sub->last(deviceConfig(serial))).value("cmps").toObject();
    // Key, device class and state class (empty: none), and the state's field.
    const QVector<std::tuple<QString, QString, QString, QString>> expected{
        {"last_pass", "timestamp", "", "time"},
        {"failed_passes", "", "total_increasing", "failed_passes"},
        {"exchange_ms", "duration", "measurement", "exchange_ms"},
        {"port", "", "", "port"},
        {"problem", "", "", "problem"},
    };
    for (const auto &[key, deviceClass, stateClass, field] : expected) {
        const QJsonObject c = cmps.value(key).toObject();
        QCOMPARE(c.value("entity_category").toString(), QStringLiteral("diagnostic"));
        QCOMPARE(c.value("unique_id").toString(), QStringLiteral("vt480_%1_%2").arg(serial).arg(key));
        QCOMPARE(c.value("device_class").toString(), deviceClass);
        QCOMPARE(c.value("state_class").toString(), stateClass);
        QCOMPARE(c.value("value_template").toString(), "{{ value_json." + field + " }}");
    }
    QCOMPARE(cmps.value("exchange_ms").toObject().value("unit_of_measurement").toString(),
             QStringLiteral("ms"));
    QCOMPARE(cmps.value("port").toObject().value("json_attributes_topic").toString(),
             topic(serial, "state"));
    // The cause stays in view while the meter is offline: only serve's own availability.
    QCOMPARE(cmps.value("problem").toObject().value("availability").toArray(),
             (QJsonArray{QJsonObject{{"topic", m_bridge}}}));

    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(topic(serial, "state")).isEmpty(), timeoutMs);
    const QJsonObject state = json(m_sub->last(topic(serial, "state")));
    QCOMPARE(state.value("port").toString(), m_sim->devicePath());
    QCOMPARE(state.value("id").toInt(), id);
    QVERIFY(state.value("failed_passes").isDouble());
    QCOMPARE(state.value("problem").toString(), QStringLiteral("OK"));
    // A read at 9600 baud takes some ms, well under the time-out.
    const double ms = state.value("exchange_ms").toDouble();
    QVERIFY2(ms > 0 && ms < 200, qPrintable(QString::number(ms)));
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
        // When the pass began: ISO 8601 in UTC, with milliseconds.
        const QString time = json(m_sub->last(topic(serial, "state"))).value("time").toString();
        const QRegularExpression utcMs(
            QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
        QVERIFY2(utcMs.match(time).hasMatch(), qPrintable(time));
        const qint64 stamped = QDateTime::fromString(time, Qt::ISODateWithMs).toMSecsSinceEpoch();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QVERIFY2(stamped <= now && stamped > now - timeoutMs, qPrintable(time));
    }
    QCOMPARE(m_sub->last(m_bridge), QByteArray("online"));
}

void TestMqtt::stateInterval()
{
    // Passes every 0.2 s, --mqtt-interval 1: a state about once a second, not five.
    const QString state = topic(meters[0].second, "state");
    const int before = m_sub->count(state);
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(state) >= std::max(before + 4, 5), timeoutMs);
    QVector<qint64> times;
    for (const MqttSubscriber::Message &m : m_sub->messages()) {
        if (QString::fromStdString(m.topic) == state)
            times << m.receivedMs;
    }
    qint64 shortest = std::numeric_limits<qint64>::max();
    for (int i = times.size() - 4; i < times.size(); ++i)
        shortest = std::min(shortest, times[i] - times[i - 1]);
    // Below the interval only by the broker's and the subscriber's delays.
    QVERIFY2(shortest >= 600, qPrintable(QString::number(shortest)));
}

void TestMqtt::heldStateOnSilence()
{
    // A state an hour apart. A pass reads new values, and the meter then falls silent: those
    // values go out with its offline, not an hour later, nor never.
    const qint32 serial = 48000909;
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({9}));
    QVERIFY(sim);
    sim->setSerialNumber(serial, 9);
    sim->setFloat(0x0800, 100.0f, 9); // import_kwh
    ServeProcess serve;
    const ServingAddress http = startServe(
        serve, QStringList{"--port", sim->devicePath(), "--id", "9", "--interval", "0.2",
                           "--energy-interval", "0", "--mqtt-interval", "3600",
                           "--mqtt-instance", "held"} + brokerArgs());
    QVERIFY(http.isValid());
    const QString state = topic(serial, "state");
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->count(state), 1, timeoutMs);
    QCOMPARE(json(m_sub->last(state)).value("import_kwh").toDouble(), 100.0);

    sim->setFloat(0x0800, 101.5f, 9);
    const auto read = [&http] {
        const QJsonArray meters = QJsonDocument::fromJson(httpGet(http.url("/readings.json")))
                                      .object().value("lines").toArray().at(0).toObject()
                                      .value("meters").toArray();
        return meters.at(0).toObject().value("readings").toObject().value("import_kwh").toDouble();
    };
    QTRY_COMPARE_WITH_TIMEOUT(read(), 101.5, timeoutMs);
    QCOMPARE(m_sub->count(state), 1); // held for its interval
    SimMeter::Faults silent;
    silent.silent = true;
    sim->setFaults(silent, 9);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("offline"), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->count(state), 2, timeoutMs);
    QCOMPARE(json(m_sub->last(state)).value("import_kwh").toDouble(), 101.5);
    QVERIFY(serve.end());
}

void TestMqtt::retainedForLaterSubscribers()
{
    // What must come retained: the bridge's availability, and each meter's and its configs.
    QStringList kept{m_bridge};
    for (const auto &[id, serial] : meters) {
        kept << topic(serial, "availability") << deviceConfig(serial);
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(topic(serial, "state")).isEmpty(), timeoutMs);
    }

    // A subscriber that comes later gets those at once from the broker, marked retained; the
    // states only as they are published, never retained.
    MqttSubscriber later;
    QVERIFY(later.start(m_broker.port()));
    const auto retainedTopics = [&later] {
        QStringList topics;
        for (const MqttSubscriber::Message &m : later.messages()) {
            if (m.retained)
                topics << QString::fromStdString(m.topic);
        }
        return topics;
    };
    const auto hasAllKept = [&] {
        const QStringList got = retainedTopics();
        return std::all_of(kept.cbegin(), kept.cend(),
                           [&got](const QString &t) { return got.contains(t); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(hasAllKept(), qPrintable(retainedTopics().join(QLatin1Char(' '))),
                              timeoutMs);
    for (const auto &[id, serial] : meters)
        QTRY_VERIFY_WITH_TIMEOUT(later.count(topic(serial, "state")) > 0, timeoutMs);
    for (const QString &t : retainedTopics())
        QVERIFY2(!t.endsWith(QLatin1String("/state")), qPrintable(t));
}

void TestMqtt::silentMeter()
{
    const qint32 serial = meters[1].second;
    SimMeter::Faults silent;
    silent.silent = true;
    m_sim->setFaults(silent, meters[1].first);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("offline"), timeoutMs);
    QCOMPARE(m_sub->last(topic(meters[0].second, "availability")), QByteArray("online"));
    // Its state says why with the offline, for the Problem sensor, which stays available.
    const auto problem = [this, serial] {
        return json(m_sub->last(topic(serial, "state"))).value("problem").toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(problem(), QStringLiteral("silent"), timeoutMs);
    m_sim->setFaults({}, meters[1].first);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("online"), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(problem(), QStringLiteral("OK"), timeoutMs);
}

void TestMqtt::replacedMeter()
{
    const auto [id, serial] = meters[1];
    const qint32 replacement = 48000999;
    m_sim->setSerialNumber(replacement, id);
    const QString config = deviceConfig(replacement);
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(config).isEmpty(), timeoutMs);
    QCOMPARE(json(m_sub->last(config)).value("dev").toObject().value("identifiers").toArray(),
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
    const QString config = deviceConfig(meters[0].second);
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(config) > 0, timeoutMs);
    const int before = m_sub->count(config);
    QVERIFY(m_sub->publish("homeassistant/status", "online"));
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(config) > before, timeoutMs);

    // A flood of announcements, and messages that are not one, at once: everything is sent
    // again once more, when the first announcement's 5 s are up, not once for each.
    const int answered = m_sub->count(config);
    for (int i = 0; i < 100; ++i)
        QVERIFY(m_sub->publish("homeassistant/status", "online"));
    QVERIFY(m_sub->publish("homeassistant/status", "online "));
    QVERIFY(m_sub->publish("homeassistant/status", QByteArray(1024 * 1024, 'x')));
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(config) > answered, timeoutMs);
    QCOMPARE(m_sub->count(config), answered + 1);
}

void TestMqtt::announcementBringsStates()
{
    // A state an hour apart: after the first, only Home Assistant's announcement brings one,
    // with the config and the availability.
    const qint32 serial = 48000303;
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({3}));
    QVERIFY(sim);
    sim->setSerialNumber(serial, 3);
    ServeProcess serve;
    startServe(serve,
               QStringList{"--port", sim->devicePath(), "--id", "3", "--interval", "0.2",
                           "--mqtt-interval", "3600", "--mqtt-instance", "announced"} + brokerArgs(),
               false);
    const QString state = topic(serial, "state");
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->count(state), 1, timeoutMs);
    const int configs = m_sub->count(deviceConfig(serial));
    const int availability = m_sub->count(topic(serial, "availability"));
    // The flood test before may have left its 5 s running.
    QTRY_VERIFY_WITH_TIMEOUT((m_sub->publish("homeassistant/status", "online"),
                              m_sub->count(state) == 2),
                             timeoutMs);
    QVERIFY(m_sub->count(deviceConfig(serial)) > configs);
    QVERIFY(m_sub->count(topic(serial, "availability")) > availability);
    QCOMPARE(json(m_sub->last(state)).value("serial").toInt(), serial);
    QVERIFY(serve.end());
}

void TestMqtt::migration()
{
    // What an earlier version left retained for a meter: a config per reading.
    const qint32 serial = 48000404;
    const QStringList readings{"voltage_v",    "current_a",  "frequency_hz", "power_factor",
                               "import_kwh",   "export_kwh", "total_kwh",    "active_w",
                               "reactive_var", "apparent_va"};
    for (const QString &r : readings) {
        const QByteArray old = QStringLiteral(R"({"unique_id":"vt480_%1_%2","object_id":"vt480_%1_%2",)"
                                              R"("state_topic":"vt480/%1/state"})")
                                   .arg(serial).arg(r).toUtf8();
        QVERIFY(m_sub->publish(oldConfig(serial, r), old, true));
    }
    for (const QString &r : readings)
        QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(oldConfig(serial, r)).isEmpty(), timeoutMs);
    const int from = m_sub->messages().size();

    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({4}));
    QVERIFY(sim);
    sim->setSerialNumber(serial, 4);
    ServeProcess serve;
    startServe(serve, QStringList{"--port", sim->devicePath(), "--id", "4", "--mqtt-instance",
                                  "migrating"} + brokerArgs(),
               false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(deviceConfig(serial)).isEmpty(), timeoutMs);
    for (const QString &r : readings)
        QTRY_VERIFY_WITH_TIMEOUT(m_sub->last(oldConfig(serial, r)).isEmpty(), timeoutMs);

    // Home Assistant's order: every old topic told to migrate, then the device config, then
    // every old topic cleared; each once.
    QStringList sequence;
    const QVector<MqttSubscriber::Message> all = m_sub->messages();
    for (int i = from; i < all.size(); ++i) {
        const QString t = QString::fromStdString(all[i].topic);
        if (t == deviceConfig(serial))
            sequence << QStringLiteral("device");
        else if (t.startsWith(QStringLiteral("homeassistant/sensor/vt480_%1/").arg(serial)))
            sequence << (all[i].payload.isEmpty() ? QStringLiteral("clear ")
                         : all[i].payload == R"({"migrate_discovery":true})" ? QStringLiteral("migrate ")
                                                                             : QStringLiteral("other "))
                            + t.section('/', 3, 3);
    }
    QStringList expected;
    for (const QString &r : readings)
        expected << "migrate " + r;
    expected.sort();
    QStringList cleared;
    for (const QString &r : readings)
        cleared << "clear " + r;
    cleared.sort();
    QCOMPARE(sequence.size(), 21);
    QStringList firstTen = sequence.mid(0, 10);
    firstTen.sort();
    QStringList lastTen = sequence.mid(11, 10);
    lastTen.sort();
    QCOMPARE(firstTen, expected);
    QCOMPARE(sequence.at(10), QStringLiteral("device"));
    QCOMPARE(lastTen, cleared);
    // The unique ids are those of the old configs.
    const QJsonObject cmps = json(m_sub->last(deviceConfig(serial))).value("cmps").toObject();
    for (const QString &r : readings)
        QCOMPARE(cmps.value(r).toObject().value("unique_id").toString(),
                 QStringLiteral("vt480_%1_%2").arg(serial).arg(r));

    // Nothing left there for a later subscriber.
    MqttSubscriber later;
    QVERIFY(later.start(m_broker.port(), QStringLiteral("homeassistant/#")));
    QTRY_VERIFY_WITH_TIMEOUT(!later.last(deviceConfig(serial)).isEmpty(), timeoutMs);
    for (const QString &r : readings)
        QCOMPARE(later.count(oldConfig(serial, r)), 0);
    QVERIFY(serve.end());
}

void TestMqtt::forget()
{
    // A replaced meter's device that stays on the broker, and serve told to forget it.
    const qint32 gone = 48000505;
    QVERIFY(m_sub->publish(deviceConfig(gone), R"({"dev":{"identifiers":["vt480_48000505"]}})", true));
    QVERIFY(m_sub->publish(topic(gone, "availability"), "offline", true));
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(deviceConfig(gone)).isEmpty(), timeoutMs);
    ServeProcess serve;
    startServe(serve, QStringList{"--port", m_dir.filePath("ttyNone"), "--mqtt-forget",
                                  QString::number(gone), "--mqtt-instance", "forgetting"} +
                          brokerArgs(),
               false);
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->last(deviceConfig(gone)).isEmpty(), timeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->last(topic(gone, "availability")).isEmpty(), timeoutMs);
    MqttSubscriber later;
    QVERIFY(later.start(m_broker.port()));
    QTRY_VERIFY_WITH_TIMEOUT(!later.last(m_bridge).isEmpty(), timeoutMs);
    QCOMPARE(later.count(deviceConfig(gone)), 0);
    QCOMPARE(later.count(topic(gone, "availability")), 0);
    QVERIFY(serve.end());
}

void TestMqtt::twoInstances()
{
    // Two serves on one broker, each with its own line and the default instance name; one
    // listens on every interface, so that its devices name the status page.
    const QVector<QPair<int, qint32>> own{{7, 48000707}, {8, 48000808}};
    std::unique_ptr<SimMeter> sims[2];
    ServeProcess serves[2];
    ServingAddress http[2];
    for (int i = 0; i < 2; ++i) {
        sims[i] = startMeter(quietMeter({own[i].first}));
        QVERIFY(sims[i]);
        sims[i]->setSerialNumber(own[i].second, own[i].first);
        QStringList args{"--port", sims[i]->devicePath(), "--id", QString::number(own[i].first)};
        if (i == 1)
            args << "--listen" << "0.0.0.0:0";
        http[i] = startServe(serves[i], args + brokerArgs(), i == 0);
    }
    QString bridges[2];
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY2_WITH_TIMEOUT(!m_sub->last(deviceConfig(own[i].second)).isEmpty(),
                                  serves[i].errors().constData(), timeoutMs);
        const QJsonObject c = json(m_sub->last(deviceConfig(own[i].second)));
        bridges[i] = c.value("availability").toArray().at(1).toObject().value("topic").toString();
        // vt480/bridge/<host>-<port>/availability, the port's name without /dev/.
        const QString name = bridges[i].section('/', 2, 2);
        QVERIFY2(bridges[i] == "vt480/bridge/" + name + "/availability" && !name.isEmpty(),
                 qPrintable(bridges[i]));
        QVERIFY2(name.endsWith(QFileInfo(sims[i]->devicePath()).fileName().replace('.', '_')),
                 qPrintable(name));
        QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridges[i]), QByteArray("online"), timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(own[i].second, "availability")),
                                  QByteArray("online"), timeoutMs);
    }
    QVERIFY(bridges[0] != bridges[1]);
    QVERIFY(!json(m_sub->last(deviceConfig(own[0].second))).value("dev").toObject().contains("configuration_url"));

    // The one on every interface: through the host's name.
    const QByteArray &err = serves[1].errors();
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("serving http://0.0.0.0:"), timeoutMs);
    const int port = QRegularExpression(QStringLiteral("serving http://0\\.0\\.0\\.0:(\\d+)/"))
                         .match(QString::fromUtf8(err)).captured(1).toInt();
    QCOMPARE(json(m_sub->last(deviceConfig(own[1].second))).value("dev").toObject()
                 .value("configuration_url").toString(),
             QStringLiteral("http://%1:%2/").arg(QSysInfo::machineHostName()).arg(port));

    // One killed: its bridge goes offline by its last will, the other's stays online.
    serves[0].kill();
    QVERIFY(serves[0].waitForFinished(timeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridges[0]), QByteArray("offline"), timeoutMs);
    QCOMPARE(m_sub->last(bridges[1]), QByteArray("online"));
    QCOMPARE(m_sub->last(topic(own[1].second, "availability")), QByteArray("online"));
    QVERIFY(serves[1].end());
}

void TestMqtt::connectionFaults_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("connects");
    const QString plain = QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port());
    const QString tls = QStringLiteral("mqtts://localhost:%1").arg(m_broker.tlsPort());
    const QString user = QLatin1String(MqttBroker::user);
    const QString wrong = m_broker.passwordFile("not-the-password");
    const QString right = m_broker.passwordFile();
    const int nothing = m_nothing.port();

    QTest::newRow("broker down") << QStringLiteral("mqtt://127.0.0.1:%1").arg(nothing)
                                 << QStringList{}
                                 << QStringLiteral("MQTT: cannot connect to mqtt://127.0.0.1:%1: "
                                                   "Connection refused; trying again")
                                        .arg(nothing)
        << false;
    QTest::newRow("wrong password")
        << plain << QStringList{"--mqtt-user", user, "--mqtt-password-file", wrong}
        << "MQTT: cannot connect to " + plain + ": the broker refused the connection: "
           "Not authorized (check --mqtt-user and --mqtt-password-file)"
        << false;
    QTest::newRow("certificate of another CA")
        << tls << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.otherCaFile()}
        << "MQTT: cannot connect to " + tls + ": TLS handshake failed: the broker's certificate "
           "does not verify against " + m_broker.otherCaFile() + ", or does not name localhost"
        << false;
    const QString byAddress = QStringLiteral("mqtts://127.0.0.1:%1").arg(m_broker.tlsPort());
    QTest::newRow("certificate of another name")
        << byAddress << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.caFile()}
        << "MQTT: cannot connect to " + byAddress + ": TLS handshake failed: the broker's "
           "certificate does not verify against " + m_broker.caFile() + ", or does not name 127.0.0.1"
        << false;
    const QString tlsToPlain = QStringLiteral("mqtts://localhost:%1").arg(m_broker.port());
    QTest::newRow("mqtts to a plain listener")
        << tlsToPlain << QStringList{"--mqtt-ca", m_broker.caFile()}
        << "MQTT: cannot connect to " + tlsToPlain + ": the broker did not answer TLS (is it a "
           "plain listener? use mqtt://)"
        << false;
    const QString plainToTls = QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.tlsPort());
    QTest::newRow("mqtt to a TLS listener")
        << plainToTls << QStringList{}
        << "MQTT: cannot connect to " + plainToTls + ": the broker closed the connection at once "
           "(is it a TLS listener? use mqtts://)"
        << false;
    QTest::newRow("TLS verified")
        << tls << QStringList{"--mqtt-user", user, "--mqtt-password-file", right, "--mqtt-ca", m_broker.caFile()}
        << "MQTT: connected to " + tls
        << true;
    const QString open = right + QStringLiteral("-open");
    QFile::copy(right, open);
    QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadOther);
    QTest::newRow("password others can read")
        << plain << QStringList{"--mqtt-user", user, "--mqtt-password-file", open}
        << "vt480 serve: warning: --mqtt-password-file " + open + " (mode 0604) can be read by "
           "every user of this computer; chmod o-r " + open + "\n"
        << true;
    // As the service hands the password over: a name in the credentials' folder.
    QTest::newRow("password as a credential")
        << plain << QStringList{"--mqtt-user", user, "--mqtt-password-file", QFileInfo(right).fileName()}
        << "MQTT: connected to " + plain
        << true;
}

void TestMqtt::connectionFaults()
{
    QFETCH(QString, url);
    QFETCH(QStringList, extra);
    QFETCH(QString, said);
    QFETCH(bool, connects);
    // No meter: a port that is not there is waited for, and this is about the broker.
    ServeProcess serve;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), m_broker.dir()); // the password files'
    serve.setProcessEnvironment(env);
    const ServingAddress http = startServe(
        serve, QStringList{"--port", m_dir.filePath("ttyNone"), "--mqtt", url, "--mqtt-topic", "faults"} + extra);
    QVERIFY(http.isValid());
    const QByteArray &err = serve.errors();
    QTRY_VERIFY2_WITH_TIMEOUT(err.contains(said.toUtf8()), err.constData(), timeoutMs);
    // The HTTP side does not wait for the broker.
    QByteArray body;
    QTRY_VERIFY2_WITH_TIMEOUT((body = httpGet(http.metricsUrl())).contains("vt480_port_up{"),
                              body.constData(), timeoutMs);
    QCOMPARE(serve.state(), QProcess::Running);
    // The status page's data says the same of the connection.
    const auto mqtt = [&] {
        return QJsonDocument::fromJson(httpGet(http.url(QStringLiteral("/readings.json"))))
            .object()
            .value(QStringLiteral("mqtt"))
            .toObject();
    };
    QCOMPARE(mqtt().value(QStringLiteral("broker")).toString(), url);
    QTRY_COMPARE_WITH_TIMEOUT(mqtt().value(QStringLiteral("connected")).toBool(), connects, timeoutMs);
    QVERIFY2(!err.contains("not-the-password") && !err.contains(MqttBroker::password),
             "no password in a message");
    QVERIFY(serve.end());
    QCOMPARE(err.count("MQTT: "), 1); // one line for the one state, however many attempts
}

void TestMqtt::bridgeOffline_data()
{
    QTest::addColumn<bool>("killed"); // SIGKILL; otherwise SIGTERM
    QTest::newRow("killed: the broker's last will") << true;
    QTest::newRow("SIGTERM: serve's own message") << false;
}

void TestMqtt::bridgeOffline()
{
    QFETCH(bool, killed);
    // A serve of its own, with no HTTP, on a meter of its own, through a tap.
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({5}));
    QVERIFY(sim);
    MqttTap tap(m_broker.port());
    QVERIFY(tap.port() > 0);
    const QString prefix = killed ? QStringLiteral("killed") : QStringLiteral("stopped");
    const QString bridge = prefix + QStringLiteral("/bridge/tapped/availability");
    ServeProcess serve;
    startServe(serve, QStringList{"--port", sim->devicePath(), "--id", "5", "--mqtt-topic", prefix,
                                  "--mqtt-discovery", "none", "--mqtt-instance", "tapped"} +
                          brokerArgs(tap.port()),
               false);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("online"), timeoutMs);
    if (killed) {
        serve.kill(); // SIGKILL to its PID
        QVERIFY(serve.waitForFinished(timeoutMs));
    } else {
        QVERIFY(serve.end()); // SIGTERM to its PID, and it ends on it
    }
    QTRY_VERIFY_WITH_TIMEOUT(tap.closed(), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("offline"), timeoutMs);

    // A clean stop publishes offline itself and then disconnects, which cancels the last will;
    // a killed serve sends neither, and the offline is the broker's.
    const QStringList packets = tap.packets();
    const QStringList cleanEnd{"PUBLISH " + bridge + " offline retained", "DISCONNECT"};
    if (killed) {
        QVERIFY2(!packets.contains(cleanEnd[0]) && !packets.contains(cleanEnd[1]),
                 qPrintable(packets.join(QStringLiteral(", "))));
    } else {
        QCOMPARE(packets.mid(packets.size() - 2), cleanEnd);
    }
}

void TestMqtt::noDiscovery()
{
    // With --mqtt-discovery none, the meter's states and availability go out, and no config
    // anywhere.
    const qint32 serial = 48000606;
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({6}));
    QVERIFY(sim);
    sim->setSerialNumber(serial, 6);
    ServeProcess serve;
    startServe(serve,
               QStringList{"--port", sim->devicePath(), "--id", "6", "--interval", "0.2",
                           "--mqtt-interval", "0", "--mqtt-topic", "plain", "--mqtt-discovery",
                           "none"} + brokerArgs(),
               false);
    const QString state = QStringLiteral("plain/%1/state").arg(serial);
    // Configs would go out before the first state: after two states, every one would be here.
    QTRY_VERIFY_WITH_TIMEOUT(m_sub->count(state) >= 2, timeoutMs);
    QStringList topics; // of every message that names the meter, in its topic or its payload
    for (const MqttSubscriber::Message &m : m_sub->messages()) {
        if (QString::fromStdString(m.topic).contains(QString::number(serial)) ||
            m.payload.contains(QByteArray::number(serial)))
            topics << QString::fromStdString(m.topic);
    }
    topics.removeDuplicates();
    topics.sort();
    QCOMPARE(topics, (QStringList{QStringLiteral("plain/%1/availability").arg(serial), state}));
}

void TestMqtt::bigMessage()
{
    // Serve tells the broker the largest packet it takes: one of 8 MB on the topic it listens
    // to is dropped by the broker, not sent to it.
    MqttTap tap(m_broker.port());
    QVERIFY(tap.port() > 0);
    ServeProcess serve;
    startServe(serve, QStringList{"--port", m_dir.filePath("ttyNone"), "--mqtt-instance", "big"} +
                          brokerArgs(tap.port()),
               false);
    const QString bridge = QStringLiteral("vt480/bridge/big/availability");
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("online"), timeoutMs);
    const int before = m_sub->count(bridge);
    const qint64 received = tap.received();
    QVERIFY(m_sub->publish("homeassistant/status", QByteArray(8 * 1024 * 1024, 'x')));
    // An announcement after it: when serve answers it, the broker has dealt with both.
    QTRY_VERIFY_WITH_TIMEOUT((m_sub->publish("homeassistant/status", "online"),
                              m_sub->count(bridge) > before),
                             timeoutMs);
    QVERIFY2(tap.received() - received < qint64(64) * 1024, qPrintable(QString::number(tap.received() - received)));
    QVERIFY(serve.end());
}

void TestMqtt::brokerOf311()
{
    // A broker that takes MQTT 3.1.1 only refuses serve's 5 once; serve says why, speaks 3.1.1
    // from then on, and publishes.
    OldBroker old(m_broker.port());
    QVERIFY(old.port() > 0);
    ServeProcess serve;
    startServe(serve, QStringList{"--port", m_dir.filePath("ttyNone"), "--mqtt-instance", "old"} +
                          brokerArgs(old.port()),
               false);
    const QByteArray &err = serve.errors();
    QTRY_VERIFY2_WITH_TIMEOUT(m_sub->last(QStringLiteral("vt480/bridge/old/availability")) == "online",
                              err.constData(), timeoutMs);
    QCOMPARE(old.levels(), (QList<int>{5, 4}));
    const QByteArray url = QStringLiteral("mqtt://127.0.0.1:%1").arg(old.port()).toUtf8();
    QVERIFY2(err.contains("MQTT: cannot connect to " + url + ": the broker refused the "
                          "connection: Unsupported Protocol Version (it takes MQTT 3.1.1 only: "
                          "serve speaks that from now on)"),
             err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("MQTT: connected to " + url), timeoutMs);
    QVERIFY(serve.end());
}

// The bound that README and the units give serve's memory, whatever a broker sends.
constexpr long memoryBoundKb = 32L * 1024;

// The value of `series` (name and labels as written) on /metrics; -1 when it is not there.
double metricValue(const QByteArray &metrics, const QByteArray &series)
{
    return exposition::valueOf(exposition::parse(metrics), series).value_or(-1);
}

void TestMqtt::headerCheck_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("refusal"); // empty: taken
    // Packets of 16,384 bytes in all (1 + 2 length bytes + 16,381) and one more.
    const QByteArray largest = QByteArray("\x30\xfd\x7f", 3) + QByteArray(16381, 'x');
    QTest::newRow("the largest packet taken") << largest << "";
    QTest::newRow("one byte more") << QByteArray("\x30\xfe\x7f", 3)
                                   << "the broker sent a packet of 16385 bytes, over the 16384 that serve takes";
    QTest::newRow("200 MB announced, nothing of it sent") << QByteArray("\x30\x97\x80\x80\x64", 5)
        << "the broker sent a packet of 209715228 bytes, over the 16384 that serve takes";
    QTest::newRow("QoS 0, retained") << QByteArray("\x31\x03\x00\x01t", 5) << "";
    QTest::newRow("QoS 1") << QByteArray(1, char(0x32))
                           << "the broker sent a message at QoS 1 to a subscription of QoS 0 (a protocol violation)";
    QTest::newRow("QoS 2 after a SUBACK") << QByteArray("\x90\x03\x00\x01\x00\x34", 6)
                           << "the broker sent a message at QoS 2 to a subscription of QoS 0 (a protocol violation)";
    // Not PUBLISHes: their flags are theirs.
    QTest::newRow("PUBREL, PINGRESP") << QByteArray("\x62\x02\x00\x01\xd0\x00", 6) << "";
    QTest::newRow("a length of five bytes") << QByteArray("\x30\x80\x80\x80\x80\x01", 6)
                                            << "the broker sent a malformed packet length";
    // A body that looks like a QoS 2 header is a body.
    QTest::newRow("header bytes inside a body") << QByteArray("\x30\x04\x00\x01\x34\x34", 6) << "";
}

void TestMqtt::headerCheck()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, refusal);
    vt480::mqtt::HeaderCheck whole(16 * 1024);
    QCOMPARE(whole.feed(stream.constData(), size_t(stream.size())), refusal);
    // A byte at a time, as a slow broker's stream comes: the same.
    vt480::mqtt::HeaderCheck bytewise(16 * 1024);
    QString said;
    for (int i = 0; i < stream.size() && said.isEmpty(); ++i)
        said = bytewise.feed(stream.constData() + i, 1);
    QCOMPARE(said, refusal);
}

void TestMqtt::hostileBroker_data()
{
    QTest::addColumn<HostileBroker::Attack>("attack");
    QTest::addColumn<QString>("said"); // empty: serve stays connected
    QTest::addColumn<QList<int>>("levels"); // of serve's first two CONNECTs
    using A = HostileBroker::Attack;
    QTest::newRow("200 MB PUBLISH over the announced 16 kB")
        << A::OversizePublish << "the broker sent a packet of 209715228 bytes, over the 16384 that serve takes"
        << QList<int>{5, 5};
    QTest::newRow("QoS 1 to a QoS 0 subscription")
        << A::Qos1Publish << "the broker sent a message at QoS 1 to a subscription of QoS 0 (a protocol violation)"
        << QList<int>{5, 5};
    QTest::newRow("MQTT 5 refused, then QoS 2 without PUBREL")
        << A::Qos2Flood << "the broker sent a message at QoS 2 to a subscription of QoS 0 (a protocol violation)"
        << QList<int>{5, 4};
    QTest::newRow("CONNECT never answered")
        << A::SilentOnConnect << "no answer within 5 s (no CONNACK to serve's CONNECT)" << QList<int>{5, 5};
    QTest::newRow("QoS 0 flood") << A::Qos0Flood << "" << QList<int>{5};
}

void TestMqtt::hostileBroker()
{
    QFETCH(HostileBroker::Attack, attack);
    QFETCH(QString, said);
    QFETCH(QList<int>, levels);
    HostileBroker broker(attack);
    QVERIFY(broker.port() > 0);
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({9}));
    QVERIFY(sim);
    ServeProcess serve;
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port());
    const ServingAddress http = startServe(
        serve, {"--port", sim->devicePath(), "--id", "9", "--interval", "0.1", "--mqtt", url,
                "--mqtt-instance", "hostile"});
    QVERIFY(http.isValid());
    const QByteArray &err = serve.errors();
    if (said.isEmpty()) {
        // 64 MB of messages, read and dropped one by one, on one connection.
        QTRY_VERIFY_WITH_TIMEOUT(broker.attackBytes() > 64LL * 1024 * 1024, timeoutMs);
        QVERIFY2(!err.contains("MQTT: lost"), err.constData());
    } else {
        // "cannot connect to URL: ..." or, when the broker's CONNACK went through before the
        // attack, "lost URL: ...".
        QTRY_VERIFY2_WITH_TIMEOUT(err.contains((url + ": " + said).toUtf8()), err.constData(), timeoutMs);
        // Tried again, with the back-off, and cut off again.
        QTRY_VERIFY_WITH_TIMEOUT(broker.levels().size() >= levels.size(), timeoutMs);
    }
    QCOMPARE(broker.levels().mid(0, levels.size()), levels);
    // The polling went on: passes counted since, and the meter up.
    const QByteArray series = R"(vt480_passes_total{id="9",port=")" + sim->devicePath().toUtf8() + "\"}";
    const double passes = metricValue(httpGet(http.metricsUrl()), series);
    QTRY_VERIFY_WITH_TIMEOUT(metricValue(httpGet(http.metricsUrl()), series) > passes + 2, timeoutMs);
    QVERIFY(httpGet(http.metricsUrl()).contains(R"(vt480_up{id="9",port=")" + sim->devicePath().toUtf8() + "\"} 1\n"));
    const long peakKb = procstats::statusField("VmHWM", serve.processId());
    qInfo("serve's peak memory: %ld kB (bound %ld kB)", peakKb, memoryBoundKb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under AddressSanitizer freed memory is held back, and a sanitizer's shadow memory counts
    // too; bench_mqtt hostile measures the bound on the release build.)
    QVERIFY2(peakKb > 0 && peakKb < memoryBoundKb, qPrintable(QString::number(peakKb)));
#endif
    QVERIFY(serve.end());
}

void TestMqtt::hungServe()
{
    // A serve that hangs (SIGSTOP stands in for a hang or a cut cable) with a keep-alive of
    // 5 s: the broker gives it up and sends its last will, which makes its meters unavailable
    // (availability_mode all), with no word from serve. The readings expire on their own too.
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({8}));
    QVERIFY(sim);
    const qint32 serial = 48000818; // a device of its own: no config of another test retained
    sim->setSerialNumber(serial, 8);
    ServeProcess serve;
    startServe(serve,
               QStringList{"--port", sim->devicePath(), "--id", "8", "--interval", "0.2",
                           "--mqtt-interval", "1", "--mqtt-keepalive", "5", "--mqtt-instance",
                           "hung"} + brokerArgs(),
               false);
    const QString bridge = QStringLiteral("vt480/bridge/hung/availability");
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("online"), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(serial, "availability")), QByteArray("online"), timeoutMs);
    // Two intervals of 1 s (the longer of it and the line's 0.2 s) and 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(deviceConfig(serial)).isEmpty(), timeoutMs);
    const QJsonObject config = json(m_sub->last(deviceConfig(serial)));
    const QJsonObject components = config.value("cmps").toObject();
    for (const char *reading : {"voltage_v", "import_kwh", "active_w"})
        QCOMPARE(components.value(reading).toObject().value("expire_after").toInt(), 32);
    QVERIFY(!components.value("last_pass").toObject().contains("expire_after"));

    QElapsedTimer stopped;
    ::kill(pid_t(serve.processId()), SIGSTOP);
    stopped.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("offline"), timeoutMs);
    // The figure against its bound (1.5 times the keep-alive) is bench_mqtt's; here, only that
    // the broker said it while serve could say nothing.
    qInfo("the last will came %lld ms after SIGSTOP (keep-alive 5 s)", stopped.elapsed());
    ::kill(pid_t(serve.processId()), SIGCONT);
    // Awake again, it finds its connection gone and comes back online.
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(bridge), QByteArray("online"), timeoutMs);
    QVERIFY(serve.end());
}

void TestMqtt::brokerRestart()
{
    const QByteArray &err = m_serve.errors();
    const QString plain = QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port());
    const QString config = deviceConfig(meters[0].second);
    m_broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("MQTT: lost " + plain.toUtf8()), timeoutMs);
    // Polling and /metrics go on without the broker.
    const QByteArray up = R"(vt480_up{id="1",port=")" + m_sim->devicePath().toUtf8() + "\"} 1\n";
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(m_http.metricsUrl()).contains(up), timeoutMs);

    // A broker with nothing retained: serve fills it again.
    m_sub->clear();
    QVERIFY(m_broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(!m_sub->last(config).isEmpty(), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(m_bridge), QByteArray("online"), timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_sub->last(topic(meters[1].second, "availability")), QByteArray("online"), timeoutMs);
    QCOMPARE(err.count("MQTT: connected to " + plain.toUtf8()), 2);
}

void TestMqtt::retryAfterConnection_data()
{
    QTest::addColumn<int>("retryMs");
    QTest::addColumn<int>("uptimeMs");
    QTest::addColumn<int>("nextMs");
    // A broker that accepts and drops at once keeps the back-off where it was; the caller
    // doubles it for the failure.
    QTest::newRow("dropped at once") << 4000 << 0 << 4000;
    QTest::newRow("dropped within 5 s") << 30000 << 4999 << 30000;
    QTest::newRow("up 5 s") << 30000 << 5000 << 15000;
    QTest::newRow("up 12 s") << 16000 << 12000 << 4000;
    // A restart after a short quiet stretch that followed a long outage.
    QTest::newRow("up 28 s after the longest wait") << 30000 << 28000 << 1000;
    QTest::newRow("up 30 s") << 30000 << 30000 << 1000;
    QTest::newRow("up a day") << 30000 << 86400000 << 1000;
    QTest::newRow("never below the first wait") << 1000 << 0 << 1000;
}

void TestMqtt::retryAfterConnection()
{
    QFETCH(int, retryMs);
    QFETCH(int, uptimeMs);
    QFETCH(int, nextMs);
    QCOMPARE(vt480::mqtt::retryAfterConnection(retryMs, std::chrono::milliseconds(uptimeMs)), nextMs);
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
