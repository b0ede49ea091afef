// SPDX-License-Identifier: MIT
// vt480 scan: find meters whose baud rate or id nobody wrote down.
#include "commands.h"

#include "scan.h"
#include "signals.h"
#include "stopflag.h"
#include "textforms.h"

#include <QRegularExpression>

#include <cstdio>
#include <map>

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace vt480::cli {

namespace {

QString duration(qint64 ms)
{
    const qint64 s = (ms + 500) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

int terminalColumns()
{
#ifndef _WIN32
    winsize size{};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

// "9600 baud, id 5", or "id 5" over a network.
QString attemptText(int baud, int unitId)
{
    return baud ? QStringLiteral("%1 baud, id %2").arg(baud).arg(unitId)
                : QStringLiteral("id %1").arg(unitId);
}

// A bar redrawn in place on a terminal; elsewhere a plain line at each baud rate and at the end.
class ProgressPrinter
{
public:
    void operator()(const ScanProgress &p)
    {
        if (m_terminal) {
            const QString at = p.finished ? QStringLiteral("done") : attemptText(p.baud, p.unitId);
            const QByteArray text = QStringLiteral(" %1/%2  %3  %4 elapsed, %5 left ")
                                        .arg(p.done)
                                        .arg(p.total)
                                        .arg(at, duration(p.elapsedMs), duration(p.leftMs))
                                        .toUtf8();
            // The line stays narrower than the terminal: a line that wraps is not redrawn in
            // place but scrolls. The bar gives way first, sized for the longest text so that
            // it keeps its width.
            const int longest = QStringLiteral(" %1/%1  19200 baud, id 247  99:59 elapsed, "
                                               "99:59 left ")
                                    .arg(p.total)
                                    .size();
            const int width = qBound(0, terminalColumns() - 1 - longest - 2, 30);
            const int filled = p.total ? int(qint64(width) * p.done / p.total) : width;
            const QByteArray bar = width ? '[' + QByteArray(filled, '#') +
                                               QByteArray(width - filled, '-') + ']'
                                         : QByteArray();
            note(std::fprintf(stderr, "\r%s%s\x1b[K", bar.constData(), text.constData()));
            if (p.finished)
                note(std::fputs("\n", stderr));
        } else if (p.finished) {
            note(std::fprintf(stderr, "vt480 scan: %d attempts in %s\n", p.done,
                              qPrintable(duration(p.elapsedMs))));
        } else if (!m_started || p.baud != m_lastBaud) {
            const QString from = p.baud ? QStringLiteral("%1 baud from id %2").arg(p.baud).arg(p.unitId)
                                        : QStringLiteral("from id %1").arg(p.unitId);
            note(std::fprintf(stderr,
                              "vt480 scan: %s: attempt %d of %d, %s elapsed, at most %s left\n",
                              qPrintable(from), p.done + 1, p.total,
                              qPrintable(duration(p.elapsedMs)), qPrintable(duration(p.leftMs))));
        }
        m_started = !p.finished;
        m_lastBaud = p.baud;
        note(std::fflush(stderr) == 0 ? 0 : -1);
    }

    // Ends a bar that a message interrupts.
    void breakLine()
    {
        if (m_terminal && m_started)
            note(std::fputs("\n", stderr));
    }

    // Erases the bar, for a found meter's line in its place; the next redraw goes below it.
    void clear()
    {
        if (m_terminal && m_started) {
            note(std::fputs("\r\x1b[K", stderr));
            note(std::fflush(stderr) == 0 ? 0 : -1);
        }
    }

    // Whether any progress could not be written (a full disk, a closed descriptor).
    bool failed() const { return m_failed; }

private:
    void note(int written) { m_failed = m_failed || written < 0; }

    bool m_failed = false;
    bool m_terminal = stderrIsTerminal();
    bool m_started = false; // a bar or line for an attempt is up
    int m_lastBaud = 0;
};

// --baud's lists, joined; the default rates without it.
std::optional<Halt> parseBauds(const CommandLine &cl, const QCommandLineOption &option,
                               QVector<int> &bauds)
{
    bauds = QVector<int>(defaultScanBauds.begin(), defaultScanBauds.end());
    if (!cl.isSet(option))
        return std::nullopt;
    bauds.clear();
    for (const QString &list : cl.values(option)) {
        for (const QString &text : list.split(QLatin1Char(','))) {
            const auto b = textforms::parseDecimal(text);
            if (!b || !linefacts::isBaudRate(*b) || bauds.contains(*b))
                return cl.usageError(QStringLiteral("--baud %1: give rates of %2, each once")
                                         .arg(list, baudRateList()));
            bauds << *b;
        }
    }
    return std::nullopt;
}

// The entry of serve's site file for the meters found, by baud rate (0: a network line), so
// that the scan's result can be pasted into it.
QByteArray linesEntry(const QString &port, const std::map<int, QVector<int>> &found)
{
    QString text = QStringLiteral("\n# for serve's site file (--config):\n");
    if (found.size() > 1)
        text += QStringLiteral("# the meters answer at more than one baud rate; a port polls at "
                               "one: keep the entry of the rate the line is meant to have\n");
    text += QStringLiteral("lines:\n");
    for (const auto &[baud, ids] : found) {
        QStringList idTexts;
        for (int id : ids)
            idTexts << QString::number(id);
        text += QStringLiteral("  - port: %1\n").arg(textforms::yamlScalar(port));
        if (baud > 0)
            text += QStringLiteral("    baud: %1\n").arg(baud);
        text += ids.size() == 1 ? QStringLiteral("    id: %1\n").arg(idTexts.first())
                                : QStringLiteral("    id: [%1]\n").arg(idTexts.join(QStringLiteral(", ")));
    }
    return text.toUtf8();
}

} // namespace

Parsed<ScanOptions> parseScan(const QStringList &args)
{
    QStringList defaults;
    for (int b : defaultScanBauds)
        defaults << QString::number(b);
    CommandLine cl(QStringLiteral("scan"),
                   QStringLiteral("Finds meters whose baud rate or id is unknown: reads the "
                                  "serial number at each baud rate and each id, and prints each "
                                  "meter found. Meters on one line share a baud rate: once one "
                                  "answers, the scan tries the rest of that rate's ids and "
                                  "stops."));
    cl.addLinkOptions(CommandLine::Ids::None, false);
    const QCommandLineOption bauds(
        QStringLiteral("baud"),
        QStringLiteral("Baud rates to try, in order, such as 9600,4800 (default: %1); "
                       "repeatable, the lists joined.")
            .arg(defaults.join(QStringLiteral(", "))),
        QStringLiteral("BAUDS"));
    const QCommandLineOption ids(
        QStringLiteral("ids"), QStringLiteral("Ids to try, in order, such as 1-247 or 1,5,10-20."),
        QStringLiteral("IDS"),
        QStringLiteral("%1-%2").arg(textforms::minUnitId).arg(textforms::maxUnitId));
    const QCommandLineOption all(QStringLiteral("all"),
                                 QStringLiteral("Try every baud rate, also after one a meter "
                                                "answered at."));
    cl.addOption(bauds, CommandLine::Repeat::Allowed);
    cl.addOption(ids);
    cl.addOption(all);
    if (auto halt = cl.parse(args))
        return *halt;

    ScanOptions options;
    if (auto halt = parseBauds(cl, bauds, options.bauds))
        return *halt;
    options.idsText = cl.value(ids);
    const auto idList = parseIdList(options.idsText);
    if (!idList || idList->isEmpty())
        return cl.usageError(QStringLiteral("--ids %1: give ids from %2 to %3, such as 1-247 or "
                                            "1,5,10-20, each once")
                                 .arg(options.idsText)
                                 .arg(textforms::minUnitId)
                                 .arg(textforms::maxUnitId));
    options.ids = *idList;
    options.all = cl.isSet(all);
    LinkOptions link;
    if (auto halt = cl.resolveLink(link))
        return *halt;
    options.port = link.port;
    options.trace = link.trace;
    options.timing = link.timing;
    options.wiring = link.wiring;
    return options;
}

namespace {

// The exit status of a scan that ended with `fail`, said on stderr where it is a failure.
int endStatus(const Failure &fail, const ScanSettings &settings, const QString &idsText,
              bool foundAny)
{
    const QString command = QStringLiteral("scan");
    if (fail.kind == Failure::Kind::Stopped)
        return foundAny ? Ok : failed(command, QStringLiteral("stopped before a meter was found"));
    if (fail.kind == Failure::Kind::Meter) {
        QStringList rates;
        for (int b : scanBauds(settings))
            rates << QString::number(b);
        const QString where = isNetworkPort(settings.port)
                                  ? settings.port
                                  : QStringLiteral("%1 at %2 baud")
                                        .arg(settings.port, rates.join(QLatin1Char(',')));
        return failed(command,
                      QStringLiteral("no meter answered on %1, ids %2").arg(where, idsText));
    }
    return fail ? failed(command, fail.what) : Ok;
}

} // namespace

int runScan(const ScanOptions &options)
{
    const QString command = QStringLiteral("scan");
    ScanSettings settings;
    settings.port = options.port;
    settings.bauds = options.bauds;
    settings.ids = options.ids;
    settings.all = options.all;
    settings.timing = options.timing;
    settings.wiring = options.wiring;
    settings.trace = options.trace ? stderrTrace() : FrameTrace();

    ProgressPrinter progress;
    std::map<int, QVector<int>> found; // ids by baud rate
    bool foundAny = false;
    bool writeFailed = false;
    StopFlag stop;
    if (const QString error = stop.setupError(); !error.isEmpty())
        return failed(command, error);
    SignalGuard signalGuard(stop);
    const Failure fail = scan(
        settings,
        [&](const ScanHit &hit) {
            foundAny = true;
            if (!found[hit.baud].contains(hit.unitId))
                found[hit.baud] << hit.unitId;
            progress.clear();
            // A meter found but not shown is no use: the scan ends with the failure.
            if (!writeOut(QStringLiteral("%1, serial %2\n")
                              .arg(attemptText(hit.baud, hit.unitId))
                              .arg(hit.serial)
                              .toUtf8())) {
                writeFailed = true;
                stop.request();
            }
        },
        std::ref(progress), stop);
    if (foundAny && !writeFailed)
        writeFailed = !writeOut(linesEntry(settings.port, found));
    if (writeFailed)
        return Failed; // writeOut said why
    if (fail.kind == Failure::Kind::Stopped)
        progress.breakLine();
    const int status = endStatus(fail, settings, options.idsText, foundAny);
    // Progress that could not be written is an error too, though the scan itself went on.
    return progress.failed() ? Failed : status;
}

} // namespace vt480::cli
