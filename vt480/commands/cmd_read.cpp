// SPDX-License-Identifier: MIT
// vt480 read: the serial number and the ten readings, once.
#include "commands.h"

#include "formats.h"
#include "rtuconnection.h"

namespace vt480::cli {

Parsed<ReadOptions> parseRead(const QStringList &args)
{
    CommandLine cl(QStringLiteral("read"),
                   QStringLiteral("Reads the meter's serial number and its ten readings once."));
    cl.addLinkOptions(CommandLine::Ids::One);
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Output format: text, csv or json."),
                                    QStringLiteral("FORMAT"), QStringLiteral("text"));
    const QCommandLineOption time = timeOption();
    cl.addOption(format);
    cl.addOption(time);
    if (auto halt = cl.parse(args))
        return *halt;
    ReadOptions options;
    if (auto halt = parseClock(cl, time, options.clock))
        return *halt;
    const QString f = cl.value(format);
    if (f == QLatin1String("csv"))
        options.format = ReadFormat::Csv;
    else if (f == QLatin1String("json"))
        options.format = ReadFormat::Json;
    else if (f != QLatin1String("text"))
        return cl.usageError(QStringLiteral("--format %1: give text, csv or json").arg(f));
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

int runRead(const ReadOptions &options)
{
    const QString command = QStringLiteral("read");
    RtuConnection link(options.link.port, options.link.baud, options.link.timing,
                       options.link.wiring);
    if (Failure fail = openLink(link, options.link.frameTrace()))
        return failed(command, fail.what);
    // A driver may clamp the delays or keep its own RTS level: say what the line runs with.
    if (link.wiring() != options.link.wiring)
        message(QStringLiteral("port %1: the driver took %2, not %3")
                    .arg(options.link.port, rs485::describe(link.wiring()),
                         rs485::describe(options.link.wiring)),
                command);
    Record record;
    if (Failure fail = readRecord(link, options.link.ids.first(), record))
        return failed(command, fail.what);
    link.close();

    QByteArray out;
    switch (options.format) {
    case ReadFormat::Text:
        out = formats::text(record, options.clock);
        break;
    case ReadFormat::Csv:
        out = formats::csvHeader() + formats::csvRow(record, options.clock);
        break;
    case ReadFormat::Json:
        out = formats::jsonDocument(record, options.clock);
        break;
    }
    return writeOut(out) ? Ok : Failed;
}

} // namespace vt480::cli
