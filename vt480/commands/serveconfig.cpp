// SPDX-License-Identifier: MIT
// vt480 serve --config's file: the site-wide settings and the lines, each read as the command
// line would give it, so that a key of the file is an option of the command line.
#include "serveoptions.h"

#include "namedfiles.h"

#include "portaddress.h"
#include "mqtt.h"
#include "smallfile.h"
#include "filetext.h"
#include "yamlfields.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

namespace vt480::cli {

namespace {

// More lines are refused: each is a thread of its own, and a host serves a few dongles.
constexpr int maxLines = 64;
// A name is shown on the status page and in messages.
constexpr int maxNameLength = 64;

using config::Field;
using config::fail;
using config::lineOf;

// The site file's keys are options of the command line.
const config::FieldReader &fieldReader()
{
    static const config::FieldReader reader(
        {QStringLiteral("key"), QStringLiteral("settings"), QStringLiteral("one value")});
    return reader;
}

// The options of one section as command-line arguments, and the file's line of each.
struct Arguments
{
    QStringList args;
    std::map<QString, int> lines; // by option name
    int line = 0;                 // the section's own

    void add(const QString &option, const Field &e, const QString &value, bool flag)
    {
        // One argument each, --name=value: a value cannot pass for another option.
        args << (flag ? QStringLiteral("--") + option
                      : QStringLiteral("--%1=%2").arg(option, value));
        lines[option] = lineOf(e.key);
    }

    // A key's value: a text, a number, true or false for a flag (false: not given), and for
    // `listable` a list too, given as the option takes several.
    void addEntry(const QString &option, const QString &key, const Field &e, bool flag,
                  bool listable = false)
    {
        if (flag) {
            // A quoted "no" is a text, which YAML would not take for false.
            if (config::FieldReader::flag(e, key, config::QuotedFlags::Refused))
                add(option, e, {}, true);
            return;
        }
        if (listable && e.value.IsSequence()) {
            QStringList items;
            for (auto it = e.value.begin(); it != e.value.end(); ++it) {
                if (!it->IsScalar() || it->Scalar().empty())
                    fail(*it, QStringLiteral("%1: give a list of values").arg(key));
                items << QString::fromStdString(it->Scalar());
            }
            if (items.isEmpty())
                fail(e.key, QStringLiteral("%1: an empty list").arg(key));
            add(option, e, items.join(QLatin1Char(',')), false);
            return;
        }
        add(option, e, fieldReader().text(e, key), false);
    }

    // A usage error of the parse of these arguments as the file's: at the line of the option
    // it names first, with the options named by their keys.
    [[noreturn]] void failWith(const Halt &halt, const std::map<QString, QString> &keys,
                               const QString &section) const
    {
        static const QRegularExpression option(QStringLiteral("--([a-z][a-z0-9-]*)"));
        int at = line;
        QString text;
        int from = 0;
        for (auto m = option.globalMatch(halt.reason); m.hasNext();) {
            const auto match = m.next();
            const QString name = match.captured(1);
            if (at == line && lines.count(name))
                at = lines.at(name);
            const auto key = keys.find(name);
            text += halt.reason.mid(from, match.capturedStart() - from) +
                    (key == keys.end() ? name : key->second);
            from = match.capturedEnd();
        }
        text += halt.reason.mid(from);
        fail(at, section.isEmpty() ? text : section + QStringLiteral(": ") + text);
    }
};

// The options' names as keys: the same, or as `rename` says.
std::map<QString, QString> keysOf(const QStringList &options,
                                  QString (*rename)(const QString &) = nullptr)
{
    std::map<QString, QString> keys;
    for (const QString &o : options)
        keys[o] = rename ? rename(o) : o;
    return keys;
}

// Under mqtt: --mqtt is url, --mqtt-user is user.
QString mqttKey(const QString &option)
{
    return option == QLatin1String("mqtt") ? QStringLiteral("url")
                                           : option.mid(int(qstrlen("mqtt-")));
}

// The same in the site's errors, which name keys of several sections.
QString mqttPath(const QString &option)
{
    return QStringLiteral("mqtt.") + mqttKey(option);
}

// What tells two ports apart: a network port by its kind, host and TCP port; a device by the
// file it leads to, so that a by-id name and the device it names are the same port.
QString portIdentity(const QString &port)
{
    const auto address = PortAddress::parse(port);
    if (address && address->isNetwork())
        return QStringLiteral("%1 %2 %3")
            .arg(int(address->kind))
            .arg(address->host.toLower())
            .arg(address->tcpPort);
    const QString target = QFileInfo(port).canonicalFilePath();
    return target.isEmpty() ? port : target;
}

bool anyHost(const sys::ListenAddress &a)
{
    return a.host == QLatin1String("0.0.0.0") || a.host == QLatin1String("::");
}

// Whether two servers could not both listen: the same TCP port (not 0, any free one) on the
// same address, or on every address and one of them.
bool clash(const sys::ListenAddress &a, const sys::ListenAddress &b)
{
    return a.port != 0 && a.port == b.port && (a.host == b.host || anyHost(a) || anyHost(b));
}

class Reader
{
public:
    SiteSettings read(const YAML::Node &root)
    {
        if (root.IsNull())
            fail(1, QStringLiteral("empty: give the lines to serve"));
        const QStringList known{QStringLiteral("listen"), QStringLiteral("web-config"),
                                QStringLiteral("mqtt"), QStringLiteral("lines")};
        Arguments site;
        site.line = 1;
        YAML::Node lines(YAML::NodeType::Undefined);
        int linesAt = 1;
        for (const Field &e : fieldReader().fields(root, root, QStringLiteral("the file"), known)) {
            const QString &key = e.name;
            if (key == QLatin1String("lines")) {
                lines = e.value;
                linesAt = lineOf(e.key);
            } else if (key == QLatin1String("mqtt")) {
                readMqtt(e, site);
            } else {
                site.addEntry(key, key, e, false);
            }
        }
        if (!lines.IsDefined())
            fail(1, QStringLiteral("lines missing: give the lines to serve"));
        if (!lines.IsSequence() || lines.size() == 0)
            fail(linesAt, QStringLiteral("lines: give a list of lines, each with its port"));
        if (lines.size() > size_t(maxLines))
            fail(linesAt, QStringLiteral("lines: %1 lines, more than the %2 that one serve takes")
                              .arg(lines.size())
                              .arg(maxLines));

        SiteSettings settings;
        for (auto it = lines.begin(); it != lines.end(); ++it)
            settings.lines.push_back(readLine(*it));
        checkApart(settings.lines);
        parseSiteOptions(site, settings);
        checkListen(settings);
        return settings;
    }

private:
    // The keys of the site-wide options, as the site's errors name them.
    static std::map<QString, QString> siteKeys()
    {
        std::map<QString, QString> keys = keysOf(mqttOptionNames(), mqttPath);
        keys.insert({QStringLiteral("listen"), QStringLiteral("listen")});
        keys.insert({QStringLiteral("web-config"), QStringLiteral("web-config")});
        // Named in the site's errors: a gateway is something to serve without HTTP.
        keys.insert({QStringLiteral("modbus-listen"), QStringLiteral("modbus-listen")});
        return keys;
    }

    // The site-wide options as serve's command line takes them, once the lines are read; a
    // usage error at its key.
    static void parseSiteOptions(const Arguments &site, SiteSettings &settings)
    {
        CommandLine cl = serveCommandLine();
        addSiteOptions(cl);
        const std::map<QString, QString> keys = siteKeys();
        bool gateways = false;
        for (const ServeLine &l : settings.lines)
            gateways = gateways || l.modbus.has_value();
        std::optional<Halt> halt = cl.parse(site.args);
        if (!halt)
            halt = parseSite(cl, settings, gateways);
        if (halt)
            site.failWith(*halt, keys, {});
        for (const char *option : {"web-config", "mqtt-password-file", "mqtt-ca"}) {
            const QString name = QLatin1String(option);
            if (const auto at = site.lines.find(name); at != site.lines.end())
                settings.fileKeys[name] = {keys.at(name), at->second};
        }
    }

    void readMqtt(const Field &section, Arguments &site) const
    {
        QStringList known;
        for (const QString &o : mqttOptionNames())
            known << mqttKey(o);
        for (const Field &e : fieldReader().fields(section.value, section.key, QStringLiteral("mqtt"), known)) {
            const QString &key = e.name;
            const QString option = mqttOptionNames().at(int(known.indexOf(key)));
            site.addEntry(option, key, e, false);
        }
        if (!site.lines.count(QStringLiteral("mqtt")))
            fail(section.key, QStringLiteral("mqtt: url missing: give the broker, such as "
                                             "mqtt://broker.lan"));
    }

    ServeLine readLine(const YAML::Node &node)
    {
        CommandLine cl = serveCommandLine();
        addLineOptions(cl);
        QStringList known = lineOptionNames();
        known.prepend(QStringLiteral("name"));
        known << QStringLiteral("meters");
        Arguments line;
        line.line = lineOf(node);
        QString name;
        std::vector<Arguments> meters;
        for (const Field &e : fieldReader().fields(node, node, QStringLiteral("a line"), known)) {
            const QString &key = e.name;
            if (key == QLatin1String("name")) {
                name = fieldReader().text(e, key);
                checkName(e, name);
            } else if (key == QLatin1String("meters")) {
                meters = readMeters(e, line);
            } else {
                line.addEntry(key, key, e, cl.isFlag(key),
                              key == QLatin1String("id") || key == QLatin1String("gateway-max-age-for"));
            }
        }
        // Never the only USB port, as the command line would choose: a file names each line.
        if (!line.lines.count(QStringLiteral("port")))
            fail(node, QStringLiteral("a line without a port: give its port"));
        ServeLine l = parsed(line, {});
        l.name = name;
        if (const auto capture = line.lines.find(QStringLiteral("capture")); capture != line.lines.end())
            l.captureLine = capture->second;
        for (size_t i = 0; i < meters.size(); ++i)
            addMeter(l, line, meters[i], l.link.ids.at(int(i)));
        m_lines.push_back(line);
        return l;
    }

    // The line's options as serve's command line takes them; a usage error at its key.
    static ServeLine parsed(const Arguments &args, const QString &section)
    {
        CommandLine cl = serveCommandLine();
        addLineOptions(cl);
        ServeLine l;
        std::optional<Halt> halt = cl.parse(args.args);
        if (!halt)
            halt = parseLine(cl, l);
        if (halt)
            args.failWith(*halt, keysOf(lineOptionNames()), section);
        return l;
    }

    // The keys a meter of `meters:` may set for itself besides its id.
    static const QStringList &meterKeys()
    {
        static const QStringList keys{QStringLiteral("timeout"), QStringLiteral("gap"),
                                      QStringLiteral("retries"), QStringLiteral("offline-after"),
                                      QStringLiteral("energy-interval"),
                                      QStringLiteral("serial-interval")};
        return keys;
    }

    // meters: [{id: 1}, {id: 7, timeout: 400}]: the ids go to the line's --id, in that order;
    // each meter's own keys come back, as options.
    static std::vector<Arguments> readMeters(const Field &section, Arguments &line)
    {
        if (line.lines.count(QStringLiteral("id")))
            fail(section.key, QStringLiteral("meters: the ids are given in id already; give "
                                             "them in one of the two"));
        if (!section.value.IsSequence() || section.value.size() == 0)
            fail(section.key, QStringLiteral("meters: give a list of meters, each with its id"));
        QStringList known = meterKeys();
        known.prepend(QStringLiteral("id"));
        std::vector<Arguments> meters;
        QStringList ids;
        for (auto it = section.value.begin(); it != section.value.end(); ++it) {
            Arguments own;
            own.line = lineOf(*it);
            for (const Field &e : fieldReader().fields(*it, *it, QStringLiteral("a meter"), known)) {
                const QString &key = e.name;
                if (key == QLatin1String("id"))
                    ids << fieldReader().text(e, key);
                else
                    own.addEntry(key, key, e, false);
            }
            if (ids.size() != int(meters.size()) + 1)
                fail(*it, QStringLiteral("a meter without an id: give its id"));
            if (ids.last().contains(QLatin1Char(',')) || ids.last().contains(QLatin1Char('-')))
                fail(*it, QStringLiteral("a meter: id %1: give one id").arg(ids.last()));
            meters.push_back(own);
        }
        line.args << QStringLiteral("--id=") + ids.join(QLatin1Char(','));
        line.lines[QStringLiteral("id")] = lineOf(section.key);
        return meters;
    }

    // A meter of its own settings: the line's options with its own in their place.
    static void addMeter(ServeLine &l, const Arguments &line, const Arguments &own, int id)
    {
        if (own.args.isEmpty())
            return;
        Arguments both = own;
        for (const QString &arg : line.args) {
            const QString option = arg.mid(2).section(QLatin1Char('='), 0, 0);
            if (!own.lines.count(option)) {
                both.args << arg;
                both.lines[option] = line.lines.at(option);
            }
        }
        const ServeLine m = parsed(both, QStringLiteral("meter %1").arg(id));
        l.poll.meters[id] = {m.link.timing, m.poll.retries, m.poll.offlineAfter, m.poll.reads};
        // A reload restarts the line when a meter's own settings change.
        l.given << QStringLiteral("meters=%1 %2").arg(id).arg(own.args.join(QLatin1Char(' ')));
        l.given.sort();
    }

    void checkName(const Field &e, const QString &name)
    {
        if (name.size() > maxNameLength ||
            std::any_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            fail(e.key, QStringLiteral("name: give at most %1 characters, none of them a control "
                                       "character")
                            .arg(maxNameLength));
        if (const auto it = m_names.find(name); it != m_names.end())
            fail(e.key, QStringLiteral("name %1: also the name of the line at line %2")
                            .arg(name)
                            .arg(it->second));
        m_names[name] = lineOf(e.key);
    }

    // Two lines on one port would fight over it, two gateways over one address.
    void checkApart(const std::vector<ServeLine> &lines) const
    {
        std::map<QString, size_t> ports;
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto [it, added] = ports.emplace(portIdentity(lines[i].link.port), i);
            if (!added)
                fail(m_lines[i].lines.at(QStringLiteral("port")),
                     QStringLiteral("port %1: also the port of the line at line %2")
                         .arg(lines[i].link.port)
                         .arg(m_lines[it->second].line));
            for (size_t j = 0; j < i && lines[i].modbus; ++j) {
                if (lines[j].modbus && clash(lines[i].modbus->address, lines[j].modbus->address))
                    fail(m_lines[i].lines.at(QStringLiteral("modbus-listen")),
                         QStringLiteral("modbus-listen %1: also the gateway of the line at line %2")
                             .arg(lines[i].modbus->address.text())
                             .arg(m_lines[j].line));
            }
        }
    }

    void checkListen(const SiteSettings &site) const
    {
        for (size_t i = 0; i < site.lines.size() && site.listen; ++i) {
            if (site.lines[i].modbus && clash(site.lines[i].modbus->address, *site.listen))
                fail(m_lines[i].lines.at(QStringLiteral("modbus-listen")),
                     QStringLiteral("modbus-listen %1: also where listen serves HTTP")
                         .arg(site.lines[i].modbus->address.text()));
        }
    }

    std::vector<Arguments> m_lines; // each line's, in order
    std::map<QString, int> m_names; // the names given, and their lines
};

} // namespace

SiteLineGateway siteLineGateway(const QString &file, const QString &port)
{
    QString error;
    const std::optional<SiteSettings> site = loadServeConfig(file, error);
    if (!site)
        return {}; // what it cannot read, the hint does not name
    const QString identity = portIdentity(port);
    for (const ServeLine &l : site->lines) {
        if (portIdentity(l.link.port) == identity)
            return {true, l.modbus ? std::optional<QString>(l.modbus->address.text()) : std::nullopt};
    }
    return {};
}

QString siteKey(const QString &option)
{
    return mqttOptionNames().contains(option) ? mqttPath(option) : option;
}

std::optional<SiteSettings> parseServeConfig(const QByteArray &content, const QString &name,
                                             QString &error)
{
    std::optional<SiteSettings> site;
    if (config::read(content, name, [&site](const YAML::Node &root) { site = Reader().read(root); },
                     error))
        return site;
    // What it quotes from the file is bounded: a refused reload says a few lines, whatever the
    // file holds.
    error = sys::boundedText(error);
    return std::nullopt;
}

std::optional<SiteSettings> loadServeConfig(const QString &path, QString &error)
{
    // Whoever may change the file chooses what is served, and to whom: refused unless only root
    // or serve's user may (SmallFile's rules), and parsed from the one read.
    QString why;
    const std::optional<sys::SmallFile> file = sys::SmallFile::read(path, &why);
    if (!file) {
        error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return std::nullopt;
    }
    std::optional<SiteSettings> site = parseServeConfig(file->content, path, error);
    if (!site)
        return site;
    // The file's relative paths name the service's credentials when systemd hands it some (a
    // service's files cannot name that folder), and are taken from the file's folder otherwise,
    // wherever serve was started.
    const QString folder = QFileInfo(path).absolutePath();
    const auto resolve = [&folder](QString &file) { file = credentialPath(file, folder); };
    resolve(site->webConfig);
    // A capture is written, not read: never into the credentials, always beside the file.
    for (ServeLine &line : site->lines) {
        if (!line.capture.isEmpty() && QDir::isRelativePath(line.capture))
            line.capture = QFileInfo(path).absoluteDir().filePath(line.capture);
    }
    if (site->mqtt) {
        resolve(site->mqtt->passwordFile);
        resolve(site->mqtt->caFile);
        // A site's one connection is named after the host and the file, as a line's is after
        // the host and its port.
        if (site->mqtt->instance.isEmpty())
            site->mqtt->instance = mqtt::defaultInstance(QSysInfo::machineHostName(),
                                                         QFileInfo(path).completeBaseName());
    }
    return site;
}

} // namespace vt480::cli
