// SPDX-License-Identifier: MIT
// vt480 ports: the USB serial ports the windows list, or every serial port.
#include "commands.h"

#include "portdiscovery.h"

#include <algorithm>

namespace vt480::cli {

Parsed<PortsOptions> parsePorts(const QStringList &args)
{
    CommandLine cl(QStringLiteral("ports"),
                   QStringLiteral("Lists the USB serial ports that the windows offer, with their "
                                  "descriptions and their /dev/serial/by-id/ names: one a line, "
                                  "name, description and by-id name (empty when there is none) "
                                  "separated by tabs. The by-id name stays the same when the "
                                  "ports are numbered anew."));
    const QCommandLineOption all(QStringLiteral("all"),
                                 QStringLiteral("List every serial port, not only USB ones."));
    cl.addOption(all);
    cl.addTraceOption(); // no meter is asked: nothing to trace
    if (auto halt = cl.parse(args))
        return *halt;
    PortsOptions options;
    options.all = cl.isSet(all);
    return options;
}

int runPorts(const PortsOptions &options)
{
    const QString command = QStringLiteral("ports");
    QList<PortInfo> ports;
    QStringList usb;
    try {
        ports = gc::allPorts();
        usb = gc::usbPorts();
    } catch (const std::exception &e) {
        return failed(command, QStringLiteral("cannot list the serial ports: %1")
                                   .arg(QString::fromLocal8Bit(e.what())));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo &a, const PortInfo &b) { return a.deviceName < b.deviceName; });
    QByteArray out;
    auto add = [&out](const PortInfo &p) {
        out += (p.deviceName + QLatin1Char('\t') + p.description + QLatin1Char('\t') +
                gc::byIdName(p.deviceName) + QLatin1Char('\n'))
                   .toUtf8();
    };
    if (options.all) {
        for (const PortInfo &p : ports)
            add(p);
    } else {
        // The windows' own list, with the descriptions beside it.
        for (const QString &name : qAsConst(usb)) {
            const auto it = std::find_if(ports.begin(), ports.end(),
                                         [&](const PortInfo &p) { return p.deviceName == name; });
            add(it != ports.end() ? *it : PortInfo{name, QString()});
        }
        if (usb.isEmpty())
            message(QStringLiteral("no USB serial port found (vt480 ports --all lists every "
                                   "serial port)"),
                    command);
    }
    return writeOut(out) ? Ok : Failed;
}

} // namespace vt480::cli
