// SPDX-License-Identifier: MIT
// vt480's command lines, parsed in process: the options each command ends up with, or the
// exact text and status it would stop with; the choice of the default port among the ports
// discovery offers; and the stop flag's handling of signals.

#include "capturedfd.h"
#include "commands.h"
#include "portholder.h"
#include "reloadplan.h"
#include "serveoptions.h"
#include "signals.h"
#include "stopflag.h"
#include "windowfixture.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QtTest>

#include <csignal>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

Q_DECLARE_METATYPE(PortInfo)

using namespace vt480::cli;

namespace {

QString list(const QVector<int> &values)
{
    QStringList texts;
    for (int v : values)
        texts << QString::number(v);
    return texts.join(QLatin1Char(','));
}

// The RS-485 wiring, when there is one to set.
QString wiringText(const Rs485Wiring &w)
{
    const char *directions[] = {"none", "kernel", "rts"};
    if (w.direction == Rs485Wiring::Direction::Adapter)
        return {};
    return QStringLiteral(" rs485 %1 rts %2 before %3 after %4")
        .arg(QLatin1String(directions[int(w.direction)]),
             w.rtsOnSend ? QStringLiteral("on-send") : QStringLiteral("after-send"))
        .arg(w.delayBeforeMs)
        .arg(w.delayAfterMs);
}

QString text(const LinkOptions &l)
{
    return QStringLiteral("port %1 baud %2 ids %3%4%5")
        .arg(l.port)
        .arg(l.baud)
        .arg(list(l.ids), wiringText(l.wiring), l.trace ? QStringLiteral(" trace") : QString());
}

QString text(const PortsOptions &o)
{
    return o.all ? QStringLiteral("all") : QStringLiteral("usb");
}

QString text(const ReadOptions &o)
{
    const char *formats[] = {"text", "csv", "json"};
    return text(o.link) + QStringLiteral(" format ") + QLatin1String(formats[int(o.format)]);
}

// A silent meter's retry, when it is not the default of 30 s.
QString silentRetryText(int ms)
{
    return ms == 30000 ? QString() : QStringLiteral(" silent retry %1 ms").arg(ms);
}

// The retries and the offline mark, when they are not the defaults (1 retry, offline after
// 3 failed passes).
QString retryText(const vt480::PollRules &poll)
{
    QString t;
    if (poll.retries != 1)
        t += QStringLiteral(" retries %1").arg(poll.retries);
    if (poll.offlineAfter != 3)
        t += QStringLiteral(" offline after %1").arg(poll.offlineAfter);
    return t;
}

QString text(const WatchOptions &o)
{
    return text(o.link) + QStringLiteral(" every %1 ms passes %2 %3 to '%4'")
                              .arg(o.poll.intervalMs)
                              .arg(o.poll.passes)
                              .arg(o.jsonl ? QStringLiteral("jsonl") : QStringLiteral("csv"),
                                   o.output) +
           silentRetryText(o.poll.silentRetryMs) + retryText(o.poll);
}

QString text(const ScreensOptions &o)
{
    QString t = text(o.link) + (o.set ? QStringLiteral(" set") : QString());
    if (o.count)
        t += QStringLiteral(" count %1").arg(*o.count);
    for (size_t i = 0; i < o.codes.size(); ++i) {
        if (o.codes[i])
            t += QStringLiteral(" slot %1=%2").arg(i + 1).arg(*o.codes[i]);
    }
    return t;
}

QString text(const ScanOptions &o)
{
    return QStringLiteral("port %1 bauds %2 ids %3 (%4)%5%6")
        .arg(o.port, list(o.bauds), o.ids.size() > 5 ? QString::number(o.ids.size()) : list(o.ids),
             o.idsText, o.all ? QStringLiteral(" all") : QString(),
             o.trace ? QStringLiteral(" trace") : QString());
}

// How often the energies and the serial number are read, where not serve's 60 s and 600 s; and
// the meters of their own settings.
QString readsText(const vt480::PollRules &poll)
{
    QString t;
    if (poll.reads.energyMs != 60000)
        t += QStringLiteral(" energies every %1 ms").arg(poll.reads.energyMs);
    if (poll.reads.serialMs != 600000)
        t += QStringLiteral(" serial every %1 ms").arg(poll.reads.serialMs);
    return t;
}

QString text(const ServeOptions &o)
{
    if (o.lines.size() != 1)
        return QStringLiteral("%1 lines").arg(o.lines.size());
    const ServeLine &l = o.lines.front();
    QString t = text(l.link) + QStringLiteral(" every %1 ms on %2")
                                   .arg(l.poll.intervalMs)
                                   .arg(o.listen ? o.listen->text() : QString()) +
                silentRetryText(l.poll.silentRetryMs) + retryText(l.poll) + readsText(l.poll);
    if (const auto &m = o.mqtt) {
        t += QStringLiteral(" mqtt %1 topic %2 discovery '%3'").arg(m->url(), m->topic, m->discovery);
        // The host's name, as the default instance begins with it: a stand-in.
        QString instance = m->instance;
        const QString host = QSysInfo::machineHostName().replace(
            QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
        if (instance.startsWith(host + QLatin1Char('-')))
            instance = QStringLiteral("HOST") + instance.mid(host.size());
        t += QStringLiteral(" instance %1 states every %2 ms").arg(instance).arg(m->intervalMs);
        if (m->keepAliveS != 30) // the default, left out of the rows that do not change it
            t += QStringLiteral(" keepalive %1 s").arg(m->keepAliveS);
        for (const qint32 serial : m->forget)
            t += QStringLiteral(" forget %1").arg(serial);
        if (!m->user.isEmpty())
            t += QStringLiteral(" user %1 password file %2").arg(m->user, m->passwordFile);
        if (m->tls)
            t += QStringLiteral(" ca '%1'").arg(m->caFile);
    }
    if (const auto &g = l.modbus) {
        t += QStringLiteral(" modbus %1%2").arg(g->address.text(), g->allowWrite ? " writes" : "");
        if (g->maxAgeMs)
            t += QStringLiteral(" max-age %1 ms").arg(*g->maxAgeMs);
        for (const auto &rule : g->maxAgeFor)
            t += QStringLiteral(" max-age %1 ms for %2").arg(rule.maxAgeMs).arg(rule.from.text());
    }
    return t;
}

// What a parse gave: status -1 and the options in words, or the halt's status and text.
struct Outcome
{
    int status = -1;
    QString text;
};

template <class Options>
Outcome outcome(const Parsed<Options> &parsed)
{
    if (const Halt *halt = std::get_if<Halt>(&parsed))
        return {halt->status, QString::fromUtf8(halt->text)};
    return {-1, text(std::get<Options>(parsed))};
}

Outcome parse(const QString &command, const QStringList &args)
{
    if (command == QLatin1String("ports"))
        return outcome(parsePorts(args));
    if (command == QLatin1String("read"))
        return outcome(parseRead(args));
    if (command == QLatin1String("watch"))
        return outcome(parseWatch(args));
    if (command == QLatin1String("screens"))
        return outcome(parseScreens(args));
    if (command == QLatin1String("scan"))
        return outcome(parseScan(args));
    if (command == QLatin1String("serve"))
        return outcome(parseServe(args));
    return {-2, command};
}

QString usageError(const QString &command, const QString &text)
{
    return QStringLiteral("vt480 %1: %2\n(see vt480 %1 --help)\n").arg(command, text);
}

using Handler = void (*)(int);
Handler currentHandler(int signal)
{
    struct sigaction sa = {};
    sigaction(signal, nullptr, &sa);
    return sa.sa_handler;
}

void setHandler(int signal, Handler handler)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

volatile sig_atomic_t ownHandlerCalls = 0;
void ownHandler(int)
{
    ownHandlerCalls = ownHandlerCalls + 1;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void options_data();
    void options();
    void mqttPasswordNotEchoed_data();
    void mqttPasswordNotEchoed();
    void configLines_data();
    void configLines();
    void configErrors_data();
    void configErrors();
    void configMeters_data();
    void configMeters();
    void configFile();
    void configPaths_data();
    void configPaths();
    void exampleSiteFile();
    void checkConfigFiles_data();
    void checkConfigFiles();
    void configExample();
    void reloadPlan_data();
    void reloadPlan();
    void reloadSiteKeys_data();
    void reloadSiteKeys();
    void help_data();
    void help();
    void defaultPort_data();
    void defaultPort();
    void portsListing_data();
    void portsListing();
    void lockHolder_data();
    void lockHolder();
    void portHolderText_data();
    void portHolderText();
    void ignoredSignalStaysIgnored();
    void stopFlagWithoutPipeIsAnError();
};

void TestCli::options_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status"); // -1: parsed
    QTest::addColumn<QString>("text");
    const QString p = QStringLiteral("/dev/ttyX");
    auto ok = [&](const char *name, const char *command, const QStringList &args,
                  const QString &options) {
        QTest::newRow(name) << command << args << -1 << options;
    };
    auto bad = [&](const char *name, const char *command, const QStringList &args,
                   const QString &message) {
        QTest::newRow(name) << command << args << 2 << usageError(command, message);
    };

    ok("read, defaults", "read", {"--port", p}, "port /dev/ttyX baud 9600 ids 1 format text");
    // Behind RTU over TCP a serial line, whose rate the silence between frames is counted at.
    ok("read, the line behind RTU over TCP", "read", {"--port", "rtu+tcp://10.0.0.5:4001", "--baud", "19200"},
       "port rtu+tcp://10.0.0.5:4001 baud 19200 ids 1 format text");
    bad("read, baud over Modbus TCP", "read", {"--port", "tcp://10.0.0.5", "--baud", "19200"},
        "--baud 19200: tcp://10.0.0.5 has no baud rate; the gateway's serial side sets it");
    ok("read, all given", "read",
       {"--port", p, "--baud", "19200", "--id", "247", "--format", "json", "--trace"},
       "port /dev/ttyX baud 19200 ids 247 trace format json");
    ok("read, -word option", "read", {"-port", p, "-format", "csv"},
       "port /dev/ttyX baud 9600 ids 1 format csv");
    bad("read, id 248", "read", {"--port", p, "--id", "248"}, "--id 248: give one id from 1 to 247");
    bad("read, id 0", "read", {"--port", p, "--id", "0"}, "--id 0: give one id from 1 to 247");
    bad("read, id list", "read", {"--port", p, "--id", "1,2"}, "--id 1,2: give one id from 1 to 247");
    bad("read, baud", "read", {"--port", p, "--baud", "1234"},
        "--baud 1234: not one of 1200, 2400, 4800, 9600, 19200");
    bad("read, baud text", "read", {"--port", p, "--baud", "9600x"},
        "--baud 9600x: not one of 1200, 2400, 4800, 9600, 19200");
    bad("read, format", "read", {"--port", p, "--format", "xml"}, "--format xml: give text, csv or json");
    bad("read, stray", "read", {"--port", p, "now"}, "unexpected argument now");
    bad("read, unknown option", "read", {"--bogus"}, "Unknown option 'bogus'.");
    bad("read, port without value", "read", {"--port"}, "Missing value after '--port'.");
    bad("read, empty port", "read", {"--port", ""}, "--port: empty port name");
    bad("read, blank in the host", "read", {"--port", "tcp://meter lan:502"},
        "--port tcp://meter lan:502: a blank or control character in the host name");
    // The port is chosen last: a bad value is reported before any port is looked for.
    bad("read, bad format and no port", "read", {"--format", "xml"},
        "--format xml: give text, csv or json");

    ok("watch, defaults", "watch", {"--port", p},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms passes 0 csv to ''");
    ok("watch, id list", "watch",
       {"--port", p, "--id", "7,1-3,10", "--interval", "0.25", "--count", "3", "--format", "jsonl",
        "--output", "log"},
       "port /dev/ttyX baud 9600 ids 7,1,2,3,10 every 250 ms passes 3 jsonl to 'log'");
    ok("watch, interval 0", "watch", {"--port", p, "--interval", "0"},
       "port /dev/ttyX baud 9600 ids 1 every 0 ms passes 0 csv to ''");
    ok("watch, interval a day", "watch", {"--port", p, "--interval", "86400"},
       "port /dev/ttyX baud 9600 ids 1 every 86400000 ms passes 0 csv to ''");
    const QString ids = QStringLiteral("give ids from 1 to 247, such as 1 or 1,2,7, each once");
    bad("watch, repeated id", "watch", {"--port", p, "--id", "1,2,1"}, "--id 1,2,1: " + ids);
    bad("watch, overlapping ranges", "watch", {"--port", p, "--id", "1-5,3-7"}, "--id 1-5,3-7: " + ids);
    bad("watch, range backwards", "watch", {"--port", p, "--id", "5-3"}, "--id 5-3: " + ids);
    bad("watch, range past 247", "watch", {"--port", p, "--id", "240-250"}, "--id 240-250: " + ids);
    bad("watch, empty id", "watch", {"--port", p, "--id", ""}, "--id : " + ids);
    bad("watch, empty list item", "watch", {"--port", p, "--id", "1,,2"}, "--id 1,,2: " + ids);
    const QString seconds = QStringLiteral("give seconds from 0 to 86400");
    bad("watch, negative interval", "watch", {"--port", p, "--interval", "-1"}, "--interval -1: " + seconds);
    bad("watch, interval past a day", "watch", {"--port", p, "--interval", "86401"},
        "--interval 86401: " + seconds);
    bad("watch, interval nan", "watch", {"--port", p, "--interval", "nan"}, "--interval nan: " + seconds);
    bad("watch, interval inf", "watch", {"--port", p, "--interval", "inf"}, "--interval inf: " + seconds);
    ok("watch, silent retry", "watch", {"--port", p, "--silent-retry", "2.5"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms passes 0 csv to '' silent retry 2500 ms");
    ok("watch, silent retry every pass", "watch", {"--port", p, "--silent-retry", "0"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms passes 0 csv to '' silent retry 0 ms");
    bad("watch, negative silent retry", "watch", {"--port", p, "--silent-retry", "-5"},
        "--silent-retry -5: " + seconds);
    ok("watch, no retries, offline at once", "watch",
       {"--port", p, "--retries", "0", "--offline-after", "1"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms passes 0 csv to '' retries 0 offline after 1");
    ok("watch, most retries, latest mark", "watch",
       {"--port", p, "--retries", "10", "--offline-after", "1000"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms passes 0 csv to '' retries 10 offline after "
       "1000");
    const QString retries = QStringLiteral("give a whole number from 0 to 10");
    const QString offlineAfter = QStringLiteral("give a whole number from 1 to 1000");
    bad("watch, negative retries", "watch", {"--port", p, "--retries", "-1"}, "--retries -1: " + retries);
    bad("watch, retries past 10", "watch", {"--port", p, "--retries", "11"}, "--retries 11: " + retries);
    bad("watch, retries no number", "watch", {"--port", p, "--retries", "two"}, "--retries two: " + retries);
    bad("watch, retries a fraction", "watch", {"--port", p, "--retries", "1.5"}, "--retries 1.5: " + retries);
    bad("watch, empty retries", "watch", {"--port", p, "--retries", ""}, "--retries : " + retries);
    bad("watch, offline after 0", "watch", {"--port", p, "--offline-after", "0"},
        "--offline-after 0: " + offlineAfter);
    bad("watch, negative offline after", "watch", {"--port", p, "--offline-after", "-3"},
        "--offline-after -3: " + offlineAfter);
    bad("watch, offline after no number", "watch", {"--port", p, "--offline-after", "3x"},
        "--offline-after 3x: " + offlineAfter);
    bad("watch, offline after too many", "watch", {"--port", p, "--offline-after", "99999999999"},
        "--offline-after 99999999999: " + offlineAfter);
    bad("watch, count 0", "watch", {"--port", p, "--count", "0"},
        "--count 0: give a number of passes, 1 or more");
    bad("watch, count text", "watch", {"--port", p, "--count", "2x"},
        "--count 2x: give a number of passes, 1 or more");
    bad("watch, format", "watch", {"--port", p, "--format", "json"}, "--format json: give csv or jsonl");
    bad("watch, empty output", "watch", {"--port", p, "--output", ""}, "--output: empty file name");

    ok("scan, defaults", "scan", {"--port", p},
       "port /dev/ttyX bauds 9600,19200,4800,2400,1200 ids 247 (1-247)");
    ok("scan, given", "scan", {"--port", p, "--baud", "4800", "--baud", "1200,2400", "--ids", "5,1-2", "--all", "--trace"},
       "port /dev/ttyX bauds 4800,1200,2400 ids 5,1,2 (5,1-2) all trace");
    bad("scan, baud not offered", "scan", {"--port", p, "--baud", "9600,300"},
        "--baud 9600,300: give rates of 1200, 2400, 4800, 9600, 19200, each once");
    bad("scan, baud twice", "scan", {"--port", p, "--baud", "4800", "--baud", "4800"},
        "--baud 4800: give rates of 1200, 2400, 4800, 9600, 19200, each once");
    bad("scan, ids", "scan", {"--port", p, "--ids", "0-5"},
        "--ids 0-5: give ids from 1 to 247, such as 1-247 or 1,5,10-20, each once");
    bad("scan, stray", "scan", {"--port", p, "all"}, "unexpected argument all");

    ok("serve, defaults", "serve", {"--port", p},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on 127.0.0.1:9480");
    ok("serve, any port", "serve", {"--port", p, "--listen", "0.0.0.0:0", "--id", "2,3"},
       "port /dev/ttyX baud 9600 ids 2,3 every 500 ms on 0.0.0.0:0");
    const QString listen = QStringLiteral(": give an IPv4 address and a port, or an IPv6 address "
                                          "in brackets and a port, such as 127.0.0.1:9480, "
                                          "0.0.0.0:9480 or [::1]:9480");
    bad("serve, port too big", "serve", {"--port", p, "--listen", "127.0.0.1:65536"},
        "--listen 127.0.0.1:65536" + listen);
    bad("serve, host name", "serve", {"--port", p, "--listen", "localhost:9480"},
        "--listen localhost:9480" + listen);
    ok("serve, IPv6", "serve", {"--port", p, "--listen", "[::1]:9480"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on [::1]:9480");
    bad("serve, IPv6 without brackets", "serve", {"--port", p, "--listen", "::1:9480"},
        "--listen ::1:9480" + listen);
    bad("serve, IPv6 bad address", "serve", {"--port", p, "--listen", "[::g]:9480"},
        "--listen [::g]:9480" + listen);
    bad("serve, no port", "serve", {"--port", p, "--listen", "127.0.0.1"}, "--listen 127.0.0.1" + listen);
    bad("serve, signed port", "serve", {"--port", p, "--listen", "127.0.0.1:+80"},
        "--listen 127.0.0.1:+80" + listen);
    bad("serve, two ports", "serve", {"--port", p, "--listen", "127.0.0.1:80,127.0.0.1:81"},
        "--listen 127.0.0.1:80,127.0.0.1:81" + listen);
    ok("serve, systemd's sockets", "serve", {"--port", p, "--listen", "systemd"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on systemd");
    bad("serve, systemd's sockets for the gateway", "serve", {"--port", p, "--modbus-listen", "systemd"},
        "--modbus-listen systemd: only --listen takes systemd's sockets; give an address and a "
        "port, such as 127.0.0.1:1502");
    bad("serve, stray", "serve", {"--port", p, "set"}, "unexpected argument set");
    bad("serve, interval", "serve", {"--port", p, "--interval", "x"}, "--interval x: " + seconds);
    ok("serve, silent retry", "serve", {"--port", p, "--silent-retry", "120"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on 127.0.0.1:9480 silent retry 120000 ms");
    bad("serve, silent retry past a day", "serve", {"--port", p, "--silent-retry", "90000"},
        "--silent-retry 90000: " + seconds);
    ok("serve, retries and offline mark", "serve",
       {"--port", p, "--retries", "2", "--offline-after", "5"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on 127.0.0.1:9480 retries 2 offline after 5");
    bad("serve, negative retries", "serve", {"--port", p, "--retries", "-2"},
        "--retries -2: give a whole number from 0 to 10");
    bad("serve, offline after no number", "serve", {"--port", p, "--offline-after", "never"},
        "--offline-after never: give a whole number from 1 to 1000");
    ok("serve, read intervals", "serve",
       {"--port", p, "--energy-interval", "0", "--serial-interval", "30.5"},
       "port /dev/ttyX baud 9600 ids 1 every 500 ms on 127.0.0.1:9480 energies every 0 ms "
       "serial every 30500 ms");
    bad("serve, energy interval no number", "serve", {"--port", p, "--energy-interval", "often"},
        "--energy-interval often: " + seconds);
    bad("serve, retries twice", "serve", {"--port", p, "--retries", "1", "--retries", "2"},
        "--retries given 2 times; give it once");

    const QString served = QStringLiteral("port /dev/ttyX baud 9600 ids 1 every 500 ms on ");
    ok("serve, mqtt defaults", "serve", {"--port", p, "--mqtt", "mqtt://broker.lan"},
       served + "127.0.0.1:9480 mqtt mqtt://broker.lan:1883 topic vt480 discovery 'homeassistant' instance HOST-ttyX states every 10000 ms");
    ok("serve, mqtts, all given, no HTTP", "serve",
       {"--port", p, "--listen", "none", "--mqtt", "mqtts://10.0.0.5:18883/", "--mqtt-user", "ha",
        "--mqtt-password-file", "/etc/vt480/pw", "--mqtt-ca", "/etc/vt480/ca.pem", "--mqtt-topic",
        "site/meters", "--mqtt-discovery", "none"},
       served + " mqtt mqtts://10.0.0.5:18883 topic site/meters discovery '' instance HOST-ttyX states every "
                "10000 ms user ha password file /etc/vt480/pw ca '/etc/vt480/ca.pem'");
    ok("serve, mqtts default port, system CAs", "serve", {"--port", p, "--mqtt", "mqtts://broker"},
       served + "127.0.0.1:9480 mqtt mqtts://broker:8883 topic vt480 discovery 'homeassistant' instance HOST-ttyX states every 10000 ms ca ''");
    // What is wrong is named; the URL itself is never repeated (mqttPasswordNotEchoed).
    const auto mqttUrl = [](const char *fault) {
        return QStringLiteral("--mqtt: %1 (the URL is not repeated: it may hold a password); give "
                              "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
            .arg(QLatin1String(fault));
    };
    bad("serve, mqtt scheme", "serve", {"--port", p, "--mqtt", "http://broker"},
        mqttUrl("a scheme other than mqtt:// or mqtts://"));
    bad("serve, mqtt no host", "serve", {"--port", p, "--mqtt", "mqtt://:1883"}, mqttUrl("no host"));
    bad("serve, mqtt path", "serve", {"--port", p, "--mqtt", "mqtt://broker/x"}, mqttUrl("a path after the host"));
    bad("serve, mqtt port 0", "serve", {"--port", p, "--mqtt", "mqtt://broker:0"}, mqttUrl("port 0"));
    bad("serve, mqtt bare host", "serve", {"--port", p, "--mqtt", "broker"},
        mqttUrl("a scheme other than mqtt:// or mqtts://"));
    // The URL is not repeated: it holds a password.
    bad("serve, password in the URL", "serve", {"--port", p, "--mqtt", "mqtt://ha:s3cret@broker"},
        "--mqtt: a user or password in the URL; give --mqtt-user and --mqtt-password-file");
    bad("serve, mqtt option without --mqtt", "serve", {"--port", p, "--mqtt-user", "ha"},
        "--mqtt-user needs --mqtt");
    bad("serve, password file without user", "serve",
        {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-password-file", "/etc/vt480/pw"},
        "--mqtt-password-file needs --mqtt-user");
    bad("serve, ca for plain mqtt", "serve",
        {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-ca", "ca.pem"},
        "--mqtt-ca is for an mqtts:// broker");
    bad("serve, wildcard topic", "serve", {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-topic", "a/+"},
        "--mqtt-topic a/+: give topic levels without wildcards, such as vt480 or site/vt480");
    bad("serve, empty topic level", "serve", {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-topic", "vt480/"},
        "--mqtt-topic vt480/: give topic levels without wildcards, such as vt480 or site/vt480");
    bad("serve, wildcard discovery", "serve",
        {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-discovery", "#"},
        "--mqtt-discovery #: give topic levels without wildcards, or none");
    ok("serve, instance, interval, forget", "serve",
       {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-instance", "shed_2", "--mqtt-interval", "0",
        "--mqtt-forget", "48012345,48000001"},
       served + "127.0.0.1:9480 mqtt mqtt://broker:1883 topic vt480 discovery 'homeassistant' "
                "instance shed_2 states every 0 ms forget 48012345 forget 48000001");
    ok("serve, default instance of a path", "serve",
       {"--port", "/dev/serial/by-id/usb-FT232R_A1.2-if00", "--mqtt", "mqtt://broker"},
       "port /dev/serial/by-id/usb-FT232R_A1.2-if00 baud 9600 ids 1 every 500 ms on 127.0.0.1:9480 "
       "mqtt mqtt://broker:1883 topic vt480 discovery 'homeassistant' instance "
       "HOST-serial_by-id_usb-FT232R_A1_2-if00 states every 10000 ms");
    for (const char *name : {"a/b", "+", "#", ""})
        bad(qPrintable(QStringLiteral("serve, instance '%1'").arg(QLatin1String(name))), "serve",
            {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-instance", name},
            QStringLiteral("--mqtt-instance %1: give one topic level, without /, + or #").arg(QLatin1String(name)));
    ok("serve, mqtt keepalive", "serve",
       {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-instance", "k", "--mqtt-keepalive", "5"},
       served + "127.0.0.1:9480 mqtt mqtt://broker:1883 topic vt480 discovery 'homeassistant' "
                "instance k states every 10000 ms keepalive 5 s");
    for (const char *s : {"4", "0", "2.5", "65536", "x"})
        bad(qPrintable(QStringLiteral("serve, mqtt keepalive %1").arg(QLatin1String(s))), "serve",
            {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-keepalive", s},
            QStringLiteral("--mqtt-keepalive %1: give whole seconds from 5 to 65535").arg(QLatin1String(s)));
    bad("serve, mqtt interval", "serve", {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-interval", "-1"},
        "--mqtt-interval -1: " + seconds);
    bad("serve, forget a word", "serve", {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-forget", "12,x"},
        "--mqtt-forget 12,x: give serial numbers, comma-separated, such as 48012345");
    bad("serve, forget without discovery", "serve",
        {"--port", p, "--mqtt", "mqtt://broker", "--mqtt-discovery", "none", "--mqtt-forget", "12"},
        "--mqtt-forget needs discovery; not with --mqtt-discovery none");
    bad("serve, interval without --mqtt", "serve", {"--port", p, "--mqtt-interval", "5"},
        "--mqtt-interval needs --mqtt");
    bad("serve, nothing to serve", "serve", {"--port", p, "--listen", "none"},
        "--listen none: nothing left to serve; give --mqtt or --modbus-listen too");
    ok("serve, modbus gateway alone", "serve",
       {"--port", p, "--listen", "none", "--modbus-listen", "0.0.0.0:502"}, served + " modbus 0.0.0.0:502");
    ok("serve, modbus gateway with writes", "serve",
       {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--modbus-allow-write"},
       served + "127.0.0.1:9480 modbus 127.0.0.1:1502 writes");
    bad("serve, modbus host name", "serve", {"--port", p, "--modbus-listen", "localhost:502"},
        "--modbus-listen localhost:502: give an IPv4 address and a port, or an IPv6 address in "
        "brackets and a port, such as 127.0.0.1:1502, 0.0.0.0:1502 or [::1]:1502");
    ok("serve, gateway's bound of the polling's words", "serve",
       {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age", "2.5"},
       served + "127.0.0.1:9480 modbus 127.0.0.1:1502 max-age 2500 ms");
    bad("serve, gateway's bound without a gateway", "serve", {"--port", p, "--gateway-max-age", "1"},
        "--gateway-max-age needs --modbus-listen");
    ok("serve, gateway's bounds per client address", "serve",
       {"--port", p, "--modbus-listen", "0.0.0.0:1502", "--gateway-max-age-for",
        "10.0.0.7=0,192.168.1.0/24=2.5,fd00::/64=0.1"},
       served + "127.0.0.1:9480 modbus 0.0.0.0:1502 max-age 0 ms for 10.0.0.7/32 max-age 2500 "
                "ms for 192.168.1.0/24 max-age 100 ms for fd00::/64");
    const QString rangeForm = QStringLiteral(": give ADDRESS[/PREFIX]=S, comma-separated, such as "
                                             "10.0.0.7=0,192.168.1.0/24=5 (the bits past the prefix "
                                             "0, S from 0 to 86400)");
    bad("serve, a client range without its bound", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age-for", "10.0.0.7"},
        "--gateway-max-age-for 10.0.0.7" + rangeForm);
    bad("serve, a client range with bits past its prefix", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age-for", "10.0.0.7/24=0"},
        "--gateway-max-age-for 10.0.0.7/24=0" + rangeForm);
    bad("serve, a client range of a host name", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age-for", "meter.lan=1"},
        "--gateway-max-age-for meter.lan=1" + rangeForm);
    bad("serve, a client range's bound too long", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age-for", "10.0.0.7=86401"},
        "--gateway-max-age-for 10.0.0.7=86401" + rangeForm);
    bad("serve, a client range twice", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--gateway-max-age-for",
         "10.0.0.0/8=0,10.0.0.0/8=1"},
        "--gateway-max-age-for 10.0.0.0/8=1: 10.0.0.0/8 given twice");
    bad("serve, client ranges without a gateway", "serve",
        {"--port", p, "--gateway-max-age-for", "10.0.0.7=0"},
        "--gateway-max-age-for needs --modbus-listen");
    ok("serve, modbus gateway on IPv6", "serve",
       {"--port", p, "--modbus-listen", "[::1]:1502"}, served + "127.0.0.1:9480 modbus [::1]:1502");
    bad("serve, modbus writes without gateway", "serve", {"--port", p, "--modbus-allow-write"},
        "--modbus-allow-write needs --modbus-listen");

    ok("screens", "screens", {"--port", p}, "port /dev/ttyX baud 9600 ids 1");
    ok("screens set", "screens",
       {"set", "--port", p, "--count", "10", "--slots", "Amps, VOLTAGE ,2048", "--slot", "10= Power factor"},
       "port /dev/ttyX baud 9600 ids 1 set count 10 slot 1=6 slot 2=2 slot 3=2048 slot 10=14");
    bad("screens, set options without set", "screens", {"--port", p, "--count", "3"},
        "--count, --slots and --slot go with screens set");
    bad("screens, another word", "screens", {"get", "--port", p}, "unexpected argument get");
    bad("screens set, a word after", "screens", {"set", "now", "--port", p}, "unexpected argument now");
    bad("screens set, nothing", "screens", {"set", "--port", p},
        "set: nothing to set; give --count, --slots or --slot");
    bad("screens set, count 11", "screens", {"set", "--port", p, "--count", "11"}, "--count 11: give 1 to 10");
    bad("screens set, count 0", "screens", {"set", "--port", p, "--count", "0"}, "--count 0: give 1 to 10");
    bad("screens set, 11 items", "screens", {"set", "--port", p, "--slots", "2,2,2,2,2,2,2,2,2,2,2"},
        "--slots: 11 items for 10 slots");
    bad("screens set, slot 11", "screens", {"set", "--port", p, "--slot", "11=Amps"},
        "--slot 11=Amps: give K=ITEM with K from 1 to 10");
    bad("screens set, slot 0", "screens", {"set", "--port", p, "--slot", "0=Amps"},
        "--slot 0=Amps: give K=ITEM with K from 1 to 10");
    bad("screens set, slot twice", "screens", {"set", "--port", p, "--slot", "3=Amps", "--slot", "3=2"},
        "--slot 3=2: slot 3 is already given");
    const QString items = QStringLiteral("; give one of \"Import - kWh\" (2048), \"Export- kWh\" "
                                         "(2304), \"Total - kWh\" (1792), \"Active - Watts\" (8), "
                                         "\"Voltage\" (2), \"Amps\" (6), \"Frequency - Hz\" (4), "
                                         "\"Power Factor\" (14)");
    const QString blank = QStringLiteral(": item missing (slot 1 cannot be blank)");
    bad("screens set, blank slot 1", "screens", {"set", "--port", p, "--slot", "1= "}, "--slot 1" + blank + items);
    bad("screens set, blank code", "screens", {"set", "--port", p, "--slot", "1=0"}, "--slot 1" + blank + items);
    bad("screens set, blank first in the list", "screens", {"set", "--port", p, "--slots", ",Amps"},
        "--slots item 1" + blank + items);
    bad("screens set, spaced dash", "screens", {"set", "--port", p, "--slot", "1=Export - kWh"},
        "--slot 1: \"Export - kWh\" is not a screen item" + items);

    // Given twice: the first would be dropped without a word. Only --slot repeats.
    bad("read, port twice", "read", {"--port", p, "--port", "/dev/ttyY"}, "--port given 2 times; give it once");
    bad("serve, port twice as -word", "serve", {"-port", p, "--port=/dev/ttyY"}, "--port given 2 times; give it once");
    bad("serve, mqtt thrice", "serve",
        {"--port", p, "--mqtt", "mqtt://a", "--mqtt", "mqtt://b", "--mqtt", "mqtt://c"},
        "--mqtt given 3 times; give it once");
    bad("serve, a flag twice", "serve",
        {"--port", p, "--modbus-listen", "127.0.0.1:1502", "--modbus-allow-write", "--modbus-allow-write"},
        "--modbus-allow-write given 2 times; give it once");
    bad("watch, interval twice", "watch", {"--port", p, "--interval", "1", "--interval", "2"},
        "--interval given 2 times; give it once");
    ok("screens set, two slots", "screens", {"set", "--port", p, "--slot", "2=Amps", "--slot", "3=Voltage"},
       "port /dev/ttyX baud 9600 ids 1 set slot 2=6 slot 3=2");

    ok("ports", "ports", {}, "usb");
    ok("read, the driver's RS-485 mode", "read",
       {"--port", p, "--rs485", "kernel", "--rs485-rts", "after-send", "--rs485-before",
        "2", "--rs485-after", "100"},
       "port /dev/ttyX baud 9600 ids 1 rs485 kernel rts after-send before 2 after 100 format text");
    ok("read, RTS driven", "read", {"--port", p, "--rs485", "rts"},
       "port /dev/ttyX baud 9600 ids 1 rs485 rts rts on-send before 0 after 0 format text");
    ok("read, RS-485 by the adapter", "read", {"--port", p, "--rs485", "none"},
       "port /dev/ttyX baud 9600 ids 1 format text");
    bad("read, RS-485 mode", "read", {"--port", p, "--rs485", "auto"},
        "--rs485 auto: give none, kernel or rts");
    bad("read, RTS level", "read", {"--port", p, "--rs485", "rts", "--rs485-rts", "high"},
        "--rs485-rts high: give on-send or after-send");
    bad("read, RS-485 delay", "read", {"--port", p, "--rs485", "kernel", "--rs485-before", "101"},
        "--rs485-before 101: give milliseconds from 0 to 100");
    bad("read, RS-485 delay without a mode", "read", {"--port", p, "--rs485-after", "5"},
        "--rs485-after: give --rs485 kernel or rts with it");
    bad("read, RS-485 on a network line", "read", {"--port", "rtu+tcp://10.0.0.5:4001", "--rs485", "rts"},
        "--rs485 rts: rtu+tcp://10.0.0.5:4001 is a network line: the serial server switches its "
        "RS-485 side itself; set the direction there and give no --rs485");

    ok("ports --all", "ports", {"--all", "--trace"}, "all");
    bad("ports, link option", "ports", {"--port", p}, "Unknown option 'port'.");
}

void TestCli::options()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, text);
    PortSource ports; // offers none: no row may depend on the machine's ports
    const Outcome o = parse(command, args);
    QCOMPARE(o.text, text);
    QCOMPARE(o.status, status);
    QCOMPARE(ports.discoveries, 0); // every row gives --port, or fails before looking
}

// A line of the file means what the same options mean on the command line, defaults and all.
void TestCli::configLines_data()
{
    QTest::addColumn<QByteArray>("line"); // the keys of the one line, indented
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("site");    // what the site adds to the text
    const QString p = QStringLiteral("/dev/ttyX");
    QTest::newRow("defaults") << QByteArray("port: /dev/ttyX") << QStringList{"--port", p}
                              << QString();
    QTest::newRow("every line option")
        << QByteArray("port: /dev/ttyX\n    baud: 19200\n    id: 1-3\n    timeout: 300\n"
                      "    gap: 40\n    interval: 2.5\n    silent-retry: 0\n    retries: 2\n"
                      "    offline-after: 5\n    modbus-listen: 127.0.0.1:1502\n    modbus-allow-write: true\n"
                      "    gateway-max-age: 0\n    energy-interval: 300\n    serial-interval: 0")
        << QStringList{"--port", p, "--baud", "19200", "--id", "1-3", "--timeout", "300",
                       "--gap", "40", "--interval", "2.5", "--silent-retry", "0",
                       "--retries", "2", "--offline-after", "5", "--modbus-listen", "127.0.0.1:1502", "--modbus-allow-write",
                       "--gateway-max-age", "0", "--energy-interval", "300",
                       "--serial-interval", "0"}
        << QString();
    QTest::newRow("RS-485 wiring")
        << QByteArray("port: /dev/ttyX\n    rs485: kernel\n    rs485-rts: after-send\n"
                      "    rs485-after: 3")
        << QStringList{"--port", p, "--rs485", "kernel", "--rs485-rts", "after-send",
                       "--rs485-after", "3"}
        << QString();
    QTest::newRow("gateway's bounds per client address, as a list")
        << QByteArray("port: /dev/ttyX\n    modbus-listen: 0.0.0.0:1502\n    gateway-max-age: 3\n"
                      "    gateway-max-age-for: [10.0.0.0/24=0, \"fd00::7=1\"]")
        << QStringList{"--port", p, "--modbus-listen", "0.0.0.0:1502", "--gateway-max-age", "3",
                       "--gateway-max-age-for", "10.0.0.0/24=0,fd00::7=1"}
        << QString();
    QTest::newRow("ids as a list, a flag off")
        << QByteArray("port: tcp://10.0.0.5\n    id: [7, 2]\n    modbus-allow-write: false")
        << QStringList{"--port", "tcp://10.0.0.5", "--id", "7,2"} << QString();
    QTest::newRow("mqtt")
        << QByteArray("port: /dev/ttyX\nmqtt:\n  url: mqtts://broker.lan\n  user: vt480\n"
                      "  password-file: /etc/vt480/pw\n  topic: site/a\n  discovery: none\n"
                      "  instance: hall\n  interval: 30")
        << QStringList{"--port", p, "--mqtt", "mqtts://broker.lan", "--mqtt-user", "vt480",
                       "--mqtt-password-file", "/etc/vt480/pw", "--mqtt-topic", "site/a",
                       "--mqtt-discovery", "none", "--mqtt-instance", "hall",
                       "--mqtt-interval", "30"}
        << QString();
    QTest::newRow("listen") << QByteArray("port: /dev/ttyX\nlisten: '[::1]:9481'")
                            << QStringList{"--port", p, "--listen", "[::1]:9481"} << QString();
    QTest::newRow("listen on systemd's sockets") << QByteArray("port: /dev/ttyX\nlisten: systemd")
                                                 << QStringList{"--port", p, "--listen", "systemd"} << QString();
}

void TestCli::configLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, args);
    QString error;
    const auto site = parseServeConfig("lines:\n  - " + line + '\n', QStringLiteral("s.yml"), error);
    QVERIFY2(site, qPrintable(error));
    ServeOptions fromFile;
    static_cast<SiteSettings &>(fromFile) = *site;
    const Outcome expected = outcome(parseServe(args));
    QCOMPARE(expected.status, -1);
    QCOMPARE(text(fromFile), expected.text);
    QCOMPARE(site->lines.front().given, std::get<ServeOptions>(parseServe(args)).lines.front().given);
}

void TestCli::configErrors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    const QByteArray one = "lines:\n  - port: /dev/ttyA\n";
    const QString lineKeys = QStringLiteral("known: name, port, baud, id, timeout, gap, rs485, "
                                            "rs485-rts, rs485-before, rs485-after, trace, "
                                            "interval, silent-retry, retries, offline-after, "
                                            "energy-interval, serial-interval, modbus-listen, "
                                            "modbus-allow-write, gateway-max-age, gateway-max-age-for, capture, capture-size, meters");
    auto row = [](const char *name, const QByteArray &file, const QString &error) {
        QTest::newRow(name) << file << QStringLiteral("s.yml:") + error;
    };
    row("unknown key", "colour: red\n" + one,
        "1: the file: unknown key colour (known: listen, web-config, mqtt, lines)");
    row("unknown line key", one + "    speed: 9600\n", "3: a line: unknown key speed (" + lineKeys + ")");
    row("mqtt's prefix kept", "mqtt:\n  mqtt-user: a\n" + one,
        "2: mqtt: unknown key mqtt-user (known: url, user, password-file, ca, topic, discovery, instance, interval, keepalive, forget)");
    row("a password itself", "mqtt:\n  url: mqtt://b\n  password: s3cret\n" + one,
        "3: mqtt: unknown key password (known: url, user, password-file, ca, topic, discovery, instance, interval, keepalive, forget)");
    row("same port twice", "lines:\n  - port: tcp://h\n  - port: /dev/ttyB\n  - port: tcp://H:502\n",
        "4: port tcp://H:502: also the port of the line at line 2");
    row("same gateway twice",
        one + "    modbus-listen: 127.0.0.1:1502\n  - port: /dev/ttyB\n    modbus-listen: 127.0.0.1:1502\n",
        "5: modbus-listen 127.0.0.1:1502: also the gateway of the line at line 2");
    row("gateway on every address and one",
        one + "    modbus-listen: 0.0.0.0:1502\n  - port: /dev/ttyB\n    modbus-listen: 127.0.0.1:1502\n",
        "5: modbus-listen 127.0.0.1:1502: also the gateway of the line at line 2");
    row("gateway on systemd's sockets", one + "    modbus-listen: systemd\n",
        "3: modbus-listen systemd: only listen takes systemd's sockets; give an address and a "
        "port, such as 127.0.0.1:1502");
    row("gateway where HTTP is", "listen: 127.0.0.1:1502\n" + one + "    modbus-listen: 127.0.0.1:1502\n",
        "4: modbus-listen 127.0.0.1:1502: also where listen serves HTTP");
    row("id out of range", one + "    id: 248\n",
        "3: id 248: give ids from 1 to 247, such as 1 or 1,2,7, each once");
    row("id out of range in a list", one + "    id: [1, 0]\n",
        "3: id 1,0: give ids from 1 to 247, such as 1 or 1,2,7, each once");
    row("id list of lists", one + "    id: [[1]]\n", "3: id: give a list of values");
    row("a list for a value", one + "    interval: [1, 2]\n", "3: interval: give one value");
    row("a number that is not", one + "    interval: fast\n",
        "3: interval fast: give seconds from 0 to 86400");
    row("a flag that is not", one + "    modbus-allow-write: maybe\n",
        "3: modbus-allow-write: give true or false");
    // Quoted, "no" is a text: taken for false, it would read as the opposite of what it says
    // to one who took it for a string that the program understands.
    row("a quoted flag", one + "    modbus-listen: 127.0.0.1:1502\n    modbus-allow-write: \"no\"\n",
        "4: modbus-allow-write: give true or false");
    row("a flag alone", one + "    modbus-allow-write: yes\n",
        "3: modbus-allow-write needs modbus-listen");
    row("a gateway's bound alone", one + "    gateway-max-age: 1\n",
        "3: gateway-max-age needs modbus-listen");
    row("a client range of a host name",
        one + "    modbus-listen: 127.0.0.1:1502\n    gateway-max-age-for: [10.0.0.7=0, meter.lan=0]\n",
        "4: gateway-max-age-for meter.lan=0: give ADDRESS[/PREFIX]=S, comma-separated, such as "
        "10.0.0.7=0,192.168.1.0/24=5 (the bits past the prefix 0, S from 0 to 86400)");
    row("baud of a network port", "lines:\n  - port: tcp://h\n    baud: 4800\n",
        "3: baud 4800: tcp://h has no baud rate; the gateway's serial side sets it");
    row("RS-485 on a network line", "lines:\n  - port: tcp://h\n    rs485: kernel\n",
        "3: rs485 kernel: tcp://h is a network line: the serial server switches its RS-485 side "
        "itself; set the direction there and give no rs485");
    row("RS-485 mode", one + "    rs485: yes\n", "3: rs485 yes: give none, kernel or rts");
    row("bad port", "lines:\n  - port: udp://h\n", "2: port udp://h: unknown scheme udp://; give a "
        "device, tcp://HOST[:PORT] or rtu+tcp://HOST:PORT");
    row("no port", "lines:\n  - id: 2\n", "2: a line without a port: give its port");
    row("key twice", one + "    id: 2\n    id: 3\n", "4: a line: id given twice");
    row("name twice", one + "    name: hall\n  - port: /dev/ttyB\n    name: hall\n",
        "5: name hall: also the name of the line at line 3");
    row("name with a control character", one + "    name: \"a\\x07\"\n",
        "3: name: give at most 64 characters, none of them a control character");
    row("no lines", "listen: 127.0.0.1:9480\n", "1: lines missing: give the lines to serve");
    row("lines not a list", "lines:\n  port: /dev/ttyA\n",
        "1: lines: give a list of lines, each with its port");
    row("a line not a map", "lines:\n  - /dev/ttyA\n",
        "2: a line: give its settings (" + lineKeys.mid(7) + ")");
    row("empty", "", "1: empty: give the lines to serve");
    row("mqtt without url", "mqtt:\n  user: a\n" + one,
        "1: mqtt: url missing: give the broker, such as mqtt://broker.lan");
    row("mqtt not a map", "mqtt: mqtt://b\n" + one,
        "1: mqtt: give its settings (url, user, password-file, ca, topic, discovery, instance, interval, keepalive, forget)");
    row("mqtt password file alone", "mqtt:\n  url: mqtt://b\n  password-file: pw\n" + one,
        "3: mqtt.password-file needs mqtt.user");
    row("mqtt url with a password", "mqtt:\n  url: mqtt://u:pw@b\n" + one,
        "2: mqtt.url: a user or password in the URL; give mqtt.user and mqtt.password-file");
    row("nothing to serve", "listen: none\n" + one,
        "1: listen none: nothing left to serve; give mqtt.url or modbus-listen too");
    row("not YAML", "lines: [\n", "2: not YAML: end of sequence flow not found");
    row("tab before a line", "lines:\n\t- port: /dev/ttyA\n",
        "2: a tab in the indentation: YAML indents with spaces only");
    row("tab before a key", one + "\tname: hall\n", "3: a tab in the indentation: YAML indents with spaces only");
    row("tab after a key", "lines:\n  - port:\t/dev/ttyA\n    speed: 1\n",
        "3: a line: unknown key speed (" + lineKeys + ")");
    // What it quotes of the file is bounded: a few lines, whatever the file holds.
    const QByteArray huge(500000, 'x');
    row("a huge value", "listen: " + huge + "\n" + one,
        "1: listen " + QString(100, QLatin1Char('x')) + " [499900 characters left out]: give an "
        "IPv4 address and a port, or an IPv6 address in brackets and a port, such as "
        "127.0.0.1:9480, 0.0.0.0:9480 or [::1]:9480");
    row("meters and id", one + "    id: 1\n    meters: [{id: 2}]\n",
        "4: meters: the ids are given in id already; give them in one of the two");
    row("meters not a list", one + "    meters: 7\n",
        "3: meters: give a list of meters, each with its id");
    row("meter without id", one + "    meters: [{timeout: 300}]\n",
        "3: a meter without an id: give its id");
    row("meter of several ids", one + "    meters: [{id: 1-3}]\n",
        "3: a meter: id 1-3: give one id");
    row("meter key of the line", one + "    meters: [{id: 1, baud: 4800}]\n",
        "3: a meter: unknown key baud (known: id, timeout, gap, retries, offline-after, "
        "energy-interval, serial-interval)");
    row("meter's bad time-out", one + "    meters:\n      - id: 1\n      - id: 7\n        timeout: 0\n",
        "6: meter 7: timeout 0: give milliseconds from 1 to 60000");
    row("meter twice", one + "    meters: [{id: 7}, {id: 7}]\n",
        "3: id 7,7: give ids from 1 to 247, such as 1 or 1,2,7, each once");
}

void TestCli::configMeters_data()
{
    QTest::addColumn<QByteArray>("meters"); // the line's keys after its port, indented
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("own");       // the meters of their own settings, in words
    QTest::newRow("ids alone") << QByteArray("    meters: [{id: 1}, {id: 7}]\n") << "1,7"
                               << QString();
    // What a meter leaves out is the line's: here the line's gap and retries.
    QTest::newRow("one of its own")
        << QByteArray("    gap: 20\n    retries: 2\n"
                      "    meters: [{id: 1}, {id: 7, timeout: 400, energy-interval: 0}]\n")
        << "1,7" << "7: timeout 400 gap 20 retries 2 offline after 3 energies 0 serial 600000";
    QTest::newRow("each its own")
        << QByteArray("    meters:\n      - {id: 3, offline-after: 1, serial-interval: 60}\n"
                      "      - {id: 2, gap: 50, retries: 0}\n")
        << "3,2"
        << "2: timeout 0 gap 50 retries 0 offline after 3 energies 60000 serial 600000; "
           "3: timeout 0 gap 0 retries 1 offline after 1 energies 60000 serial 60000";
}

// meters: gives the line's ids in its order and each meter's own settings, which it takes from
// the line where it gives none; a reload sees a meter's settings change.
void TestCli::configMeters()
{
    QFETCH(QByteArray, meters);
    QFETCH(QString, ids);
    QFETCH(QString, own);
    QString error;
    const auto site = parseServeConfig("lines:\n  - port: /dev/ttyX\n" + meters,
                                       QStringLiteral("s.yml"), error);
    QVERIFY2(site, qPrintable(error));
    const ServeLine &l = site->lines.front();
    QStringList idTexts;
    for (int id : l.link.ids)
        idTexts << QString::number(id);
    QCOMPARE(idTexts.join(QLatin1Char(',')), ids);
    QStringList words;
    for (const auto &[id, m] : l.poll.meters) {
        words << QStringLiteral("%1: timeout %2 gap %3 retries %4 offline after %5 energies %6 "
                                "serial %7")
                     .arg(id)
                     .arg(m.timing.timeoutMs)
                     .arg(m.timing.gapMs)
                     .arg(m.retries)
                     .arg(m.offlineAfter)
                     .arg(m.reads.energyMs)
                     .arg(m.reads.serialMs);
    }
    QCOMPARE(words.join(QStringLiteral("; ")), own);
    // Another time-out for one meter is another line to a reload.
    const QByteArray other = QByteArray(meters).replace("timeout: 400", "timeout: 900");
    if (other != meters) {
        const auto changed = parseServeConfig("lines:\n  - port: /dev/ttyX\n" + other,
                                              QStringLiteral("s.yml"), error);
        QVERIFY2(changed, qPrintable(error));
        QCOMPARE(changedOptions(l.given, changed->lines.front().given), QStringList{"meters"});
    }
}

void TestCli::configErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    QString given;
    QVERIFY(!parseServeConfig(file, QStringLiteral("s.yml"), given));
    QCOMPARE(given, error);
}

// --config and --check-config read the file; no other option goes with them.
void TestCli::configFile()
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.yml");
    const QString bad = dir.filePath("bad.yml");
    {
        QFile f(good);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("lines:\n  - port: /dev/ttyA\n    name: hall\n  - port: tcp://h\n");
        QFile b(bad);
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.write("lines:\n  - port: /dev/ttyA\n    gap: -1\n");
    }
    const Outcome served = parse("serve", {"--config", good});
    QCOMPARE(served.status, -1);
    QCOMPARE(served.text, QStringLiteral("2 lines"));
    const Outcome checked = parse("serve", {"--check-config", good});
    QCOMPARE(checked.status, 0);
    QCOMPARE(checked.text, "vt480 serve: " + good + ": can be served: 2 lines: hall, tcp://h\n");
    for (const char *option : {"--config", "--check-config"}) {
        const Outcome refused = parse("serve", {option, bad});
        QCOMPARE(refused.status, 2);
        QCOMPARE(refused.text, "vt480 serve: " + bad + ":3: gap -1: give milliseconds from 0 to 10000\n");
    }
    // A file that others may change is not served.
    QVERIFY(QFile::setPermissions(good, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                            QFile::WriteOther));
    QCOMPARE(parse("serve", {"--check-config", good}).text,
             "vt480 serve: cannot read " + good + ": mode 0606 lets others change it; chmod go-w " +
                 good + "\n");
    QCOMPARE(parse("serve", {"--config", dir.filePath("none.yml")}).text,
             "vt480 serve: cannot read " + dir.filePath("none.yml") + ": No such file or directory\n");
    for (const QStringList &args :
         {QStringList{"--config", good, "--id", "2"}, QStringList{"--listen", "none", "--config", good},
          QStringList{"--config", good, "--check-config", good}}) {
        const Outcome o = parse("serve", args);
        QCOMPARE(o.status, 2);
        QVERIFY2(o.text.contains(args.contains("--id") ? "--id: with --config, the settings are the file's"
                                 : args.contains("--listen") ? "--listen: with --config"
                                                             : "--check-config: with --config"),
                 qPrintable(o.text));
    }
}

// The example site file that the package installs is served as it is, and names every key a
// site file takes (commented out where it is optional), so that an administrator starts from
// it rather than from the manual.
void TestCli::exampleSiteFile()
{
    QFile file(QStringLiteral(EXAMPLE_SITE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QString error;
    QVERIFY2(parseServeConfig(text, QStringLiteral("serve.yml"), error), qPrintable(error));
    QStringList keys{"listen", "web-config", "mqtt", "lines", "name"};
    keys += lineOptionNames();
    for (const QString &option : mqttOptionNames())
        keys << (option == QLatin1String("mqtt") ? QStringLiteral("url") : QString(option).remove(QStringLiteral("mqtt-")));
    for (const QString &key : keys) {
        const QRegularExpression given(QStringLiteral("^[ #]*(- )?%1:").arg(QRegularExpression::escape(key)),
                                       QRegularExpression::MultilineOption);
        QVERIFY2(given.match(QString::fromUtf8(text)).hasMatch(), qPrintable(key));
    }
}

// The file's relative paths: the service's credentials when systemd hands it some, the file's
// folder otherwise; absolute ones as they are.
void TestCli::configPaths_data()
{
    QTest::addColumn<bool>("credentials");
    QTest::newRow("from the file's folder") << false;
    QTest::newRow("credentials") << true;
}

void TestCli::configPaths()
{
    QFETCH(bool, credentials);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("serve.yml");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("web-config: web-config.yml\nmqtt:\n  url: mqtts://broker.lan\n  user: vt480\n"
                "  password-file: mqtt-password\n  ca: /etc/ssl/site-ca.pem\n"
                "lines:\n  - port: /dev/ttyA\n");
    }
    const QString from = credentials ? QStringLiteral("/run/credentials/vt480-serve.service")
                                     : dir.path();
    const QByteArray before = qgetenv("CREDENTIALS_DIRECTORY");
    const auto restore = qScopeGuard([&before] {
        if (before.isNull())
            qunsetenv("CREDENTIALS_DIRECTORY");
        else
            qputenv("CREDENTIALS_DIRECTORY", before);
    });
    if (credentials)
        qputenv("CREDENTIALS_DIRECTORY", from.toUtf8());
    else
        qunsetenv("CREDENTIALS_DIRECTORY");
    QString error;
    const auto site = loadServeConfig(file, error);
    QVERIFY2(site, qPrintable(error));
    QCOMPARE(site->webConfig, from + "/web-config.yml");
    QVERIFY(site->mqtt);
    QCOMPARE(site->mqtt->passwordFile, from + "/mqtt-password");
    QCOMPARE(site->mqtt->caFile, QStringLiteral("/etc/ssl/site-ca.pem"));
    // A site's one connection is named after the host and the file, not a port.
    QVERIFY2(site->mqtt->instance.endsWith(QLatin1String("-serve")), qPrintable(site->mqtt->instance));
    QVERIFY(!site->mqtt->instance.contains(QLatin1String("ttyA")));
}

// --check-config opens each file that the site file names, as serve would; one that cannot be
// read or is unsafe is said at the key that names it.
void TestCli::checkConfigFiles_data()
{
    QTest::addColumn<QString>("fault"); // what is wrong, set up by the test
    QTest::addColumn<QString>("said");  // DIR: the case's folder; SITE: DIR/site/serve.yml

    const QString tab = QStringLiteral("SITE:%1: %2: cannot read DIR/site/%3: %4");
    QTest::newRow("all there") << "none" << "vt480 serve: SITE: can be served: 1 line: /dev/ttyA";
    QTest::newRow("web-config missing")
        << "web-config missing" << tab.arg(1).arg("web-config", "web.yml", "No such file or directory");
    QTest::newRow("web-config others may change")
        << "web-config 0666" << tab.arg(1).arg("web-config", "web.yml", "mode 0666 lets others change "
                                               "it; chmod go-w DIR/site/web.yml");
    QTest::newRow("web-config a FIFO")
        << "web-config fifo" << tab.arg(1).arg("web-config", "web.yml", "a FIFO, not a regular file");
    QTest::newRow("password file missing")
        << "password missing"
        << tab.arg(5).arg("mqtt.password-file", "pw", "No such file or directory");
    QTest::newRow("password file another's")
        << "password another's"
        << tab.arg(5).arg("mqtt.password-file", "pw", "owned by uid 65534 (nobody), not by root; chown it");
    QTest::newRow("CA file missing")
        << "ca missing" << tab.arg(6).arg("mqtt.ca", "ca.pem", "No such file or directory");
    QTest::newRow("site in a folder anyone may change")
        << "site folder 0777"
        << "cannot read SITE: in the folder DIR/site, whose mode 0777 lets others swap the file "
           "(only root's sticky folders, as /tmp, may be shared)";
    QTest::newRow("web-config with a tab")
        << "web-config tab" << "DIR/site/web.yml:2: a tab in the indentation: YAML indents with spaces only";
    // A capture is written, not read: its folder must be there, and nothing but a plain file in
    // its place.
    QTest::newRow("capture's folder missing")
        << "capture nodir/line.pcap"
        << "SITE:9: capture: cannot write DIR/site/nodir/line.pcap: no folder DIR/site/nodir";
    QTest::newRow("capture a FIFO")
        << "capture fifo.pcap" << "SITE:9: capture: cannot write DIR/site/fifo.pcap: not a plain file";
    QTest::newRow("capture where it may be") << "capture line.pcap"
                                             << "vt480 serve: SITE: can be served: 1 line: /dev/ttyA";
}

void TestCli::checkConfigFiles()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);
    if (fault.contains(QLatin1String("another's")) && geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString site = dir.filePath(QStringLiteral("site"));
    QVERIFY(QDir().mkdir(site));
    const auto write = [&site](const char *name, const QByteArray &content, mode_t mode) {
        const QString path = site + QLatin1Char('/') + QLatin1String(name);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() &&
               ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    const QByteArray pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    const QByteArray hash = "$2b$04$5x1N2sDte.KHWRGalNNstuA/Tud3ynRH2c4qIAXME4O6XWvoPOGka";
    const QByteArray capture = fault.startsWith(QLatin1String("capture "))
                                   ? "    capture: " + fault.mid(8).toUtf8() + "\n"
                                   : QByteArray();
    QVERIFY(write("serve.yml", "web-config: web.yml\nmqtt:\n  url: mqtts://broker.lan\n  user: vt480\n"
                               "  password-file: pw\n  ca: ca.pem\nlines:\n  - port: /dev/ttyA\n" + capture,
                  0644));
    if (fault == QLatin1String("capture fifo.pcap"))
        QCOMPARE(::mkfifo(QFile::encodeName(site + "/fifo.pcap").constData(), 0600), 0);
    if (fault != QLatin1String("web-config missing") && fault != QLatin1String("web-config fifo"))
        QVERIFY(write("web.yml", fault == QLatin1String("web-config tab") ? "basic_auth_users:\n\tvt480: x\n"
                                                                          : "basic_auth_users:\n  vt480: " + hash + "\n",
                      fault == QLatin1String("web-config 0666") ? 0666 : 0644));
    if (fault == QLatin1String("web-config fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(site + "/web.yml").constData(), 0644), 0);
    if (fault != QLatin1String("password missing"))
        QVERIFY(write("pw", "secret\n", 0600));
    if (fault == QLatin1String("password another's"))
        QCOMPARE(::chown(QFile::encodeName(site + "/pw").constData(), 65534, gid_t(-1)), 0);
    if (fault != QLatin1String("ca missing"))
        QVERIFY(write("ca.pem", pem, 0644));
    QCOMPARE(::chmod(QFile::encodeName(site).constData(), fault == QLatin1String("site folder 0777") ? 0777 : 0755), 0);
    // The file's folder, not a service's credentials.
    const QByteArray credentials = qgetenv("CREDENTIALS_DIRECTORY");
    const auto restore = qScopeGuard([&credentials] {
        if (!credentials.isNull())
            qputenv("CREDENTIALS_DIRECTORY", credentials);
    });
    qunsetenv("CREDENTIALS_DIRECTORY");
    const QString file = site + QStringLiteral("/serve.yml");
    const Outcome o = parse(QStringLiteral("serve"), {"--check-config", file});
    const QString expected = QString(said).replace(QStringLiteral("SITE"), file).replace(QStringLiteral("DIR"), dir.path());
    if (fault == QLatin1String("none") || fault == QLatin1String("capture line.pcap")) {
        QCOMPARE(o.status, 0);
        QCOMPARE(o.text, expected + QLatin1Char('\n'));
        return;
    }
    QCOMPARE(o.status, 2);
    QCOMPARE(o.text, QStringLiteral("vt480 serve: ") + expected + QLatin1Char('\n'));
}

// The README's example of a file, which the walkthroughs build on, is one that serve takes.
void TestCli::configExample()
{
    QFile readme(QStringLiteral(README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QByteArray text = readme.readAll();
    const int section = text.indexOf("#### A site in one file");
    const int start = text.indexOf("```yaml\n", section) + 8;
    const int end = text.indexOf("```", start);
    QVERIFY(section > 0 && start > section && end > start);
    QString error;
    const auto site = parseServeConfig(text.mid(start, end - start), QStringLiteral("README"), error);
    QVERIFY2(site, qPrintable(error));
    QCOMPARE(site->lines.size(), size_t(2));
    QCOMPARE(site->lines[0].link.ids, (QVector<int>{1, 2, 7}));
    QCOMPARE(site->lines[1].link.port, QStringLiteral("tcp://10.0.0.5:502"));
    QCOMPARE(site->lines[1].poll.intervalMs, 2000);
    QVERIFY(site->mqtt && site->mqtt->tls);
}

void TestCli::reloadPlan_data()
{
    QTest::addColumn<QByteArray>("before"); // the lines: of the file served
    QTest::addColumn<QByteArray>("after");  // the lines: of the file read again
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<int>>("runningAs"); // per line read: the running line it goes on as
    const QByteArray a = "  - {name: board A, port: /dev/ttyA, id: 1}\n";
    const QByteArray b = "  - {name: board B, port: /dev/ttyB, id: 2}\n";
    const QByteArray c = "  - {port: /dev/ttyC}\n";
    QTest::newRow("nothing changed")
        << a + b << a + b << "reloaded s.yml: 2 lines served, 2 unchanged, 0 stopped, 0 started"
        << QVector<int>{0, 1};
    QTest::newRow("one added, one removed")
        << a + b << a + c
        << QStringLiteral("reloaded s.yml: 2 lines served, 1 unchanged, 1 stopped (board B), "
                          "1 started (/dev/ttyC)")
        << QVector<int>{0, -1};
    QTest::newRow("keys of a named line changed")
        << a + b << a + "  - {name: board B, port: /dev/ttyB, id: [2, 3], interval: 2}\n"
        << "reloaded s.yml: 2 lines served, 1 unchanged, 1 changed (board B: id, interval), "
           "0 stopped, 0 started"
        << QVector<int>{0, -1};
    QTest::newRow("a named line moved to another port")
        << a << QByteArray("  - {name: board A, port: /dev/ttyZ, id: 1}\n")
        << "reloaded s.yml: 1 lines served, 0 unchanged, 1 changed (board A: port), 0 stopped, "
           "0 started"
        << QVector<int>{-1};
    QTest::newRow("a line without a name: known by its port")
        << c << QByteArray("  - {port: /dev/ttyC, timeout: 400}\n")
        << "reloaded s.yml: 1 lines served, 0 unchanged, 1 changed (/dev/ttyC: timeout), "
           "0 stopped, 0 started"
        << QVector<int>{-1};
    QTest::newRow("renamed: stopped and started")
        << a << QByteArray("  - {name: board Z, port: /dev/ttyA, id: 1}\n")
        << "reloaded s.yml: 1 lines served, 0 unchanged, 1 stopped (board A), 1 started (board Z)"
        << QVector<int>{-1};
    QTest::newRow("reordered") << a + b << b + a
                               << "reloaded s.yml: 2 lines served, 2 unchanged, 0 stopped, 0 started"
                               << QVector<int>{1, 0};
}

void TestCli::reloadPlan()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QString, text);
    QFETCH(QVector<int>, runningAs);
    QString error;
    const auto running = parseServeConfig("lines:\n" + before, QStringLiteral("s.yml"), error);
    QVERIFY2(running, qPrintable(error));
    const auto read = parseServeConfig("lines:\n" + after, QStringLiteral("s.yml"), error);
    QVERIFY2(read, qPrintable(error));
    const ReloadPlan plan = planReload(running->lines, read->lines);
    QCOMPARE(plan.text(QStringLiteral("s.yml"), read->lines.size()), text);
    QCOMPARE(QVector<int>(plan.runningAs.begin(), plan.runningAs.end()), runningAs);
    for (size_t i = 0; i < plan.keep.size(); ++i)
        QCOMPARE(bool(plan.keep[i]), runningAs.contains(int(i)));
}

// Every site-wide key of the file: a reload that changes it names it in its warning (none
// is applied on a reload).
void TestCli::reloadSiteKeys_data()
{
    QTest::addColumn<QByteArray>("before"); // site-wide settings, before the lines
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("keys");
    const QByteArray mqtt = "mqtt:\n  url: mqtts://broker.lan\n  user: vt480\n";
    QTest::newRow("none") << mqtt << mqtt << QStringList();
    QTest::newRow("listen") << QByteArray("listen: 127.0.0.1:9481\n")
                            << QByteArray("listen: 127.0.0.1:9482\n") << QStringList{"listen"};
    QTest::newRow("listen, given where it was the default")
        << QByteArray() << QByteArray("listen: 127.0.0.1:9481\n") << QStringList{"listen"};
    QTest::newRow("web-config") << QByteArray("web-config: a.yml\n")
                                << QByteArray("web-config: b.yml\n") << QStringList{"web-config"};
    QTest::newRow("mqtt added") << QByteArray() << mqtt << QStringList{"mqtt.url", "mqtt.user"};
    QTest::newRow("mqtt.url") << mqtt << QByteArray("mqtt:\n  url: mqtts://other.lan\n  user: vt480\n")
                              << QStringList{"mqtt.url"};
    QTest::newRow("mqtt.user") << mqtt << QByteArray("mqtt:\n  url: mqtts://broker.lan\n  user: other\n")
                               << QStringList{"mqtt.user"};
    const std::pair<const char *, const char *> added[] = {
        {"password-file", "pw"}, {"ca", "ca.pem"},    {"topic", "site/b"},
        {"discovery", "none"},   {"instance", "hall"}, {"interval", "30"},
        {"forget", "12345678"},     {"keepalive", "60"},
    };
    for (const auto &[key, value] : added)
        QTest::newRow(key) << mqtt << mqtt + "  " + key + ": " + value + "\n"
                           << QStringList{QStringLiteral("mqtt.") + key};
}

void TestCli::reloadSiteKeys()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, keys);
    const QByteArray lines = "lines:\n  - port: /dev/ttyX\n";
    QString error;
    const auto running = parseServeConfig(before + lines, QStringLiteral("s.yml"), error);
    QVERIFY2(running, qPrintable(error));
    const auto read = parseServeConfig(after + lines, QStringLiteral("s.yml"), error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(siteChanges(*running, *read), keys);
}

// A URL that may hold a password is refused without being echoed, whether QUrl finds it valid
// or not, on the command line and in a site file that --check-config reads.
void TestCli::mqttPasswordNotEchoed_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("fault"); // empty: the user information's message
    QTest::newRow("port out of range") << "mqtt://user:s3cr3t@127.0.0.1:99999" << "s3cr3t" << "";
    QTest::newRow("password alone") << "mqtts://:pw@host" << "pw" << "";
    QTest::newRow("no host") << "mqtt://u:p@" << "u:p" << "";
    QTest::newRow("blank in the host") << "mqtt://user:s3cr3t@bro ker" << "s3cr3t" << "";
    QTest::newRow("IPv6 without its bracket") << "mqtt://user:s3cr3t@[::1" << "s3cr3t" << "";
    QTest::newRow("path") << "mqtt://user:s3cr3t@broker/x" << "s3cr3t" << "";
    QTest::newRow("@ in the password") << "mqtt://user:s3@cr3t@broker" << "s3@cr3t" << "";
    QTest::newRow("no slashes") << "mqtt:user:s3cr3t@broker" << "s3cr3t" << "";
    // Without an '@': the password where a port, a query or a path would be.
    const QString notAUrl = QStringLiteral("not a URL, or a port that is not a number from 1 to 65535");
    QTest::newRow("password in a query") << "mqtt://broker.lan?password=s3cr3t" << "s3cr3t"
                                         << "a query (?...) after the host";
    QTest::newRow("user and password, no @") << "mqtt://user:s3cr3t" << "s3cr3t" << notAUrl;
    QTest::newRow("password as the port") << "mqtt://broker.lan:s3cr3t" << "s3cr3t" << notAUrl;
    QTest::newRow("numeric password as the port") << "mqtt://broker.lan:123456789" << "123456789" << notAUrl;
    QTest::newRow("password as the path") << "mqtt://broker.lan/s3cr3t" << "s3cr3t"
                                          << "a path after the host";
    QTest::newRow("password after a #") << "mqtts://broker.lan#s3cr3t" << "s3cr3t"
                                        << "a fragment (#...) after the host";
    QTest::newRow("password as the scheme") << "s3cr3t://broker.lan" << "s3cr3t"
                                            << "a scheme other than mqtt:// or mqtts://";
}

void TestCli::mqttPasswordNotEchoed()
{
    QFETCH(QString, url);
    QFETCH(QString, secret);
    QFETCH(QString, fault);
    const QString said =
        fault.isEmpty()
            ? QStringLiteral("--mqtt: a user or password in the URL; give --mqtt-user and "
                             "--mqtt-password-file")
            : QStringLiteral("--mqtt: %1 (the URL is not repeated: it may hold a password); "
                             "give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                  .arg(fault);
    const Outcome o = parse(QStringLiteral("serve"), {"--port", "/dev/ttyX", "--mqtt", url});
    QVERIFY2(!o.text.contains(secret), qPrintable(o.text));
    QCOMPARE(o.text, usageError(QStringLiteral("serve"), said));
    QCOMPARE(o.status, 2);

    // The same URL in a site file, checked.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("s.yml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QString quoted = QString(url).replace(QLatin1Char('\''), QStringLiteral("''"));
    file.write("mqtt:\n  url: '" + quoted.toUtf8() + "'\nlines:\n  - port: /dev/ttyA\n");
    file.close();
    const Outcome checked = parse(QStringLiteral("serve"), {"--check-config", path});
    QVERIFY2(!checked.text.contains(secret), qPrintable(checked.text));
    QVERIFY2(checked.text.contains(path + QStringLiteral(":2: mqtt.url")), qPrintable(checked.text));
    QCOMPARE(checked.status, 2);
}

void TestCli::help_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("parts");
    const QStringList link{"--port <PORT>", "--baud <BAUD>",
                           "Baud rate: 1200, 2400, 4800, 9600 (default) or 19200."};
    QTest::newRow("read") << "read" << QStringList{"--id", "999", "--help"}
                          << QStringList{"Modbus id, 1 (default) to 247."} + link;
    QTest::newRow("watch") << "watch" << QStringList{"-h"}
                           << QStringList{"Modbus ids, 1 to 247: one (default 1)"} + link;
    QTest::newRow("screens") << "screens" << QStringList{"set", "--help"}
                             << QStringList{"Usage: vt480 screens [options] [set]",
                                            "its 10 screen slots", "auto-screen count, 1 to 10.",
                                            "item of slot K (1 to 10)",
                                            "\n  2048  \"Import - kWh\"\n  2304  \"Export- kWh\"\n",
                                            "\n    14  \"Power Factor\"\n"};
    QTest::newRow("scan") << "scan" << QStringList{"--help"}
                          << QStringList{"(default:", "9600, 19200, 4800, 2400, 1200);", "repeatable, the lists joined.",
                                         "--ids <IDS>"};
}

void TestCli::help()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(QStringList, parts);
    // Help wins over every other argument, and is not printed by the parse.
    const Outcome o = parse(command, args);
    QCOMPARE(o.status, 0);
    QVERIFY2(o.text.startsWith(QStringLiteral("Usage: vt480 %1 [options]").arg(command)),
             qPrintable(o.text));
    // Compared with the blanks squeezed: the help's line breaks move with its longest option.
    for (const QString &part : parts)
        QVERIFY2(o.text.simplified().contains(part.simplified()), qPrintable(part + "\n" + o.text));
}

void TestCli::defaultPort_data()
{
    QTest::addColumn<QList<PortInfo>>("offered");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<int>("status"); // -1: parsed
    QTest::addColumn<QString>("text");
    const PortInfo usb0{"/dev/ttyUSB0", "FT232R USB UART"};
    const PortInfo usb1{"/dev/ttyUSB1", "CP2102 USB to UART Bridge Controller"};
    const PortInfo s1{"/dev/ttyS1", "ttyS1"};
    const PortInfo s0{"/dev/ttyS0", "ttyS0"};
    const PortInfo lowercase{"/dev/ttyACM0", "usb modem"}; // "USB" is matched as written

    QTest::newRow("none") << QList<PortInfo>{} << false << 1
                          << "vt480 read: no USB serial port found (other serial ports: none); "
                             "plug in the dongle, or give the port with --port\n";
    QTest::newRow("others only")
        << QList<PortInfo>{s1, lowercase, s0} << false << 1
        << "vt480 read: no USB serial port found (other serial ports: /dev/ttyACM0, /dev/ttyS0, "
           "/dev/ttyS1); plug in the dongle, or give the port with --port\n";
    QTest::newRow("one among others") << QList<PortInfo>{s0, usb1, s1} << false << -1
                                      << "port /dev/ttyUSB1 baud 9600 ids 1 format text";
    QTest::newRow("several") << QList<PortInfo>{usb1, s0, usb0} << false << 2
                             << usageError("read", "several USB serial ports: /dev/ttyUSB0, "
                                                   "/dev/ttyUSB1; choose one with --port");
    QTest::newRow("listing fails")
        << QList<PortInfo>{usb0} << true << 1
        << "vt480 read: cannot list the serial ports: no sysfs; give one with --port\n";
}

void TestCli::defaultPort()
{
    QFETCH(QList<PortInfo>, offered);
    QFETCH(bool, throws);
    QFETCH(int, status);
    QFETCH(QString, text);
    PortSource ports;
    ports.ports = offered;
    if (throws)
        gc::setEnumerator([]() -> QList<PortInfo> { throw std::runtime_error("no sysfs"); });
    const Outcome o = parse(QStringLiteral("read"), {});
    QCOMPARE(o.text, text);
    QCOMPARE(o.status, status);
}

void TestCli::portsListing_data()
{
    QTest::addColumn<QList<PortInfo>>("offered");
    QTest::addColumn<bool>("all");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    const PortInfo usb0{"/dev/ttyUSB0", "FT232R USB UART"};
    const PortInfo usb1{"/dev/ttyUSB1", "CP2102 USB to UART Bridge Controller"};
    const PortInfo s0{"/dev/ttyS0", "ttyS0"};
    // Name, description and by-id name (none for these) a line, in name order.
    QTest::newRow("USB ports") << QList<PortInfo>{s0, usb1, usb0} << false << false << 0
                               << QByteArray("/dev/ttyUSB0\tFT232R USB UART\t\n"
                                             "/dev/ttyUSB1\tCP2102 USB to UART Bridge Controller\t\n")
                               << QByteArray();
    QTest::newRow("--all") << QList<PortInfo>{usb1, s0} << true << false << 0
                           << QByteArray("/dev/ttyS0\tttyS0\t\n"
                                         "/dev/ttyUSB1\tCP2102 USB to UART Bridge Controller\t\n")
                           << QByteArray();
    QTest::newRow("no USB port") << QList<PortInfo>{s0} << false << false << 0 << QByteArray()
                                 << QByteArray("vt480 ports: no USB serial port found (vt480 "
                                               "ports --all lists every serial port)\n");
    QTest::newRow("listing fails") << QList<PortInfo>{usb0} << true << true << 1 << QByteArray()
                                   << QByteArray("vt480 ports: cannot list the serial ports: no "
                                                 "sysfs\n");
}

void TestCli::portsListing()
{
    QFETCH(QList<PortInfo>, offered);
    QFETCH(bool, all);
    QFETCH(bool, throws);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    PortSource ports;
    ports.ports = offered;
    if (throws)
        gc::setEnumerator([]() -> QList<PortInfo> { throw std::runtime_error("no sysfs"); });
    PortsOptions options;
    options.all = all;
    CapturedFd capturedOut(STDOUT_FILENO);
    CapturedFd capturedErr(STDERR_FILENO);
    const int got = runPorts(options);
    const QByteArray gotErr = capturedErr.take();
    const QByteArray gotOut = capturedOut.take();
    QCOMPARE(gotOut, out);
    QCOMPARE(gotErr, err);
    QCOMPARE(got, status);
}

void TestCli::lockHolder_data()
{
    QTest::addColumn<QByteArray>("locks");
    QTest::addColumn<qint64>("pid");
    // The file: device 0:26 (hexadecimal 00:1a), inode 3, as for /dev/pts/0.
    const QByteArray held = "1: FLOCK  ADVISORY  WRITE 4430 00:1a:3 0 EOF\n";
    QTest::newRow("held") << held << qint64(4430);
    QTest::newRow("among others")
        << QByteArray("1: POSIX  ADVISORY  WRITE 611 00:19:1042 0 EOF\n"
                      "2: FLOCK  ADVISORY  WRITE 77 00:1a:30 0 EOF\n" + held)
        << qint64(4430);
    QTest::newRow("a waiter is no holder")
        << QByteArray("1: FLOCK  ADVISORY  WRITE 4430 00:1a:3 0 EOF\n"
                      "1: -> FLOCK  ADVISORY  WRITE 99 00:1a:3 0 EOF\n")
        << qint64(4430);
    QTest::newRow("another inode") << QByteArray("1: FLOCK  ADVISORY  WRITE 4430 00:1a:33 0 EOF\n")
                                   << qint64(0);
    QTest::newRow("another device") << QByteArray("1: FLOCK  ADVISORY  WRITE 4430 00:1b:3 0 EOF\n")
                                    << qint64(0);
    QTest::newRow("none") << QByteArray() << qint64(0);
    QTest::newRow("cut short") << QByteArray("1: FLOCK  ADVISORY  WRITE 4430") << qint64(0);
    QTest::newRow("no number") << QByteArray("1: FLOCK  ADVISORY  WRITE x 00:1a:3 0 EOF\n")
                               << qint64(0);
}

void TestCli::lockHolder()
{
    QFETCH(QByteArray, locks);
    QFETCH(qint64, pid);
    QCOMPARE(vt480::lockHolder(locks, makedev(0, 26), 3), pid);
}

void TestCli::portHolderText_data()
{
    QTest::addColumn<QByteArray>("cmdline"); // NUL-separated, as /proc gives it
    QTest::addColumn<QString>("text");
    const QString serve = QStringLiteral("vt480 serve, process 42, holds it");
    // A command line with | between the arguments.
    const auto args = [](const char *text) { return QByteArray(text).replace('|', '\0'); };
    QTest::newRow("another program") << args("/usr/bin/minicom|-D|/dev/ttyUSB0|")
                                     << "minicom, process 42, holds it";
    QTest::newRow("serve with a gateway")
        << args("/usr/bin/vt480|serve|--modbus-listen|127.0.0.1:1502|")
        << serve + "; reach the line through its gateway with --port tcp://127.0.0.1:1502";
    QTest::newRow("every interface, = form")
        << args("vt480|serve|--modbus-listen=0.0.0.0:1600|")
        << serve + "; reach the line through its gateway with --port tcp://127.0.0.1:1600";
    QTest::newRow("IPv6, one dash")
        << args("vt480|serve|-modbus-listen|[::]:1502|")
        << serve + "; reach the line through its gateway with --port tcp://[::1]:1502";
    QTest::newRow("a port the system chose")
        << args("vt480|serve|--modbus-listen|127.0.0.1:0|")
        << serve + "; reach the line through its gateway, at the address its \"serving Modbus "
                   "TCP on\" line names, with --port tcp://ADDR:PORT";
    QTest::newRow("an address serve would not take")
        << args("vt480|serve|--modbus-listen|evil;rm -rf:1|")
        << serve + "; reach the line through its gateway, at the address its \"serving Modbus "
                   "TCP on\" line names, with --port tcp://ADDR:PORT";
    QTest::newRow("serve without one")
        << args("/usr/bin/vt480|serve|--port|/dev/ttyUSB0|")
        << serve + "; to share the line, start serve with --modbus-listen 127.0.0.1:1502 and "
                   "give the tools --port tcp://127.0.0.1:1502";
    QTest::newRow("another vt480 command") << args("vt480|watch|")
                                           << "vt480, process 42, holds it";
    // A name with control characters would reach the user's terminal.
    QTest::newRow("escapes in the name") << args("/tmp/\x1b]0;pwned\x07x|")
                                         << "?]0;pwned?x, process 42, holds it";
    QTest::newRow("hidden or gone") << QByteArray() << "a program, process 42, holds it";
    // Its site file, as the holder's working directory (/etc/vt480 here) names it, which this
    // process could not read: the file is named.
    QTest::newRow("serve with a site file")
        << args("/usr/bin/vt480|serve|--config|serve.yml|")
        << serve + "; reach the line through the gateway that its line in /etc/vt480/serve.yml "
                   "gives (modbus-listen), if any, with --port tcp://ADDR:PORT";
}

void TestCli::portHolderText()
{
    QFETCH(QByteArray, cmdline);
    QFETCH(QString, text);
    QCOMPARE(vt480::describeHolder(42, cmdline, QStringLiteral("/etc/vt480")).text(), text);
}

void TestCli::ignoredSignalStaysIgnored()
{
    // As nohup or a non-interactive shell's background job leaves them: SIGINT ignored,
    // SIGTERM with a handler of the caller's.
    setHandler(SIGINT, SIG_IGN);
    setHandler(SIGTERM, ownHandler);
    {
        vt480::StopFlag stop;
        QVERIFY2(stop.setupError().isEmpty(), qPrintable(stop.setupError()));
        vt480::SignalGuard guard(stop);
        QVERIFY(currentHandler(SIGINT) == SIG_IGN);
        QVERIFY(currentHandler(SIGTERM) != ownHandler);
        std::raise(SIGINT);
        QVERIFY(!stop.requested());
        std::raise(SIGTERM);
        QVERIFY(stop.requested());
        QCOMPARE(stop.stopSignal(), int(SIGTERM));
        QVERIFY(stop.waitFor(60000)); // woken at once, not after the minute
        QCOMPARE(int(ownHandlerCalls), 0);
    }
    // Each signal has what it had before the guard.
    QVERIFY(currentHandler(SIGINT) == SIG_IGN);
    QVERIFY(currentHandler(SIGTERM) == ownHandler);
    setHandler(SIGINT, SIG_DFL);
    setHandler(SIGTERM, SIG_DFL);
}

void TestCli::stopFlagWithoutPipeIsAnError()
{
    // Every descriptor below the limit in use: the flag's pipe cannot be made.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = dup(0)) >= 0;)
        held.push_back(fd);
    QString error;
    {
        vt480::StopFlag stop;
        error = stop.setupError();
    }
    for (int fd : held)
        close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QCOMPARE(error, QStringLiteral("cannot set up the pipe that wakes a wait for a signal: Too "
                                   "many open files"));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
