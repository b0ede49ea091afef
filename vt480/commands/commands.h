// SPDX-License-Identifier: MIT
#pragma once

#include "cli.h"
#include "gateway.h"
#include "mqtt.h"
#include "poller.h"
#include "portholder.h"
#include "registermap.h"

#include <QString>
#include <QVector>

#include <array>
#include <map>
#include <optional>
#include <vector>

// vt480/commands: the commands of the vt480 program, each in two steps: parse the arguments that follow the
// command name into the command's options (or a Halt: help, or a usage error, printed by the
// caller), then run with them and return the exit status. Parsing prints nothing and touches
// no port.
namespace vt480::cli {

struct PortsOptions
{
    bool all = false; // every serial port, not only USB ones
};
Parsed<PortsOptions> parsePorts(const QStringList &args);
int runPorts(const PortsOptions &options);

enum class ReadFormat { Text, Csv, Json };
struct ReadOptions
{
    LinkOptions link;
    ReadFormat format = ReadFormat::Text;
    formats::Clock clock = formats::Clock::Utc;
};
Parsed<ReadOptions> parseRead(const QStringList &args);
int runRead(const ReadOptions &options);

struct WatchOptions
{
    LinkOptions link;
    PollRules poll;     // --interval, --silent-retry, --count, --wait (the line: `link`)
    bool jsonl = false; // JSON Lines instead of CSV
    QString output;     // the file to append to; empty: stdout
    formats::Clock clock = formats::Clock::Utc;
};
Parsed<WatchOptions> parseWatch(const QStringList &args);
int runWatch(const WatchOptions &options);

struct ScreensOptions
{
    LinkOptions link;
    bool set = false; // change the settings below, then read them back
    std::optional<int> count;
    std::array<std::optional<quint16>, regmap::screenSlots> codes{}; // by slot, from slot 1
};
Parsed<ScreensOptions> parseScreens(const QStringList &args);
int runScreens(const ScreensOptions &options);

struct ScanOptions
{
    QString port;
    bool trace = false;
    LineTiming timing;
    Rs485Wiring wiring;
    QVector<int> bauds; // in the order tried
    QVector<int> ids;   // in the order tried at each baud rate
    QString idsText;    // as given, for the message when no meter answers
    bool all = false;   // every baud rate, not only up to the first one a meter answers at
};
Parsed<ScanOptions> parseScan(const QStringList &args);
int runScan(const ScanOptions &options);

struct SniffOptions
{
    QString port;
    int baud = 9600;
    bool json = false;  // one JSON object per line instead of text
    QString pcap;       // the capture to write; "-": standard output, instead of the lines
    int timeoutMs = 1000; // a request's reply must begin within this
};
Parsed<SniffOptions> parseSniff(const QStringList &args);
int runSniff(const SniffOptions &options);

struct DoctorOptions
{
    LinkOptions link;
    PollSettings poll; // --interval (its line: `link`)
    int seconds = 60;  // --minutes, --seconds: how long to poll
    bool json = false;
    bool tune = false; // --tune: propose each meter's timing
    // --from: a running serve's /exchanges.json instead of a line of our own.
    QString from;
    QString user;         // --user: its basic authentication, the password from
    QString passwordFile; // --password-file, or the environment (VT480_PASSWORD)
    QString caFile;       // --ca: the CA of its certificate; none: the system's
};
Parsed<DoctorOptions> parseDoctor(const QStringList &args);
// 0: no findings; 1: findings; 2: a usage error, or a port that could not be used.
int runDoctor(const DoctorOptions &options);

// One line that serve polls, with its own gateway: the options of a line on the command line,
// or one entry of --config's lines.
struct ServeLine
{
    QString name;      // --config's name; empty: the port names the line
    LinkOptions link;
    PollRules poll;    // --interval, --silent-retry (the line: `link`)
    std::optional<GatewaySettings> modbus; // --modbus-listen: a Modbus TCP gateway too
    QString capture;              // --capture: the line's exchanges as a pcap file; empty: none
    qint64 captureBytes = 10 << 20; // --capture-size: where the capture rotates
    int captureLine = 0;            // --config: the file's line of its capture key; 0: none
    // The line's options as given (sorted): two lines are alike when these are, so that a
    // reload restarts only the lines whose options changed, whichever they are.
    QStringList given;

    // The name shown for the line: its name, or its port.
    QString shownName() const { return name.isEmpty() ? link.port : name; }
};

// What serve serves: the site-wide settings and its lines.
struct SiteSettings
{
    std::optional<sys::ListenAddress> listen; // none: no HTTP (--listen none)
    QString webConfig; // --web-config: TLS and users, read when serve starts; empty: none
    std::optional<MqttSettings> mqtt; // --mqtt: publish to this broker too
    std::vector<ServeLine> lines;     // one from the command line; one or more from --config
    // The site-wide options as given (sorted), as ServeLine::given: what a reload compares.
    QStringList given;

    // Where --config's file names a file (web-config, mqtt.password-file, mqtt.ca), by the
    // option it stands for: the key and its line, for messages about that file.
    struct FileKey
    {
        QString key;
        int line = 0;
    };
    std::map<QString, FileKey> fileKeys;
};

// What is said of a fault of a file that the settings name under `option` (such as
// "mqtt-password-file"): "SITE:LINE: mqtt.password-file: cannot read PATH: why" where the site
// file `siteFile` names it, "cannot read --mqtt-password-file PATH: why" where the command line
// does.
QString namedFileFault(const SiteSettings &site, const QString &siteFile, const QString &option,
                       const QString &path, const QString &why);
// Whether each file that the settings name can be read as serve reads it (SmallFile's rules),
// the web configuration read and checked whole too; empty, or the first fault as above.
QString checkNamedFiles(const SiteSettings &site, const QString &siteFile);

struct ServeOptions : SiteSettings
{
    QString configFile; // --config: where the settings came from, read again on SIGHUP
};
Parsed<ServeOptions> parseServe(const QStringList &args);
int runServe(const ServeOptions &options);

// The settings of --config's file in `path`; nothing with `error` set ("FILE:LINE: what")
// when it cannot be read or is wrong.
std::optional<SiteSettings> loadServeConfig(const QString &path, QString &error);
// The same from the file's `content`; `name` starts each error.
// What a serve's site file `file` gives the line on `port` (for the hint at a busy port).
SiteLineGateway siteLineGateway(const QString &file, const QString &port);

std::optional<SiteSettings> parseServeConfig(const QByteArray &content, const QString &name,
                                             QString &error);

} // namespace vt480::cli
