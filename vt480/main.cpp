// SPDX-License-Identifier: MIT
// vt480: read, log, configure and find meters from the command line.
#include "commands.h"
#include "portholder.h"
#include "signals.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

using namespace vt480::cli;

// Parses; prints what parsing gave instead of settings, or runs with the settings.
template <class Options, Parsed<Options> (*parse)(const QStringList &), int (*run)(const Options &)>
int command(const QStringList &args)
{
    const Parsed<Options> parsed = parse(args);
    if (const Halt *halt = std::get_if<Halt>(&parsed))
        return report(*halt);
    return run(std::get<Options>(parsed));
}

struct Command
{
    const char *name;
    const char *summary;
    int (*run)(const QStringList &args);
};

const Command commands[] = {
    {"ports", "list the USB serial ports (--all: every serial port)",
     command<PortsOptions, parsePorts, runPorts>},
    {"read", "read the serial number and the ten readings once",
     command<ReadOptions, parseRead, runRead>},
    {"watch", "poll meters and write one record per meter per pass",
     command<WatchOptions, parseWatch, runWatch>},
    {"screens", "show the display set-up; screens set changes it",
     command<ScreensOptions, parseScreens, runScreens>},
    {"scan", "find meters whose baud rate or id is unknown",
     command<ScanOptions, parseScan, runScan>},
    {"doctor", "poll a free line for a while and say what ails it",
     command<DoctorOptions, parseDoctor, runDoctor>},
    {"serve", "poll meters and serve their readings to Prometheus",
     command<ServeOptions, parseServe, runServe>},
    {"sniff", "listen to a line that another master drives, never writing to it",
     command<SniffOptions, parseSniff, runSniff>},
};

QByteArray usage()
{
    QByteArray text = "Usage: vt480 COMMAND [options]\n"
                      "       vt480 COMMAND --help | vt480 --help | vt480 --version\n\n"
                      "Reads, logs, configures and finds VT480 meters on a serial line.\n\n"
                      "Commands:\n";
    for (const Command &c : commands)
        text += "  " + QByteArray(c.name).leftJustified(9) + c.summary + '\n';
    text += "\nExit status: 0 success, 1 failure of the meter or the line, 2 usage error; "
            "ended by SIGINT or SIGTERM after its clean-up, as the signal ends a program.\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vt480"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VT480_VERSION));
    // The hint at a port that a serve holds names its gateway from its site file too.
    vt480::setSiteFileReader(siteLineGateway);

    QStringList args = QCoreApplication::arguments().mid(1);
    const QString first = args.value(0);
    if (first == QLatin1String("--help") || first == QLatin1String("-h"))
        return report(Halt{Ok, usage()});
    if (first == QLatin1String("--version") || first == QLatin1String("-v"))
        return report(Halt{Ok, "vt480 " VT480_VERSION "\n"});
    for (const Command &c : commands) {
        if (first == QLatin1String(c.name))
            return vt480::exitStatus(c.run(args.mid(1)));
    }
    return report(Halt{UsageError, messageText(first.isEmpty()
                                                   ? QStringLiteral("no command given")
                                                   : QStringLiteral("unknown command %1").arg(first)) +
                                       usage()});
}
