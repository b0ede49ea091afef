// SPDX-License-Identifier: MIT
// The MQTT side without a broker: the outbox's timing (states at most one per interval, the
// newest held and never lost, sent at once when a meter goes offline, everything again for an
// announcement at most once per gap) played as scripts on a clock of the test's own; the
// migration's sequence; the topics and payloads, the Problem sensor among them. tst_mqtt shows
// the same against a real broker where only one can.
#include "mqttmigration.h"
#include "mqttoutbox.h"
#include "mqttpayloads.h"
#include "mqtttopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <chrono>
#include <optional>

using namespace vt480;
using namespace std::chrono;

namespace {

constexpr qint32 serial = 1001;
constexpr qint32 replacement = 2002;
const QString port = QStringLiteral("/dev/ttyUSB0");

MqttSettings settings(int intervalMs)
{
    MqttSettings s;
    s.host = QStringLiteral("broker");
    s.instance = QStringLiteral("main");
    s.intervalMs = intervalMs;
    return s;
}

// One meter on one line, driven through the outbox step by step, and what each step handed on.
class Script
{
public:
    explicit Script(int intervalMs) : m_settings(settings(intervalMs))
    {
        m_meter.unitId = 1;
        m_box.checked(serial); // the migration's own test covers the first sight
        m_box.checked(replacement);
    }

    // Each step "MS WHAT": up (a good pass, whose voltage is its number), fail (a failed pass
    // while the meter still counts as up), down (marked offline: silent), portdown, replace
    // (a good pass from another serial number), gone (the line is served no more), release
    // (the held states whose turn came, and the wait it gives), announce (Home Assistant's),
    // tick (the publisher's loop looking whether an announcement's turn has come).
    QStringList run(const QStringList &steps)
    {
        QStringList out;
        for (const QString &step : steps) {
            const QStringList parts = step.split(QLatin1Char(' '));
            const int ms = parts.at(0).toInt();
            m_now = steady_clock::time_point() + hours(1) + milliseconds(ms);
            const QString result = act(parts.at(1));
            if (!result.isEmpty())
                out << QStringLiteral("%1 %2").arg(ms).arg(result);
            while (const auto m = m_box.take())
                out << QStringLiteral("%1 %2").arg(ms).arg(described(m->first, m->second));
        }
        return out;
    }

private:
    QString act(const QString &what)
    {
        if (what == QLatin1String("up") || what == QLatin1String("replace"))
            pass(what == QLatin1String("up") ? serial : replacement);
        else if (what == QLatin1String("fail"))
            failed(true, QStringLiteral("no answer"));
        else if (what == QLatin1String("down"))
            failed(false, QStringLiteral("silent"));
        else if (what == QLatin1String("portdown"))
            failed(false, QStringLiteral("port down"));
        else if (what == QLatin1String("gone"))
            m_box.lineGone(port);
        else if (what == QLatin1String("release"))
            return QStringLiteral("next %1").arg(m_box.releaseHeld());
        else if (what == QLatin1String("announce") || what == QLatin1String("tick"))
            announce(what == QLatin1String("announce"));
        else
            qFatal("no such step: %s", qPrintable(what));
        return {};
    }

    void pass(qint32 number)
    {
        Record r;
        r.unitId = m_meter.unitId;
        r.serial = number;
        r.time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        r.values[0] = float(++m_passes);
        m_meter.newest = r;
        m_meter.up = true;
        m_meter.problem.clear();
        m_box.meterChanged(port, m_meter);
    }

    void failed(bool up, const QString &problem)
    {
        ++m_meter.failedPasses;
        m_meter.up = up;
        m_meter.problem = problem;
        m_box.meterChanged(port, m_meter);
    }

    void announce(bool came)
    {
        if (came)
            m_box.announced();
        if (m_box.announcementTurn()) {
            LineSnapshot line;
            line.meters.push_back(m_meter);
            m_box.queueAll({{port, line}});
        }
    }

    // TOPIC PAYLOAD, the topic without the state prefix; a device config as "device", a state
    // by its voltage, failed passes and problem.
    static QString described(const std::string &topic, const mqtt::Message &m)
    {
        QString t = QString::fromStdString(topic);
        if (t.startsWith(QLatin1String("vt480/")))
            t = t.mid(6);
        QString payload = QString::fromUtf8(m.payload);
        if (t.startsWith(QLatin1String("homeassistant/device/")))
            payload = QStringLiteral("device");
        if (t.endsWith(QLatin1String("/state"))) {
            const QJsonObject s = QJsonDocument::fromJson(m.payload).object();
            payload = QStringLiteral("v%1 failed %2 %3")
                          .arg(s.value(QLatin1String("voltage_v")).toDouble())
                          .arg(s.value(QLatin1String("failed_passes")).toInt())
                          .arg(s.value(QLatin1String("problem")).toString());
        }
        return t + QLatin1Char(' ') + payload +
               (m.retain ? QStringLiteral(" (retained)") : QString());
    }

    const MqttSettings m_settings;
    steady_clock::time_point m_now;
    mqtt::Outbox m_box{m_settings, [this] { return m_now; }};
    MeterState m_meter;
    int m_passes = 0;
};

// What a meter's first good pass hands on at `ms`: its device, its availability and its state.
QStringList firstPass(int ms, qint32 number = serial, int voltage = 1)
{
    return {QStringLiteral("%1 homeassistant/device/vt480_%2/config device (retained)")
                .arg(ms)
                .arg(number),
            QStringLiteral("%1 %2/availability online (retained)").arg(ms).arg(number),
            QStringLiteral("%1 %2/state v%3 failed 0 OK").arg(ms).arg(number).arg(voltage)};
}

} // namespace

class TestMqttUnits : public QObject
{
    Q_OBJECT

private slots:
    void outbox_data();
    void outbox();
    void announcements_data();
    void announcements();
    void discoveryAfterMigration();
    void forgotten();
    void migration();
    void syncSerial_data();
    void syncSerial();
    void topics();
    void instanceNames_data();
    void instanceNames();
    void problemSensor();
    void problemState_data();
    void problemState();
    void expireAfter_data();
    void expireAfter();
    void median_data();
    void median();
};

void TestMqttUnits::outbox_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("handed"); // "MS TOPIC PAYLOAD", in order

    QTest::newRow("the first state at once, the next at the interval's end")
        << 1000 << QStringList{"0 up", "300 up", "600 release", "1000 release"}
        << firstPass(0) +
               QStringList{"600 next 401", "1000 next 0", "1000 1001/state v2 failed 0 OK"};
    QTest::newRow("the newest replaces the one held")
        << 1000 << QStringList{"0 up", "200 up", "400 up", "999 release", "1000 release"}
        << firstPass(0) +
               QStringList{"999 next 2", "1000 next 0", "1000 1001/state v3 failed 0 OK"};
    QTest::newRow("nothing held: the wait is a second at most")
        << 1000 << QStringList{"0 up", "5000 release"}
        << firstPass(0) + QStringList{"5000 next 1000"};
    QTest::newRow("interval 0: every pass")
        << 0 << QStringList{"0 up", "10 up", "20 up"}
        << firstPass(0) +
               QStringList{"10 1001/state v2 failed 0 OK", "20 1001/state v3 failed 0 OK"};
    QTest::newRow("a failed pass while up: its cause, under the interval")
        << 1000 << QStringList{"0 up", "500 fail", "1000 release"}
        << firstPass(0) + QStringList{"1000 next 0", "1000 1001/state v1 failed 1 no answer"};
    QTest::newRow("offline: the held values go out at once, with why")
        << 1000 << QStringList{"0 up", "300 up", "500 down", "900 release"}
        << firstPass(0) + QStringList{"500 1001/availability offline (retained)",
                                      "500 1001/state v2 failed 1 silent", "900 next 1000"};
    QTest::newRow("offline with nothing held still says why")
        << 1000 << QStringList{"0 up", "2000 down"}
        << firstPass(0) + QStringList{"2000 1001/availability offline (retained)",
                                      "2000 1001/state v1 failed 1 silent"};
    QTest::newRow("a new cause while offline, once, under the interval")
        << 1000 << QStringList{"0 up",         "100 down",      "500 portdown",
                               "1100 release", "1200 portdown", "1300 down"}
        << firstPass(0) + QStringList{"100 1001/availability offline (retained)",
                                      "100 1001/state v1 failed 1 silent", "1100 next 0",
                                      "1100 1001/state v1 failed 2 port down"};
    QTest::newRow("offline once: later failed passes with the same cause say nothing")
        << 0 << QStringList{"0 up", "100 down", "200 down", "300 down"}
        << firstPass(0) + QStringList{"100 1001/availability offline (retained)",
                                      "100 1001/state v1 failed 1 silent"};
    QTest::newRow("back up: online, and the cause gone")
        << 1000 << QStringList{"0 up", "100 down", "1500 up"}
        << firstPass(0) + QStringList{"100 1001/availability offline (retained)",
                                      "100 1001/state v1 failed 1 silent",
                                      "1500 1001/availability online (retained)",
                                      "1500 1001/state v2 failed 1 OK"};
    QTest::newRow("another meter at the id: the old offline, the new announced")
        << 1000 << QStringList{"0 up", "300 replace"}
        << firstPass(0) +
               QStringList{"300 homeassistant/device/vt480_2002/config device (retained)",
                           "300 1001/availability offline (retained)",
                           "300 2002/availability online (retained)",
                           "300 2002/state v2 failed 0 OK"};
    QTest::newRow("the line gone: offline, and announced anew when it comes back")
        << 1000 << QStringList{"0 up", "100 gone", "200 up"}
        << firstPass(0) + QStringList{"100 1001/availability offline (retained)"} +
               firstPass(200, serial, 2);
}

void TestMqttUnits::outbox()
{
    QFETCH(int, intervalMs);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, handed);
    QCOMPARE(Script(intervalMs).run(steps), handed);
}

void TestMqttUnits::announcements_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("handed");

    // Everything an announcement brings: the bridge, the device, its availability, its state.
    const auto everything = [](int ms, int voltage) {
        return QStringList{
            QStringLiteral("%1 homeassistant/device/vt480_1001/config device (retained)").arg(ms),
            QStringLiteral("%1 1001/availability online (retained)").arg(ms),
            QStringLiteral("%1 1001/state v%2 failed 0 OK").arg(ms).arg(voltage),
            QStringLiteral("%1 bridge/main/availability online (retained)").arg(ms)};
    };
    QTest::newRow("one at once, the state whatever the interval, the held one with it")
        << QStringList{"0 up", "300 up", "400 announce", "1000 release"}
        << firstPass(0) + everything(400, 2) + QStringList{"1000 next 1000"};
    QTest::newRow("within the gap: once more at its end, not once for each")
        << QStringList{"0 up",      "1000 announce", "2000 announce", "3000 announce",
                       "5999 tick", "6000 tick",     "7000 tick"}
        << firstPass(0) + everything(1000, 1) + everything(6000, 1);
    QTest::newRow("after the gap: at once")
        << QStringList{"0 up", "1000 announce", "6000 announce"}
        << firstPass(0) + everything(1000, 1) + everything(6000, 1);
    QTest::newRow("no announcement: the loop's ticks bring nothing")
        << QStringList{"0 up", "6000 tick", "60000 tick"} << firstPass(0);
}

void TestMqttUnits::announcements()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, handed);
    QCOMPARE(Script(3600 * 1000).run(steps), handed);
}

void TestMqttUnits::discoveryAfterMigration()
{
    // A serial number first seen: its device config waits until its old configs were looked at.
    const MqttSettings s = settings(0);
    mqtt::Outbox box(s, [] { return steady_clock::time_point(); });
    MeterState meter;
    meter.unitId = 4;
    meter.up = true;
    meter.newest = Record{};
    meter.newest->serial = 4004;
    meter.newest->time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    box.meterChanged(port, meter);
    QCOMPARE(box.unchecked(), (std::set<qint32>{4004}));
    QStringList topics;
    while (const auto m = box.take())
        topics << QString::fromStdString(m->first);
    QCOMPARE(topics, (QStringList{"vt480/4004/availability", "vt480/4004/state"}));

    box.checked(4004);
    QVERIFY(box.unchecked().empty());
    LineSnapshot line;
    line.meters.push_back(meter);
    box.queueAll({{port, line}});
    topics.clear();
    while (const auto m = box.take())
        topics << QString::fromStdString(m->first);
    QCOMPARE(topics,
             (QStringList{"homeassistant/device/vt480_4004/config", "vt480/4004/availability",
                          "vt480/4004/state", "vt480/bridge/main/availability"}));
}

void TestMqttUnits::forgotten()
{
    MqttSettings s = settings(0);
    s.forget = {7};
    mqtt::Outbox box(s);
    box.queueForgotten();
    QStringList cleared;
    while (const auto m = box.take()) {
        QVERIFY(m->second.payload.isEmpty());
        QVERIFY(m->second.retain);
        cleared << QString::fromStdString(m->first);
    }
    QCOMPARE(cleared, (QStringList{
                          "homeassistant/device/vt480_7/config",
                          "homeassistant/sensor/vt480_7/active_w/config",
                          "homeassistant/sensor/vt480_7/apparent_va/config",
                          "homeassistant/sensor/vt480_7/current_a/config",
                          "homeassistant/sensor/vt480_7/export_kwh/config",
                          "homeassistant/sensor/vt480_7/frequency_hz/config",
                          "homeassistant/sensor/vt480_7/import_kwh/config",
                          "homeassistant/sensor/vt480_7/power_factor/config",
                          "homeassistant/sensor/vt480_7/reactive_var/config",
                          "homeassistant/sensor/vt480_7/total_kwh/config",
                          "homeassistant/sensor/vt480_7/voltage_v/config",
                          "vt480/7/availability",
                      }));

    // Without discovery there is nothing of Home Assistant's to remove.
    s.discovery.clear();
    mqtt::Outbox none(s);
    none.queueForgotten();
    QVERIFY(!none.take());
}

void TestMqttUnits::migration()
{
    const MqttSettings s = settings(0);
    mqtt::LegacyMigration m(s);
    QCOMPARE(m.toAsk({1001, 2002}), (std::vector<qint32>{1001, 2002}));
    QCOMPARE(m.toAsk({1001, 2002, 3003}), std::vector<qint32>{3003}); // each once a connection

    const QString old = QStringLiteral("homeassistant/sensor/vt480_1001/%1/config");
    m.oldConfig(old.arg("import_kwh").toStdString(), R"({"unique_id":"vt480_1001_import_kwh"})");
    m.oldConfig(old.arg("voltage_v").toStdString(), R"({"unique_id":"vt480_1001_voltage_v"})");
    // Not serve's old configs: cleared already, migrated already, no reading, another meter's.
    m.oldConfig(old.arg("current_a").toStdString(), "");
    m.oldConfig(old.arg("frequency_hz").toStdString(), R"({"migrate_discovery":true})");
    m.oldConfig(old.arg("humidity").toStdString(), "{}");
    m.oldConfig("homeassistant/sensor/vt480_9009/total_kwh/config", "{}");

    const auto sequence = m.finish(1001);
    QVERIFY(sequence);
    QStringList got;
    for (const auto &[topic, payload] : *sequence)
        got << topic + QLatin1Char(' ') +
                   (topic.contains(QLatin1String("/device/")) ? QStringLiteral("device")
                                                              : QString::fromUtf8(payload));
    QCOMPARE(got, (QStringList{
                      old.arg("voltage_v") + R"( {"migrate_discovery":true})",
                      old.arg("import_kwh") + R"( {"migrate_discovery":true})",
                      "homeassistant/device/vt480_1001/config device",
                      old.arg("voltage_v") + ' ',
                      old.arg("import_kwh") + ' ',
                  }));
    QCOMPARE(QJsonDocument::fromJson(sequence->at(2).second).object(), mqtt::deviceConfig(s, 1001));
    // A meter with none: its device config alone.
    QCOMPARE(m.finish(2002)->size(), size_t(1));
    // Not asked for on this connection: nothing.
    QVERIFY(!m.finish(4004));
    m.reset();
    QVERIFY(!m.finish(3003));
}

void TestMqttUnits::syncSerial_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("serial"); // -1: not ours
    QTest::newRow("a serial number") << QByteArray("48000101") << 48000101;
    QTest::newRow("the largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("not a number") << QByteArray("online") << -1;
    QTest::newRow("too long") << QByteArray("000000000001") << -1;
    QTest::newRow("over the range") << QByteArray("99999999999") << -1;
}

void TestMqttUnits::syncSerial()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, serial);
    const std::optional<qint32> got = mqtt::LegacyMigration::syncSerial(
        std::string_view(payload.constData(), size_t(payload.size())));
    QCOMPARE(got.value_or(-1), serial);
    if (got)
        QCOMPARE(mqtt::LegacyMigration::syncPayload(*got), payload);
}

void TestMqttUnits::topics()
{
    MqttSettings s = settings(0);
    s.topic = QStringLiteral("site/meters");
    s.discovery = QStringLiteral("ha");
    s.instance = QStringLiteral("barn");
    QCOMPARE(mqtt::stateTopic(s, 42), QStringLiteral("site/meters/42/state"));
    QCOMPARE(mqtt::availabilityTopic(s, 42), QStringLiteral("site/meters/42/availability"));
    QCOMPARE(mqtt::bridgeTopic(s), QStringLiteral("site/meters/bridge/barn/availability"));
    QCOMPARE(mqtt::syncTopic(s), QStringLiteral("site/meters/bridge/barn/sync"));
    QCOMPARE(mqtt::statusTopic(s), QStringLiteral("ha/status"));
    QCOMPARE(mqtt::deviceTopic(s, 42), QStringLiteral("ha/device/vt480_42/config"));
    QCOMPARE(mqtt::legacyTopic(s, 42, 0), QStringLiteral("ha/sensor/vt480_42/voltage_v/config"));
    QCOMPARE(mqtt::legacyTopic(s, 42, 9), QStringLiteral("ha/sensor/vt480_42/apparent_va/config"));
    QCOMPARE(mqtt::legacyFilter(s, 42), QStringLiteral("ha/sensor/vt480_42/+/config"));
}

void TestMqttUnits::instanceNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("instance");
    QTest::newRow("a device") << "pi"
                              << "/dev/ttyUSB0"
                              << "pi-ttyUSB0";
    QTest::newRow("by id") << "pi"
                           << "/dev/serial/by-id/usb-FTDI_A1-if00"
                           << "pi-serial_by-id_usb-FTDI_A1-if00";
    QTest::newRow("a network line") << "host.lan"
                                    << "tcp://10.0.0.5:502"
                                    << "host_lan-tcp___10_0_0_5_502";
    QTest::newRow("no host name") << ""
                                  << "/dev/ttyS0"
                                  << "localhost-ttyS0";
}

void TestMqttUnits::instanceNames()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, instance);
    QCOMPARE(mqtt::defaultInstance(host, port), instance);
    QVERIFY(mqtt::validInstance(instance));
    for (const QString &bad : {QString(), QStringLiteral("a/b"), QStringLiteral("a+"),
                               QStringLiteral("#"), QStringLiteral("a") + QChar(0)})
        QVERIFY2(!mqtt::validInstance(bad), qPrintable(bad));
}

void TestMqttUnits::problemSensor()
{
    const QJsonObject config = mqtt::deviceConfig(settings(0), serial);
    const QJsonObject problem = config.value("cmps").toObject().value("problem").toObject();
    QCOMPARE(problem, (QJsonObject{
                          {"p", "sensor"},
                          {"name", "Problem"},
                          {"unique_id", "vt480_1001_problem"},
                          {"default_entity_id", "sensor.vt480_1001_problem"},
                          {"value_template", "{{ value_json.problem }}"},
                          {"entity_category", "diagnostic"},
                          {"availability",
                           QJsonArray{QJsonObject{{"topic", "vt480/bridge/main/availability"}}}},
                      }));
    // The others keep the device's availability, the meter's and the bridge's.
    QVERIFY(!config.value("cmps").toObject().value("port").toObject().contains("availability"));
    QCOMPARE(config.value("availability").toArray().size(), 2);
}

void TestMqttUnits::problemState_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("state");
    QTest::newRow("none") << ""
                          << "OK";
    QTest::newRow("a failed pass") << "no answer"
                                   << "no answer";
    QTest::newRow("offline") << "silent"
                             << "silent";
    QTest::newRow("the port") << "port down"
                              << "port down";
}

void TestMqttUnits::problemState()
{
    QFETCH(QString, problem);
    QFETCH(QString, state);
    MeterState meter;
    meter.unitId = 3;
    meter.problem = problem;
    meter.newest = Record{};
    meter.newest->unitId = 3;
    meter.newest->serial = serial;
    meter.newest->time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const QJsonObject o = mqtt::stateJson(meter, port);
    QCOMPARE(o.value("problem").toString(), state);
    // The rest of the state beside it.
    QCOMPARE(o.value("port").toString(), port);
    QCOMPARE(o.value("serial").toInt(), serial);
    QCOMPARE(o.value("id").toInt(), 3);
}

void TestMqttUnits::expireAfter_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("slowestPassMs");
    QTest::addColumn<int>("expireS");
    QTest::newRow("the default interval") << 10000 << 0 << 50;
    QTest::newRow("after every pass, on a fast line") << 0 << 200 << 32;
    QTest::newRow("a slow line over the interval") << 10000 << 61000 << 152;
    QTest::newRow("parts of a second round up") << 1001 << 0 << 34;
    QTest::newRow("neither") << 0 << 0 << 30;
}

void TestMqttUnits::expireAfter()
{
    QFETCH(int, intervalMs);
    QFETCH(int, slowestPassMs);
    QFETCH(int, expireS);
    MqttSettings s = settings(intervalMs);
    s.slowestPassMs = slowestPassMs;
    QCOMPARE(mqtt::expireAfterS(s), expireS);
    const QJsonObject voltage =
        mqtt::deviceConfig(s, serial).value("cmps").toObject().value("voltage_v").toObject();
    QCOMPARE(voltage.value("expire_after").toInt(), expireS);
}

void TestMqttUnits::median_data()
{
    // The exchange times' buckets end at 10, 20, 25, 30, ... ms and 1 s; the last is above it.
    QTest::addColumn<QVector<int>>("buckets"); // the bucket of each exchange
    QTest::addColumn<double>("medianMs");      // -1: none
    QTest::newRow("none yet") << QVector<int>{} << -1.0;
    QTest::newRow("within one bucket") << QVector<int>{1, 1, 1, 1} << 15.0;
    QTest::newRow("at a bucket's top") << QVector<int>{0, 0, 3, 3} << 10.0;
    QTest::newRow("interpolated in the next") << QVector<int>{0, 3, 3, 3} << 25.0 + 5.0 / 3;
    QTest::newRow("above the last bound") << QVector<int>{14, 14, 14} << 1000.0;
}

void TestMqttUnits::median()
{
    QFETCH(QVector<int>, buckets);
    QFETCH(double, medianMs);
    ExchangeTimes times;
    for (const int b : buckets) {
        ++times.buckets.at(size_t(b));
        ++times.count;
    }
    const std::optional<double> got = mqtt::medianExchangeMs(times);
    QCOMPARE(got.has_value(), medianMs >= 0);
    if (got)
        QVERIFY2(qAbs(*got - medianMs) < 1e-9, qPrintable(QString::number(*got)));
}

QTEST_GUILESS_MAIN(TestMqttUnits)
#include "tst_mqttunits.moc"
