// SPDX-License-Identifier: MIT
// vt480 watch: poll one or several meters and write one record per meter per pass.
#include "commands.h"

#include "formats.h"
#include "linemessages.h"
#include "poller.h"
#include "signals.h"
#include "stopflag.h"
#include "textforms.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace vt480::cli {

namespace {

// Where the records go: a file opened for appending, or stdout. Each record is one write of
// the whole line on an unbuffered descriptor, so a reader never sees half a record.
class RecordOutput
{
public:
    QString open(const QString &path)
    {
        const auto mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
        bool opened = false;
        if (path.isEmpty()) {
            opened = m_file.open(1, mode);
        } else {
            m_file.setFileName(path);
            // A device or a pipe has no end to append at (and Qt warns when asked to seek one).
            const QFileInfo info(path);
            opened = m_file.open(!info.exists() || info.isFile() ? mode | QIODevice::Append : mode);
        }
        return opened ? QString() : m_file.errorString();
    }
    // New or empty (a terminal or a pipe counts as empty).
    bool isEmpty() const { return m_file.size() == 0; }
    bool write(const QByteArray &line)
    {
        // A write cut short (a full disk, a size limit) leaves part of a record behind: in a
        // file, that part is taken back, so that a reader still finds only whole records.
        const bool file = !m_file.isSequential();
        const qint64 before = file ? m_file.size() : 0;
        errno = 0;
        if (m_file.write(line) == line.size())
            return true;
        // A short write is not an error to QFile; the write that refused the rest left errno.
        m_error = m_file.error() != QFileDevice::NoError || errno == 0
                      ? m_file.errorString()
                      : QString::fromLocal8Bit(std::strerror(errno));
        if (file && !m_file.resize(before))
            m_error += QStringLiteral("; the part of a record written could not be taken back: %1")
                           .arg(m_file.errorString());
        return false;
    }
    QString errorString() const { return m_error.isEmpty() ? m_file.errorString() : m_error; }

private:
    QFile m_file;
    QString m_error;
};

// --count: the passes, 1 or more; left as it is (0: until stopped) without it.
std::optional<Halt> parseCount(const CommandLine &cl, const QCommandLineOption &count, int &passes)
{
    if (!cl.isSet(count))
        return std::nullopt;
    const auto n = textforms::parseDecimal(cl.value(count));
    if (!n || *n < 1)
        return cl.usageError(
            QStringLiteral("--count %1: give a number of passes, 1 or more").arg(cl.value(count)));
    passes = *n;
    return std::nullopt;
}

} // namespace

Parsed<WatchOptions> parseWatch(const QStringList &args)
{
    CommandLine cl(QStringLiteral("watch"),
                   QStringLiteral("Polls the meters and writes one record per meter per pass. "
                                  "SIGINT or SIGTERM ends it after the exchange under way."));
    cl.addLinkOptions(CommandLine::Ids::Many);
    const QCommandLineOption interval = intervalOption();
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("Stop after N passes (default: no end)."),
                                   QStringLiteral("N"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Record format: csv or jsonl."),
                                    QStringLiteral("FORMAT"), QStringLiteral("csv"));
    const QCommandLineOption output(QStringLiteral("output"),
                                    QStringLiteral("Append the records to FILE; a CSV header "
                                                   "goes in only when the file is new or empty."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption wait(
        QStringLiteral("wait"),
        QStringLiteral("Wait for a port that is missing at the start (a log started at boot, "
                       "before the dongle is ready), as for one lost later."));
    // Every reading each pass unless told: each row is then one moment of the meter.
    const PollRules every;
    for (const auto &o : {interval, silentRetryOption(), retriesOption(), offlineAfterOption(),
                          energyIntervalOption(every.reads.energyMs),
                          serialIntervalOption(every.reads.serialMs), count, format, output,
                          timeOption(), wait})
        cl.addOption(o);
    if (auto halt = cl.parse(args))
        return *halt;

    WatchOptions options;
    if (auto halt = parseClock(cl, timeOption(), options.clock))
        return *halt;
    options.poll.waitForPort = cl.isSet(wait);
    if (auto halt = parseSeconds(cl, interval, options.poll.intervalMs))
        return *halt;
    if (auto halt = parseSeconds(cl, silentRetryOption(), options.poll.silentRetryMs))
        return *halt;
    if (auto halt = parseRetryOptions(cl, options.poll))
        return *halt;
    if (auto halt = parseReadIntervals(cl, options.poll.reads))
        return *halt;
    if (auto halt = parseCount(cl, count, options.poll.passes))
        return *halt;
    const QString f = cl.value(format);
    if (f != QLatin1String("csv") && f != QLatin1String("jsonl"))
        return cl.usageError(QStringLiteral("--format %1: give csv or jsonl").arg(f));
    options.jsonl = f == QLatin1String("jsonl");
    options.output = cl.value(output);
    if (cl.isSet(output) && options.output.isEmpty())
        return cl.usageError(QStringLiteral("--output: empty file name"));
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

namespace {

PollSettings pollSettings(const WatchOptions &options)
{
    return {options.link, options.poll, options.link.frameTrace()};
}

// What runs, for a person at a terminal.
QString startLine(const PollSettings &settings, const QString &path)
{
    QStringList ids;
    for (int id : settings.ids)
        ids << QString::number(id);
    const QString line = isNetworkPort(settings.port)
                             ? settings.port
                             : QStringLiteral("%1 at %2 baud").arg(settings.port).arg(settings.baud);
    return QStringLiteral("id %1 on %2, every %3 s, to %4")
        .arg(ids.join(QStringLiteral(", ")), line)
        .arg(settings.intervalMs / 1000.0)
        .arg(path.isEmpty() ? QStringLiteral("standard output") : path);
}

} // namespace

int runWatch(const WatchOptions &options)
{
    const QString command = QStringLiteral("watch");
    const PollSettings settings = pollSettings(options);
    const bool csv = !options.jsonl;

    RecordOutput out;
    const QString &path = options.output;
    if (const QString error = out.open(path); !error.isEmpty())
        return failed(command, QStringLiteral("cannot open %1: %2").arg(path, error));
    // The header goes in with the first record, so that a watch that never reads leaves a new
    // file empty.
    bool needHeader = csv && out.isEmpty();

    int failedReads = 0;
    int written = 0;
    bool writeFailed = false;
    StopFlag stop;
    if (const QString error = stop.setupError(); !error.isEmpty())
        return failed(command, error);
    SignalGuard signalGuard(stop);
    PollEvents events;
    events.record = [&](const Record &r) {
        QByteArray data =
            csv ? formats::csvRow(r, options.clock) : formats::jsonLine(r, options.clock);
        if (needHeader)
            data.prepend(formats::csvHeader());
        needHeader = false;
        if (out.write(data)) {
            ++written;
        } else if (!writeFailed) {
            writeFailed = true;
            stop.request();
        }
    };
    // Waiting for a port missing at the start is what --wait asked for, not a failed read.
    bool opened = false;
    events.exchange = [&](const Exchange &) { opened = true; };
    events.passFailed = [&](const QDateTime &, int, const Failure &f) {
        if (opened || f.kind != Failure::Kind::Port)
            ++failedReads;
    };

    // A person at a terminal is told what runs and what it did; a log gets nothing extra.
    const bool terminal = stderrIsTerminal();
    if (terminal)
        message(startLine(settings, path), command);
    if (Failure fail = poll(settings, combine({events, messageLines(command)}), stop))
        return failed(command, fail.what);
    if (terminal)
        message(QStringLiteral("%1 records written, %2 failed reads").arg(written).arg(failedReads),
                command);
    if (writeFailed)
        return failed(command,
                      QStringLiteral("cannot write the records: %1").arg(out.errorString()));
    // A signal ends the watch as asked (main ends by it); a counted run says whether every
    // read went well.
    return stop.requested() || failedReads == 0 ? Ok : Failed;
}

} // namespace vt480::cli
