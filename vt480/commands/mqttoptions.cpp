// SPDX-License-Identifier: MIT
// vt480 serve's MQTT options: the broker, the credentials, the topics.
#include "mqttoptions.h"

#include "mqtt.h"
#include "mqtturl.h"

#include <algorithm>

namespace vt480::cli {

namespace {

// A topic prefix: one or more levels, none of them empty or a wildcard.
bool validTopicPrefix(const QString &text)
{
    const QStringList levels = text.split(QLatin1Char('/'));
    return std::none_of(levels.begin(), levels.end(), [](const QString &level) {
        return level.isEmpty() || level.contains(QLatin1Char('+')) ||
               level.contains(QLatin1Char('#')) || level.contains(QChar(0));
    });
}

// Below this, a broker a little slow to answer a ping would drop a serve that is well.
constexpr int minKeepAliveS = 5;

// The MQTT options: the broker, the credentials, the topics.
struct MqttOptions
{
    QCommandLineOption url{QStringLiteral("mqtt"),
                           QStringLiteral("Publish to this MQTT broker too: mqtt://HOST[:PORT] "
                                          "(port %1 by default) or mqtts://HOST[:PORT] (TLS, "
                                          "%2; the broker's certificate is always verified).")
                               .arg(MqttSettings::plainPort)
                               .arg(MqttSettings::tlsPort),
                           QStringLiteral("URL")};
    QCommandLineOption user{QStringLiteral("mqtt-user"),
                            QStringLiteral("User name at the broker."), QStringLiteral("USER")};
    QCommandLineOption passwordFile{
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("File whose first line is the broker password (never given on the "
                       "command line); a relative name is taken from $CREDENTIALS_DIRECTORY "
                       "when systemd sets it."),
        QStringLiteral("FILE")};
    QCommandLineOption ca{QStringLiteral("mqtt-ca"),
                          QStringLiteral("CA certificates (PEM) to verify an mqtts broker with "
                                         "(default: the system's)."),
                          QStringLiteral("FILE")};
    QCommandLineOption topic{QStringLiteral("mqtt-topic"),
                             QStringLiteral("Topic prefix (default vt480)."),
                             QStringLiteral("PREFIX"), QStringLiteral("vt480")};
    QCommandLineOption discovery{
        QStringLiteral("mqtt-discovery"),
        QStringLiteral("Home Assistant's discovery prefix (default homeassistant; none: no "
                       "discovery)."),
        QStringLiteral("PREFIX"), QStringLiteral("homeassistant")};
    QCommandLineOption instance{
        QStringLiteral("mqtt-instance"),
        QStringLiteral("This serve's name among others on the broker, for its own availability "
                       "topic PREFIX/bridge/NAME/availability (default: the host's name and the "
                       "port's, with any character but letters, digits, - and _ as _)."),
        QStringLiteral("NAME")};
    QCommandLineOption interval{
        QStringLiteral("mqtt-interval"),
        QStringLiteral("Publish each meter's state at most once every S seconds, the newest "
                       "values when the interval ends (default %1; 0: after every pass). "
                       "Availability goes out at once.")
            .arg(MqttSettings{}.intervalMs / 1000),
        QStringLiteral("S"), QString::number(MqttSettings{}.intervalMs / 1000)};
    QCommandLineOption keepAlive{
        QStringLiteral("mqtt-keepalive"),
        QStringLiteral("The keep-alive asked of the broker, in whole seconds from %1 (default "
                       "%2): a serve that hangs or is cut off is taken for gone by the broker, "
                       "its meters unavailable, within 1.5 times this.")
            .arg(minKeepAliveS)
            .arg(MqttSettings{}.keepAliveS),
        QStringLiteral("S"), QString::number(MqttSettings{}.keepAliveS)};
    QCommandLineOption forget{
        QStringLiteral("mqtt-forget"),
        QStringLiteral("Remove these meters' devices from Home Assistant (an empty retained "
                       "config), on each connection: serial numbers, comma-separated."),
        QStringLiteral("SERIALS")};

    void addTo(CommandLine &cl) const
    {
        for (const auto *o :
             {&url, &user, &passwordFile, &ca, &topic, &discovery, &instance, &interval,
              &keepAlive, &forget})
            cl.addOption(*o);
    }

    // The settings, none without --mqtt; a usage error for a bad or lone option.
    std::optional<Halt> parse(const CommandLine &cl, std::optional<MqttSettings> &out) const
    {
        if (!cl.isSet(url)) {
            for (const auto *o :
                 {&user, &passwordFile, &ca, &topic, &discovery, &instance, &interval, &keepAlive,
                  &forget}) {
                if (cl.isSet(*o))
                    return cl.usageError(QStringLiteral("--%1 needs --mqtt").arg(o->names().first()));
            }
            return std::nullopt;
        }
        MqttSettings s;
        QString error;
        const auto broker = parseMqttUrl(cl.value(url), error);
        if (!broker)
            return cl.usageError(error);
        s.tls = broker->tls;
        s.host = broker->host;
        s.port = broker->port;
        s.user = cl.value(user);
        s.passwordFile = cl.value(passwordFile);
        if (cl.isSet(passwordFile) && s.user.isEmpty())
            return cl.usageError(QStringLiteral("--mqtt-password-file needs --mqtt-user"));
        if (cl.isSet(ca) && !s.tls)
            return cl.usageError(QStringLiteral("--mqtt-ca is for an mqtts:// broker"));
        s.caFile = cl.value(ca);
        if (auto halt = parseTopics(cl, s))
            return halt;
        if (auto halt = parseSeconds(cl, interval, s.intervalMs))
            return halt;
        bool whole = false;
        s.keepAliveS = cl.value(keepAlive).toInt(&whole);
        // MQTT's keep-alive is two bytes.
        if (!whole || s.keepAliveS < minKeepAliveS || s.keepAliveS > 65535)
            return cl.usageError(QStringLiteral("--mqtt-keepalive %1: give whole seconds from %2 "
                                                "to 65535")
                                     .arg(cl.value(keepAlive))
                                     .arg(minKeepAliveS));
        if (auto halt = parseForget(cl, s))
            return halt;
        out = s;
        return std::nullopt;
    }

private:
    // The topics: the prefix, the discovery prefix (none: no discovery), this serve's name.
    std::optional<Halt> parseTopics(const CommandLine &cl, MqttSettings &s) const
    {
        s.topic = cl.value(topic);
        if (!validTopicPrefix(s.topic))
            return cl.usageError(QStringLiteral("--mqtt-topic %1: give topic levels without "
                                                "wildcards, such as vt480 or site/vt480")
                                     .arg(s.topic));
        s.discovery = cl.value(discovery);
        if (s.discovery == QLatin1String("none"))
            s.discovery.clear();
        else if (!validTopicPrefix(s.discovery))
            return cl.usageError(QStringLiteral("--mqtt-discovery %1: give topic levels "
                                                "without wildcards, or none")
                                     .arg(s.discovery));
        if (cl.isSet(instance)) {
            s.instance = cl.value(instance);
            if (!mqtt::validInstance(s.instance))
                return cl.usageError(QStringLiteral("--mqtt-instance %1: give one topic level, "
                                                    "without /, + or #")
                                         .arg(s.instance));
        } else {
            s.instance.clear(); // the host's and the port's, once the port is known
        }
        return std::nullopt;
    }

    // --mqtt-forget's serial numbers.
    std::optional<Halt> parseForget(const CommandLine &cl, MqttSettings &s) const
    {
        if (!cl.isSet(forget))
            return std::nullopt;
        if (s.discovery.isEmpty())
            return cl.usageError(QStringLiteral("--mqtt-forget needs discovery; not with "
                                                "--mqtt-discovery none"));
        for (const QString &text : cl.value(forget).split(QLatin1Char(','))) {
            bool ok = false;
            const qint32 serial = text.toInt(&ok);
            if (!ok || serial <= 0)
                return cl.usageError(QStringLiteral("--mqtt-forget %1: give serial numbers, "
                                                    "comma-separated, such as 48012345")
                                         .arg(cl.value(forget)));
            s.forget.append(serial);
        }
        return std::nullopt;
    }
};

const MqttOptions &mqttOptions()
{
    static const MqttOptions options;
    return options;
}

} // namespace

void addMqttOptions(CommandLine &cl)
{
    mqttOptions().addTo(cl);
}

std::optional<Halt> parseMqttOptions(const CommandLine &cl, std::optional<MqttSettings> &out)
{
    return mqttOptions().parse(cl, out);
}

} // namespace vt480::cli
