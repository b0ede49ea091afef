// SPDX-License-Identifier: MIT
// The README's mosquitto bridge, from a site's broker to a central one, between two real
// brokers: its lines as the README has them, with the central broker's address, CA and
// credentials put in. A real vt480 serve publishes at the site, under the site's prefix: each
// meter's device config, its states and its availability reach the central broker, other
// topics do not, the availability follows the site (serve killed: its last will, offline,
// centrally too), Home Assistant's announcement comes back, and the bridge's state is seen
// centrally.
#include "peers.h"
#include "childprocess.h"
#include "meter.h"
#include "mqttbroker.h"
#include "simmeter.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int timeoutMs = 60000;

// The README's bridge: the block that starts with its file's name.
QByteArray readmeBridge()
{
    QFile file(QStringLiteral(SOURCE_DIR "/README.md"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    static const QRegularExpression block(
        QStringLiteral("^```text\\n(# /etc/mosquitto/conf\\.d/central\\.conf[^\\n]*\\n.*?)^```"),
        QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    return block.match(text).captured(1).toUtf8();
}

// `config` with the value of `key` replaced; false when the key is not there.
bool setValue(QByteArray &config, const char *key, const QByteArray &value)
{
    const QRegularExpression line(QStringLiteral("^%1 .*$").arg(QLatin1String(key)),
                                  QRegularExpression::MultilineOption);
    QString text = QString::fromUtf8(config);
    if (!line.match(text).hasMatch())
        return false;
    text.replace(line, QLatin1String(key) + QLatin1Char(' ') + QString::fromUtf8(value));
    config = text.toUtf8();
    return true;
}

} // namespace

class TestMqttBridge : public QObject
{
    Q_OBJECT

private slots:
    void readmeBridgeForwards();
};

void TestMqttBridge::readmeBridgeForwards()
{
    VT480_REQUIRE_PEERS(MqttBroker::missingProgram().toUtf8());
    QByteArray bridge = readmeBridge();
    QVERIFY2(!bridge.isEmpty(), "no bridge in the README");
    QTemporaryDir centralDir;
    QTemporaryDir siteDir;
    QVERIFY(centralDir.isValid() && siteDir.isValid());
    MqttBroker central;
    QVERIFY(central.prepare(centralDir.path()));
    // The central broker's certificate names localhost.
    QVERIFY(setValue(bridge, "address", "localhost:" + QByteArray::number(central.tlsPort())));
    QVERIFY(setValue(bridge, "bridge_cafile", central.caFile().toUtf8()));
    QVERIFY(setValue(bridge, "remote_username", MqttBroker::user));
    QVERIFY(setValue(bridge, "remote_password", MqttBroker::password));
    MqttBroker site;
    QVERIFY(site.prepare(siteDir.path(), bridge));
    QVERIFY(central.start());
    QVERIFY(site.start());
    MqttSubscriber atCentral;
    MqttSubscriber atSite;
    QVERIFY(atCentral.start(central.port()));
    QVERIFY(atSite.start(site.port()));

    // Published again until the bridge is up and the subscriptions hold.
    const QString probe = QStringLiteral("vt480/site-a/probe");
    QTRY_VERIFY_WITH_TIMEOUT((atSite.publish(probe, "{}"), atCentral.count(probe) > 0), timeoutMs);

    // serve at the site, as its serve.yml would have it (mqtt: topic: vt480/site-a).
    const QVector<QPair<int, qint32>> meters{{1, 48012345}, {2, 48012346}};
    std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2}));
    QVERIFY(sim);
    for (const auto &[id, serial] : meters)
        sim->setSerialNumber(serial, id);
    ChildProcess serve;
    serve.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    serve.start(QStringLiteral(VT480_PATH),
                {"serve", "--listen", "none", "--port", sim->devicePath(), "--id", "1,2",
                 "--interval", "0.2", "--mqtt-interval", "1", "--mqtt",
                 QStringLiteral("mqtt://127.0.0.1:%1").arg(site.port()), "--mqtt-user",
                 MqttBroker::user, "--mqtt-password-file", site.passwordFile(), "--mqtt-topic",
                 "vt480/site-a", "--mqtt-instance", "pi"});
    QVERIFY(serve.waitForStarted(timeoutMs));
    const QString bridgeAvailability = QStringLiteral("vt480/site-a/bridge/pi/availability");
    for (const auto &[id, serial] : meters) {
        const QString config = QStringLiteral("homeassistant/device/vt480_%1/config").arg(serial);
        const QString state = QStringLiteral("vt480/site-a/%1/state").arg(serial);
        const QString availability = QStringLiteral("vt480/site-a/%1/availability").arg(serial);
        QTRY_VERIFY_WITH_TIMEOUT(!atCentral.last(config).isEmpty(), timeoutMs);
        // The config that Home Assistant reads centrally points at topics that arrive there.
        const QJsonObject c = QJsonDocument::fromJson(atCentral.last(config)).object();
        QCOMPARE(c.value("state_topic").toString(), state);
        QTRY_VERIFY_WITH_TIMEOUT(atCentral.count(state) > 0, timeoutMs);
        QCOMPARE(QJsonDocument::fromJson(atCentral.last(state)).object().value("serial").toInt(),
                 serial);
        QTRY_COMPARE_WITH_TIMEOUT(atCentral.last(availability), QByteArray("online"), timeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(atCentral.last(bridgeAvailability), QByteArray("online"), timeoutMs);
    // serve gone without a word: the site broker's last will reaches the central one, and
    // with it every meter of that serve is unavailable there (availability_mode all).
    serve.kill();
    QVERIFY(serve.waitForFinished(timeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(atCentral.last(bridgeAvailability), QByteArray("offline"), timeoutMs);

    // Then once each, in one order over the one bridge: when the last has come, the others
    // would have come before it.
    const QString elsewhere = QStringLiteral("vt480/48012345/state");
    const QString last = QStringLiteral("vt480/site-a/last");
    QVERIFY(atSite.publish(elsewhere, "{}"));
    QVERIFY(atSite.publish(last, "last"));
    QTRY_COMPARE_WITH_TIMEOUT(atCentral.last(last), QByteArray("last"), timeoutMs);
    QCOMPARE(atCentral.count(elsewhere), 0);
    QTRY_COMPARE_WITH_TIMEOUT(atCentral.last(QStringLiteral("bridges/site-a/state")), QByteArray("1"),
                              timeoutMs);

    const QString status = QStringLiteral("homeassistant/status");
    QTRY_VERIFY_WITH_TIMEOUT((atCentral.publish(status, "online"), atSite.count(status) > 0), timeoutMs);
    QCOMPARE(atSite.last(status), QByteArray("online"));
}

QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
