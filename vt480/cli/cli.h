// SPDX-License-Identifier: MIT
#pragma once

#include "formats.h"
#include "frametrace.h"
#include "link.h"
#include "linefacts.h"
#include "portaddress.h"
#include "rtuconnection.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <variant>

namespace vt480 {
struct PollRules;
struct ReadIntervals;
}

// vt480/cli: what the commands of the vt480 program share: exit statuses, the common options,
// messages and output, the line's events as sentences, and the signals that stop a command.
namespace vt480::cli {

enum Exit { Ok = 0, Failed = 1, UsageError = 2 };

// What parsing gives instead of a command's settings when the command must not run: the exit
// status and the text to print as it is printed (help on stdout with Ok; a message on stderr
// otherwise).
struct Halt
{
    Halt(int status_ = Ok, QByteArray text_ = {}, QString reason_ = {})
        : status(status_), text(std::move(text_)), reason(std::move(reason_))
    {
    }

    int status = Ok;
    QByteArray text;
    QString reason; // a usage error's or failure's own words, without the command and hint
};
template <class Settings>
using Parsed = std::variant<Settings, Halt>;

// Prints a halt's text where it goes; its status, or Failed when help could not be written.
int report(const Halt &halt);

// "vt480: TEXT\n" (or "vt480 COMMAND: TEXT\n").
QByteArray messageText(const QString &text, const QString &command = {});
// The message on stderr.
void message(const QString &text, const QString &command = {});
// The message on stderr; returns Failed, for a command that failed on the meter or the line.
int failed(const QString &command, const QString &text);
// Data on stdout, in one write; false, with a message, when it could not be written whole.
bool writeOut(const QByteArray &data);
// The frame trace of --trace: each line on stderr.
FrameTrace stderrTrace();

// "1,2,7" or "1-247" or "1,5,10-20": unit ids, each once, in the order given.
std::optional<QVector<int>> parseIdList(const QString &text);

// The line a command talks on, as the common options give it.
struct LinkOptions : LineSettings
{
    bool trace = false; // --trace

    // The trace to give the link: stderrTrace() with --trace, none otherwise.
    FrameTrace frameTrace() const { return trace ? stderrTrace() : FrameTrace(); }
};

// One command's command line: its parser, the common options, and the usage errors. Prints
// nothing: what must be printed comes back as a Halt.
class CommandLine
{
public:
    enum class Ids { None, One, Many };

    // `positional`: the name of an optional word after the command, with its description.
    CommandLine(QString command, const QString &description, const QString &positional = {},
                const QString &positionalDescription = {});

    // --port, --baud (one rate, unless bauds is false), --id as `ids` says, --timeout, --gap,
    // the --rs485 options and --trace.
    void addLinkOptions(Ids ids, bool baud = true);
    // --trace alone, for a command that talks to no meter: accepted, so that it can be given
    // to every command.
    void addTraceOption();
    // Whether an option may be given more than once (its help says "repeatable").
    enum class Repeat { Refused, Allowed };
    void addOption(const QCommandLineOption &option, Repeat repeat = Repeat::Refused);

    // Parses the arguments that follow the command name. A halt when the command must not go
    // on: help asked for (Ok), or a usage error, such as an argument other than the command's
    // optional word.
    std::optional<Halt> parse(const QStringList &args);
    // After parse(): the port (the only USB serial port if none was given), the baud rate, the
    // ids, the timing, the RS-485 wiring and --trace into `link`. A halt when they are not valid, when a baud rate
    // is given for a network port, or when no port can be chosen.
    std::optional<Halt> resolveLink(LinkOptions &link) const;
    // Only --timeout and --gap, into `timing` (resolveLink() takes them too).
    std::optional<Halt> parseTiming(LineTiming &timing) const;

    // A usage error naming the bad argument, with the hint to the command's help.
    Halt usageError(const QString &text) const;
    // A failure before anything was sent, such as no port to choose.
    Halt failure(const QString &text) const;

    QString value(const QCommandLineOption &o) const { return m_parser.value(o); }
    QStringList values(const QCommandLineOption &o) const { return m_parser.values(o); }
    bool isSet(const QCommandLineOption &o) const { return m_parser.isSet(o); }
    // The long names of the options added, in the order added (help aside).
    QStringList optionNames() const;
    // Whether the option of that long name takes no value.
    bool isFlag(const QString &name) const { return m_flags.contains(name); }
    // The same by name, for the options that optionNames() lists.
    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    QStringList values(const QString &name) const { return m_parser.values(name); }
    // Whether the command's optional word was given; parse() refuses any other.
    bool hasPositional() const { return !m_parser.positionalArguments().isEmpty(); }

private:
    std::optional<Halt> choosePort(LinkOptions &link) const;
    std::optional<Halt> checkPort(const LinkOptions &link) const;
    std::optional<Halt> parseWiring(Rs485Wiring &wiring) const;
    std::optional<Halt> refuseRepeats() const;

    QString m_command;
    QString m_positional;
    QCommandLineParser m_parser;
    Ids m_ids = Ids::None;
    bool m_hasBaud = false;
    bool m_hasTrace = false;
    QList<QCommandLineOption> m_once; // the options that may be given once only
    QStringList m_names;              // every option's long name, as added
    QStringList m_flags;              // those that take no value
    QCommandLineOption m_help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("Show this help.")};
    QCommandLineOption m_port{
        QStringLiteral("port"),
        QStringLiteral("Serial port such as /dev/ttyUSB0 or a /dev/serial/by-id/ name (default: "
                       "the only USB serial port); tcp://HOST[:PORT] for a Modbus TCP gateway "
                       "(port %1 by default); rtu+tcp://HOST:PORT for a serial server that "
                       "passes RTU frames on unchanged.")
            .arg(PortAddress::defaultTcpPort),
        QStringLiteral("PORT")};
    QCommandLineOption m_timeout{
        QStringLiteral("timeout"),
        QStringLiteral("Time allowed for a reply to begin, in ms (default: %1 plus the request's "
                       "time on the line for a serial port, %2 over a network).")
            .arg(RtuConnection::responseTimeoutMs)
            .arg(RtuConnection::networkResponseTimeoutMs),
        QStringLiteral("MS")};
    QCommandLineOption m_gap{QStringLiteral("gap"),
                             QStringLiteral("Idle time between two requests, in ms (default 0; "
                                            "some gateways need 40)."),
                             QStringLiteral("MS"), QStringLiteral("0")};
    QCommandLineOption m_rs485{
        QStringLiteral("rs485"),
        QStringLiteral("How the RS-485 transceiver is switched to send: none (default: the "
                       "adapter does it), kernel (the serial driver's RS-485 mode drives RTS) or "
                       "rts (RTS raised around each request)."),
        QStringLiteral("MODE"), QStringLiteral("none")};
    QCommandLineOption m_rs485Rts{
        QStringLiteral("rs485-rts"),
        QStringLiteral("With --rs485: RTS high while sending (on-send, default) or after "
                       "(after-send)."),
        QStringLiteral("LEVEL"), QStringLiteral("on-send")};
    QCommandLineOption m_rs485Before{
        QStringLiteral("rs485-before"),
        QStringLiteral("With --rs485: ms between raising RTS and the first bit (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0")};
    QCommandLineOption m_rs485After{
        QStringLiteral("rs485-after"),
        QStringLiteral("With --rs485: ms RTS stays up after the last bit (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0")};
    QCommandLineOption m_baud{QStringLiteral("baud"), QString(), QStringLiteral("BAUD"),
                              QString::number(linefacts::defaultBaud)};
    QCommandLineOption m_id{QStringLiteral("id"), QString(), QStringLiteral("ID"),
                            QStringLiteral("1")};
    QCommandLineOption m_trace{
        QStringLiteral("trace"),
        QStringLiteral("Print each frame sent and received, and each outcome, on stderr.")};
};

// --time utc|local: how a record's time is written. The option, and its value once parsed.
QCommandLineOption timeOption();
std::optional<Halt> parseClock(const CommandLine &cl, const QCommandLineOption &time,
                               formats::Clock &clock);
// Whether standard error is a terminal: a person watching, rather than a log.
bool stderrIsTerminal();

// The seconds of `option` (--interval, --silent-retry), 0 to 86400, into milliseconds; a
// usage error otherwise.
std::optional<Halt> parseSeconds(const CommandLine &cl, const QCommandLineOption &option, int &ms);
// --silent-retry S: how often a meter that keeps failing is tried, for the polling commands.
QCommandLineOption silentRetryOption();
// --interval S: the pause between passes, for the polling commands.
QCommandLineOption intervalOption();
// --retries N and --offline-after N, for the polling commands: how often a failed exchange is
// tried again within its pass, and after how many failed passes in a row a meter counts as
// offline.
QCommandLineOption retriesOption();
QCommandLineOption offlineAfterOption();
// --energy-interval S and --serial-interval S, for the polling commands: how often a pass reads
// the energies and the serial number (ReadIntervals), by default `defaultMs`.
QCommandLineOption energyIntervalOption(int defaultMs);
QCommandLineOption serialIntervalOption(int defaultMs);
std::optional<Halt> parseReadIntervals(const CommandLine &cl, ReadIntervals &reads);
// Their values into `settings`; a usage error for a value out of range or no number.
std::optional<Halt> parseRetryOptions(const CommandLine &cl, PollRules &settings);

// "1200, 2400, 4800, 9600, 19200": the baud rates for messages.
QString baudRateList();

} // namespace vt480::cli
