// SPDX-License-Identifier: MIT
// vt480 serve's command line: the line, where to serve, MQTT and the Modbus TCP gateway.
#include "serveoptions.h"

#include "mqttoptions.h"
#include "portaddress.h"
#include "textforms.h"

#include <QSysInfo>

#include <algorithm>
#include <cmath>

namespace vt480::cli {

namespace {

// The listening address of `option`, or the usage error for it, with the usual ones of that
// option as examples.
std::optional<Halt> parseListen(const CommandLine &cl, const QString &option,
                                const QString &value, int port,
                                std::optional<sys::ListenAddress> &out)
{
    out = sys::ListenAddress::parse(value);
    // systemd's sockets are the web server's alone.
    if (out && out->systemd && option != QLatin1String("--listen"))
        return cl.usageError(QStringLiteral("%1 systemd: only --listen takes systemd's sockets; "
                                            "give an address and a port, such as 127.0.0.1:%2")
                                 .arg(option)
                                 .arg(port));
    if (out)
        return std::nullopt;
    return cl.usageError(QStringLiteral("%1 %2: give an IPv4 address and a port, or an IPv6 "
                                        "address in brackets and a port, such as 127.0.0.1:%3, "
                                        "0.0.0.0:%3 or [::1]:%3")
                             .arg(option, value)
                             .arg(port));
}

// The port vt480 serve listens on unless told otherwise.
constexpr int defaultHttpPort = 9480;

// The port in the examples of --modbus-listen: the protocol's own, 502, needs root.
constexpr int exampleModbusPort = 1502;

// The Modbus TCP gateway's options: where it listens, and whether clients may write.
struct GatewayOptions
{
    QCommandLineOption listen{
        QStringLiteral("modbus-listen"),
        QStringLiteral("Serve the meters to Modbus TCP clients too, on this address and TCP "
                       "port (port 0: any free one; an IPv6 address in brackets), such as "
                       "127.0.0.1:%1; by default not at all. Clients read with functions 03 "
                       "and 04.")
            .arg(exampleModbusPort),
        QStringLiteral("ADDR:PORT")};
    QCommandLineOption allowWrite{
        QStringLiteral("modbus-allow-write"),
        QStringLiteral("Let Modbus TCP clients write to the meters too (functions 06 and 16), "
                       "as vt480 screens set does.")};
    QCommandLineOption maxAge{
        QStringLiteral("gateway-max-age"),
        QStringLiteral("Answer a client's read of words that the polling read less than S "
                       "seconds ago with the meter's reply to the polling (default: one poll "
                       "period and a half; 0: every read from the line)."),
        QStringLiteral("S")};
    QCommandLineOption maxAgeFor{
        QStringLiteral("gateway-max-age-for"),
        QStringLiteral("The bound of --gateway-max-age for the clients from some addresses, "
                       "comma-separated, such as 10.0.0.7=0,192.168.1.0/24=5: an address or a "
                       "prefix, and S (0: every read from the line); a client in several takes "
                       "the narrowest."),
        QStringLiteral("RANGE=S")};

    void addTo(CommandLine &cl) const
    {
        cl.addOption(listen);
        cl.addOption(allowWrite);
        cl.addOption(maxAge);
        cl.addOption(maxAgeFor);
    }

    // --gateway-max-age-for's rules into `rules`; a usage error for a bad or repeated range.
    std::optional<Halt> parseRules(const CommandLine &cl, std::vector<gateway::MaxAgeFor> &rules) const
    {
        // A site names a few hosts and subnets; each client's connection looks them all up.
        constexpr int mostRules = 64;
        const QString given = cl.value(maxAgeFor);
        const QStringList items = given.split(QLatin1Char(','));
        if (items.size() > mostRules)
            return cl.usageError(QStringLiteral("--gateway-max-age-for: %1 ranges, more than %2")
                                     .arg(items.size())
                                     .arg(mostRules));
        for (const QString &item : items) {
            const int equals = int(item.lastIndexOf(QLatin1Char('=')));
            const auto range = sys::AddressRange::parse(item.left(equals));
            const auto seconds = textforms::parseNumber(item.mid(equals + 1));
            if (equals < 0 || !range || !seconds || !std::isfinite(*seconds) || *seconds < 0 ||
                *seconds > 86400)
                return cl.usageError(
                    QStringLiteral("--gateway-max-age-for %1: give ADDRESS[/PREFIX]=S, "
                                   "comma-separated, such as 10.0.0.7=0,192.168.1.0/24=5 (the "
                                   "bits past the prefix 0, S from 0 to 86400)")
                        .arg(item));
            for (const gateway::MaxAgeFor &rule : rules) {
                if (rule.from == *range)
                    return cl.usageError(QStringLiteral("--gateway-max-age-for %1: %2 given twice")
                                             .arg(item, range->text()));
            }
            rules.push_back({*range, int(std::lround(*seconds * 1000))});
        }
        return std::nullopt;
    }

    // The settings, none without --modbus-listen; a usage error for a bad or lone option.
    std::optional<Halt> parse(const CommandLine &cl, std::optional<GatewaySettings> &out) const
    {
        if (!cl.isSet(listen)) {
            for (const QCommandLineOption *o : {&allowWrite, &maxAge, &maxAgeFor}) {
                if (cl.isSet(*o))
                    return cl.usageError(QStringLiteral("--%1 needs --modbus-listen")
                                             .arg(o->names().constFirst()));
            }
            return std::nullopt;
        }
        GatewaySettings s;
        std::optional<sys::ListenAddress> address;
        if (auto halt = parseListen(cl, QStringLiteral("--modbus-listen"), cl.value(listen),
                                    exampleModbusPort, address))
            return halt;
        s.address = *address;
        s.allowWrite = cl.isSet(allowWrite);
        if (cl.isSet(maxAge)) {
            int ms = 0;
            if (auto halt = parseSeconds(cl, maxAge, ms))
                return halt;
            s.maxAgeMs = ms;
        }
        if (cl.isSet(maxAgeFor)) {
            if (auto halt = parseRules(cl, s.maxAgeFor))
                return halt;
        }
        out = s;
        return std::nullopt;
    }
};

const GatewayOptions &gatewayOptions()
{
    static const GatewayOptions options;
    return options;
}

const QCommandLineOption &captureOption()
{
    static const QCommandLineOption option(
        QStringLiteral("capture"),
        QStringLiteral("Write the line's own exchanges to this file as a capture for Wireshark "
                       "(created 0600; see vt480(1))."),
        QStringLiteral("FILE"));
    return option;
}

const QCommandLineOption &captureSizeOption()
{
    static const QCommandLineOption option(
        QStringLiteral("capture-size"),
        QStringLiteral("The capture's size in MB (1 to 1024, default 10): beyond it the file "
                       "becomes FILE.1 and a new one begins."),
        QStringLiteral("MB"), QStringLiteral("10"));
    return option;
}

std::optional<Halt> parseCapture(const CommandLine &cl, ServeLine &line)
{
    line.capture = cl.value(captureOption());
    if (cl.isSet(captureOption()) && (line.capture.isEmpty() || line.capture == QLatin1String("-")))
        return cl.usageError(QStringLiteral("--capture: give a file name"));
    bool ok = false;
    const int mb = cl.value(captureSizeOption()).toInt(&ok);
    if (!ok || mb < 1 || mb > 1024)
        return cl.usageError(QStringLiteral("--capture-size must be 1 to 1024 (MB)"));
    if (cl.isSet(captureSizeOption()) && !cl.isSet(captureOption()))
        return cl.usageError(QStringLiteral("--capture-size: goes with --capture"));
    line.captureBytes = qint64(mb) << 20;
    return std::nullopt;
}

const QCommandLineOption &listenOption()
{
    static const QCommandLineOption option(
        QStringLiteral("listen"),
        QStringLiteral("Address and TCP port to serve on (port 0: any free one; an IPv6 address "
                       "in brackets); default 127.0.0.1:%1, 0.0.0.0:%1 for every interface; "
                       "systemd: the sockets of systemd's socket activation; none: no HTTP, "
                       "for --mqtt or --modbus-listen alone.")
            .arg(defaultHttpPort),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:%1").arg(defaultHttpPort));
    return option;
}

const QCommandLineOption &webConfigOption()
{
    static const QCommandLineOption option(
        QStringLiteral("web-config"),
        QStringLiteral("TLS and basic authentication for the web server, from this YAML file "
                       "in the form that Prometheus exporters read (see vt480(1))."),
        QStringLiteral("FILE"));
    return option;
}

// What --check-config says of a good file.
QByteArray checkedText(const QString &path, const SiteSettings &site)
{
    QStringList names;
    for (const ServeLine &line : site.lines)
        names << line.shownName();
    return messageText(QStringLiteral("%1: can be served: %2 %3: %4")
                           .arg(path)
                           .arg(site.lines.size())
                           .arg(site.lines.size() == 1 ? QStringLiteral("line")
                                                       : QStringLiteral("lines"))
                           .arg(names.join(QStringLiteral(", "))),
                       QStringLiteral("serve"));
}

// The names of the options that `add` adds.
QStringList namesOf(void (*add)(CommandLine &))
{
    CommandLine cl = serveCommandLine();
    add(cl);
    return cl.optionNames();
}

// The options of `names` that cl was given, each as "name=value" (the values of one given
// several times joined by NUL), sorted.
QStringList givenOptions(const CommandLine &cl, const QStringList &names)
{
    QStringList given;
    for (const QString &name : names) {
        if (cl.isSet(name))
            given << name + QLatin1Char('=') + cl.values(name).join(QChar(0));
    }
    given.sort();
    return given;
}

// The option's name in one of givenOptions()'s entries.
QString givenName(const QString &entry)
{
    return entry.left(entry.indexOf(QLatin1Char('=')));
}

} // namespace

QStringList changedOptions(const QStringList &a, const QStringList &b)
{
    QStringList changed;
    const auto note = [&changed](const QStringList &from, const QStringList &in) {
        for (const QString &entry : from) {
            const QString name = givenName(entry);
            if (!in.contains(entry) && !changed.contains(name))
                changed << name;
        }
    };
    note(a, b);
    note(b, a);
    changed.sort();
    return changed;
}

CommandLine serveCommandLine()
{
    return CommandLine(QStringLiteral("serve"),
                       QStringLiteral("Polls the meters and serves their readings to Prometheus at "
                                      "http://ADDR:PORT/metrics, with --mqtt publishes them to an "
                                      "MQTT broker, and with --modbus-listen lets Modbus TCP "
                                      "clients reach the meters. It only reads from the meters, "
                                      "unless --modbus-allow-write lets clients write. With "
                                      "--config it serves the lines of a file, which SIGHUP reads "
                                      "again. SIGINT or SIGTERM ends it."));
}

void addLineOptions(CommandLine &cl)
{
    cl.addLinkOptions(CommandLine::Ids::Many);
    cl.addOption(intervalOption());
    cl.addOption(silentRetryOption());
    cl.addOption(retriesOption());
    cl.addOption(offlineAfterOption());
    cl.addOption(energyIntervalOption(ReadIntervals{}.energyMs));
    cl.addOption(serialIntervalOption(ReadIntervals{}.serialMs));
    gatewayOptions().addTo(cl);
    cl.addOption(captureOption());
    cl.addOption(captureSizeOption());
}

std::optional<Halt> parseLine(const CommandLine &cl, ServeLine &line)
{
    if (auto halt = gatewayOptions().parse(cl, line.modbus))
        return *halt;
    if (auto halt = parseSeconds(cl, intervalOption(), line.poll.intervalMs))
        return *halt;
    if (auto halt = parseSeconds(cl, silentRetryOption(), line.poll.silentRetryMs))
        return *halt;
    if (auto halt = parseRetryOptions(cl, line.poll))
        return *halt;
    if (auto halt = parseCapture(cl, line))
        return *halt;
    if (auto halt = parseReadIntervals(cl, line.poll.reads))
        return *halt;
    if (auto halt = cl.resolveLink(line.link))
        return *halt;
    // A capture holds RTU frames; Modbus TCP's own frames are for tcpdump to capture.
    if (!line.capture.isEmpty() && line.link.port.startsWith(QLatin1String("tcp://")))
        return cl.usageError(QStringLiteral("--capture: a Modbus TCP line is captured on the "
                                            "network (tcpdump port 502)"));
    line.given = givenOptions(cl, lineOptionNames());
    return std::nullopt;
}

const QStringList &lineOptionNames()
{
    static const QStringList names = namesOf(addLineOptions);
    return names;
}

void addSiteOptions(CommandLine &cl)
{
    cl.addOption(listenOption());
    cl.addOption(webConfigOption());
    addMqttOptions(cl);
}

std::optional<Halt> parseSite(const CommandLine &cl, SiteSettings &site, bool gateways)
{
    if (auto halt = parseMqttOptions(cl, site.mqtt))
        return *halt;
    const QString listen = cl.value(listenOption());
    if (listen == QLatin1String("none")) {
        if (!site.mqtt && !gateways)
            return cl.usageError(QStringLiteral("--listen none: nothing left to serve; give "
                                                "--mqtt or --modbus-listen too"));
    } else if (auto halt = parseListen(cl, QStringLiteral("--listen"), listen, defaultHttpPort,
                                       site.listen)) {
        return *halt;
    }
    site.webConfig = cl.value(webConfigOption());
    if (cl.isSet(webConfigOption()) && site.webConfig.isEmpty())
        return cl.usageError(QStringLiteral("--web-config: empty file name"));
    site.given = givenOptions(cl, namesOf(addSiteOptions));
    return std::nullopt;
}

const QStringList &mqttOptionNames()
{
    static const QStringList names = namesOf(addMqttOptions);
    return names;
}

Parsed<ServeOptions> parseServe(const QStringList &args)
{
    CommandLine cl = serveCommandLine();
    addLineOptions(cl);
    addSiteOptions(cl);
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Serve the lines of this YAML file, with its site-wide settings (see "
                       "vt480(1)); SIGHUP reads it again. No other option goes with it."),
        QStringLiteral("FILE"));
    const QCommandLineOption check(QStringLiteral("check-config"),
                                   QStringLiteral("Check such a file, and open every file it "
                                                  "names as serve would; exit 0 when it can be "
                                                  "served, 2 with what is wrong."),
                                   QStringLiteral("FILE"));
    cl.addOption(config);
    cl.addOption(check);
    if (auto halt = cl.parse(args))
        return *halt;
    if (cl.isSet(config) || cl.isSet(check)) {
        const QCommandLineOption &given = cl.isSet(config) ? config : check;
        for (const QString &name : cl.optionNames()) {
            if (name != given.names().constFirst() && cl.isSet(name))
                return cl.usageError(QStringLiteral("--%1: with --%2, the settings are the file's")
                                         .arg(name, given.names().constFirst()));
        }
        const QString path = cl.value(given);
        if (path.isEmpty())
            return cl.usageError(QStringLiteral("--%1: empty file name").arg(given.names().constFirst()));
        QString error;
        std::optional<SiteSettings> site = loadServeConfig(path, error);
        if (site && &given == &check)
            error = checkNamedFiles(*site, path);
        if (!error.isEmpty())
            return Halt{UsageError, messageText(error, QStringLiteral("serve")), error};
        if (&given == &check)
            return Halt{Ok, checkedText(path, *site), {}};
        ServeOptions options;
        static_cast<SiteSettings &>(options) = std::move(*site);
        options.configFile = path;
        return options;
    }
    ServeOptions options;
    if (auto halt = parseSite(cl, options, cl.isSet(QStringLiteral("modbus-listen"))))
        return *halt;
    ServeLine line;
    if (auto halt = parseLine(cl, line))
        return *halt;
    if (options.mqtt && options.mqtt->instance.isEmpty())
        options.mqtt->instance =
            mqtt::defaultInstance(QSysInfo::machineHostName(), line.link.port);
    options.lines.push_back(std::move(line));
    return options;
}

} // namespace vt480::cli
