// SPDX-License-Identifier: MIT
// vt480 doctor: poll a free line for a while and say what ails it, from the pattern of its
// exchanges' outcomes.
#include "commands.h"

#include "doctorreport.h"
#include "httpfetch.h"
#include "linestate.h"
#include "smallfile.h"
#include "signals.h"
#include "stopflag.h"
#include "textforms.h"
#include "tuning.h"
#include "portaddress.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>
#include <thread>

namespace vt480::cli {

namespace {

// What --tune adds to a report.
struct TuneResult
{
    std::vector<TuneProposal> proposals;
    QString entry; // a `lines:` entry of serve's site file
};

// The longest session: each exchange's turnaround is kept for the percentiles (8 bytes each).
constexpr int longestMinutes = 60;

// The turnarounds of the session's exchanges by meter, from the polling thread: the line
// state keeps them only as a histogram, too coarse for percentiles.
class Turnarounds
{
public:
    void add(const Exchange &e)
    {
        if (e.portFailed || e.turnaroundUs < 0)
            return;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_us[e.unitId].push_back(e.turnaroundUs);
    }
    std::vector<qint64> of(int unitId) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_us.find(unitId);
        return it == m_us.end() ? std::vector<qint64>() : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<int, std::vector<qint64>> m_us;
};

QString idsText(const QVector<int> &ids)
{
    QStringList out;
    for (int id : ids)
        out << QString::number(id);
    return out.join(QStringLiteral(", "));
}

QString lineText(const LinkOptions &link)
{
    return isNetworkPort(link.port) ? link.port
                                    : QStringLiteral("%1 at %2 baud").arg(link.port).arg(link.baud);
}

// --minutes or --seconds into `seconds`; a usage error for both, or a value out of range.
std::optional<Halt> parseLength(const CommandLine &cl, int &seconds)
{
    const bool inMinutes = cl.isSet(QStringLiteral("minutes"));
    if (inMinutes && cl.isSet(QStringLiteral("seconds")))
        return cl.usageError(QStringLiteral("give --minutes or --seconds, not both"));
    if (!inMinutes && !cl.isSet(QStringLiteral("seconds")))
        return std::nullopt;
    const QString name = inMinutes ? QStringLiteral("minutes") : QStringLiteral("seconds");
    const QString text = cl.values(name).value(0);
    const int most = inMinutes ? longestMinutes : longestMinutes * 60;
    const auto n = textforms::parseDecimal(text);
    if (!n || *n < 1 || *n > most)
        return cl.usageError(QStringLiteral("--%1 %2: give 1 to %3").arg(name, text).arg(most));
    seconds = inMinutes ? int(*n) * 60 : int(*n);
    return std::nullopt;
}

// --from and its credentials; the options of a line of our own are refused with it.
Parsed<DoctorOptions> fromServeOptions(const CommandLine &cl, DoctorOptions options)
{
    for (const QString &name : {QStringLiteral("port"), QStringLiteral("id"),
                                QStringLiteral("minutes"), QStringLiteral("seconds"),
                                QStringLiteral("interval")}) {
        if (cl.isSet(name))
            return cl.usageError(
                QStringLiteral("--%1: not with --from, whose serve has its own").arg(name));
    }
    // The serve's line: what --tune measures against (its JSON does not carry them).
    for (const QString &name :
         {QStringLiteral("baud"), QStringLiteral("timeout"), QStringLiteral("gap")}) {
        if (cl.isSet(name) && !options.tune)
            return cl.usageError(QStringLiteral("--%1: with --from, only for --tune: the rate "
                                                "and timing of the serve's line")
                                     .arg(name));
    }
    if (cl.isSet(QStringLiteral("baud"))) {
        const QString text = cl.values(QStringLiteral("baud")).value(0);
        const auto baud = textforms::parseDecimal(text);
        if (!baud || *baud < 300 || *baud > 921600)
            return cl.usageError(QStringLiteral("--baud %1: give a rate from 300 to 921600").arg(text));
        options.link.baud = *baud;
    }
    if (auto halt = cl.parseTiming(options.link.timing))
        return *halt;
    options.from = cl.values(QStringLiteral("from")).value(0);
    options.user = cl.values(QStringLiteral("user")).value(0);
    options.passwordFile = cl.values(QStringLiteral("password-file")).value(0);
    options.caFile = cl.values(QStringLiteral("ca")).value(0);
    if (!options.passwordFile.isEmpty() && options.user.isEmpty())
        return cl.usageError(QStringLiteral("--password-file: give --user too"));
    return options;
}


// The baud rate whose wire time and silence a line's requests take: none on Modbus TCP; an
// RTU-over-TCP server's serial line runs at the rate given.
int wireBaud(const QString &port, int baud)
{
    const auto address = PortAddress::parse(port);
    return address && address->kind == PortAddress::Kind::Tcp ? 0 : baud;
}

// --tune: the timing proposed from a report, and a ready entry of serve's site file.
TuneResult tuneOf(const DoctorReport &report, const QString &port, const TuneLine &line)
{
    std::vector<TuneMeter> meters;
    for (const MeterReport &m : report.meters)
        meters.push_back({m.unitId, m.turnaroundUs, m.outcomes});
    TuneResult out;
    out.proposals = proposeTiming(line, meters);
    out.entry = QStringLiteral("lines:\n  - port: %1\n").arg(textforms::yamlScalar(port));
    if (line.baud > 0 && !isNetworkPort(port))
        out.entry += QStringLiteral("    baud: %1\n").arg(line.baud);
    out.entry += QStringLiteral("    meters: %1\n").arg(metersEntry(out.proposals));
    return out;
}

// Today's timing of a line (`port`: the serve's, when it is not link's own).
TuneLine tuneLine(const LinkOptions &link, const QString &port = QString())
{
    TuneLine line;
    line.baud = wireBaud(port.isEmpty() ? link.port : port, link.baud);
    line.timeoutMs = link.timing.timeoutMs > 0 ? link.timing.timeoutMs
                                                : RtuConnection::responseTimeoutMs;
    line.gapMs = link.timing.gapMs;
    return line;
}

QByteArray withTune(const DoctorReport &report, const std::optional<TuneResult> &tune, bool json)
{
    if (!json) {
        QByteArray out = reportText(report);
        if (tune)
            out += (QLatin1Char('\n') + tuneText(tune->proposals) +
                    QStringLiteral("\n# for serve's site file (--config):\n") + tune->entry)
                       .toUtf8();
        return out;
    }
    QJsonObject o = QJsonDocument::fromJson(reportJson(report)).object();
    if (tune)
        o.insert(QStringLiteral("tune"),
                 QJsonObject{{QStringLiteral("meters"), tuneJson(tune->proposals)},
                             {QStringLiteral("site_entry"), tune->entry}});
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

} // namespace

Parsed<DoctorOptions> parseDoctor(const QStringList &args)
{
    CommandLine cl(QStringLiteral("doctor"),
                   QStringLiteral("Polls the meters on a free line for a while, then prints per "
                                  "meter its exchanges by outcome and its turnaround "
                                  "percentiles, and what the pattern of failures points to, "
                                  "with what to try. Exit status 0: no findings; 1: findings; "
                                  "2: a usage error or a port that cannot be used."));
    cl.addLinkOptions(CommandLine::Ids::Many);
    const QCommandLineOption minutes(QStringLiteral("minutes"),
                                     QStringLiteral("How long to poll, 1 to %1 (default 1).")
                                         .arg(longestMinutes),
                                     QStringLiteral("M"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("How long to poll, in seconds, instead."),
                                     QStringLiteral("S"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print the report as JSON."));
    const QCommandLineOption tune(
        QStringLiteral("tune"),
        QStringLiteral("Also propose each meter's time-out from its turnarounds, and a gap "
                       "where its replies come late, with the pass period they would give, "
                       "as a ready lines: entry of serve's site file."));
    const QCommandLineOption from(
        QStringLiteral("from"),
        QStringLiteral("Report on the lines of the vt480 serve at URL (http:// or https://, "
                       "such as https://host:9480) from its /exchanges.json, without taking "
                       "its line."),
        QStringLiteral("URL"));
    const QCommandLineOption user(QStringLiteral("user"),
                                  QStringLiteral("With --from: the user of its basic "
                                                 "authentication; the password comes from "
                                                 "--password-file or VT480_PASSWORD."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("With --user: the file that holds the password (its first line)."),
        QStringLiteral("FILE"));
    const QCommandLineOption ca(QStringLiteral("ca"),
                                QStringLiteral("With an https --from: the CA certificate (PEM) "
                                               "that its certificate must chain to (default: "
                                               "the system's)."),
                                QStringLiteral("FILE"));
    for (const auto &o :
         {minutes, seconds, json, tune, intervalOption(), from, user, passwordFile, ca})
        cl.addOption(o);
    if (auto halt = cl.parse(args))
        return *halt;

    DoctorOptions options;
    options.json = cl.isSet(json);
    options.tune = cl.isSet(tune);
    if (cl.isSet(from))
        return fromServeOptions(cl, options);
    for (const QCommandLineOption &o : {user, passwordFile, ca}) {
        if (cl.isSet(o))
            return cl.usageError(QStringLiteral("--%1: only with --from").arg(o.names().first()));
    }
    if (auto halt = parseLength(cl, options.seconds))
        return *halt;
    if (auto halt = parseSeconds(cl, intervalOption(), options.poll.intervalMs))
        return *halt;
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

namespace {

// The password of --user: the first line of --password-file, or VT480_PASSWORD; never the
// command line, where any user of the host reads it.
std::optional<QByteArray> passwordOf(const DoctorOptions &options, QString &error)
{
    if (options.user.isEmpty())
        return QByteArray();
    if (options.passwordFile.isEmpty()) {
        if (!qEnvironmentVariableIsSet("VT480_PASSWORD")) {
            error = QStringLiteral("--user %1: give the password in --password-file or "
                                   "VT480_PASSWORD")
                        .arg(options.user);
            return std::nullopt;
        }
        return qgetenv("VT480_PASSWORD");
    }
    QString why;
    const auto file = sys::SmallFile::read(options.passwordFile, &why);
    if (!file) {
        error = QStringLiteral("cannot read --password-file %1: %2").arg(options.passwordFile, why);
        return std::nullopt;
    }
    const int end = file->content.indexOf('\n');
    return end < 0 ? file->content : file->content.left(end);
}

// The report of each line of the serve at --from; 2 when it cannot be had.
int runFromServe(const DoctorOptions &options, const QString &command)
{
    QString error;
    const auto password = passwordOf(options, error);
    if (!password) {
        (void)failed(command, error); // said; the status tells it from a finding
        return UsageError;
    }
    httpfetch::Request request;
    request.url = options.from;
    while (request.url.endsWith(QLatin1Char('/')))
        request.url.chop(1);
    request.url += QStringLiteral("/exchanges.json");
    request.user = options.user;
    request.password = *password;
    request.caFile = options.caFile;
    const httpfetch::Answer answer = httpfetch::get(request);
    if (!answer.error.isEmpty() || answer.status != 200) {
        (void)failed(command, QStringLiteral("%1: %2").arg(
                                  request.url, answer.error.isEmpty()
                                                   ? QStringLiteral("HTTP status %1").arg(answer.status)
                                                   : answer.error));
        return UsageError;
    }
    const std::vector<DoctorReport> reports = reportsFromServe(answer.body, options.from, error);
    if (!error.isEmpty()) {
        (void)failed(command, QStringLiteral("%1: %2").arg(request.url, error));
        return UsageError;
    }
    // One report a line; as JSON, an array of them.
    QByteArray out;
    QJsonArray all;
    bool healthy = true;
    for (const DoctorReport &r : reports) {
        std::optional<TuneResult> tune;
        if (options.tune)
            tune = tuneOf(r, r.portName, tuneLine(options.link, r.portName));
        const QByteArray one = withTune(r, tune, options.json);
        if (options.json)
            all.append(QJsonDocument::fromJson(one).object());
        else
            out += one;
        healthy = healthy && r.findings.empty();
    }
    if (options.json)
        out = QJsonDocument(all).toJson(QJsonDocument::Indented);
    if (!writeOut(out))
        return UsageError;
    return healthy ? Ok : Failed;
}

} // namespace

int runDoctor(const DoctorOptions &options)
{
    const QString command = QStringLiteral("doctor");
    if (!options.from.isEmpty())
        return runFromServe(options, command);
    PollSettings settings = options.poll;
    static_cast<LineSettings &>(settings) = options.link;
    settings.trace = options.link.frameTrace();
    // Every exchange counts: a meter that keeps failing is asked each pass all the same.
    settings.silentRetryMs = 0;

    StopFlag stop;
    StopFlag done;
    for (const StopFlag *flag : {&stop, &done}) {
        if (const QString error = flag->setupError(); !error.isEmpty())
            return failed(command, error);
    }
    SignalGuard signalGuard(stop);

    LineState state(options.link.port, options.link.ids);
    state.setDiagnosis(options.link.timing.timeoutMs > 0 ? options.link.timing.timeoutMs
                                                         : RtuConnection::responseTimeoutMs,
                       false);
    Turnarounds turnarounds;
    PollEvents own;
    own.exchange = [&](const Exchange &e) { turnarounds.add(e); };

    if (stderrIsTerminal())
        message(QStringLiteral("polling id %1 on %2 for %3 s")
                    .arg(idsText(options.link.ids), lineText(options.link))
                    .arg(options.seconds),
                command);
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    std::thread timer([&] {
        if (!done.waitFor(options.seconds * 1000))
            stop.request();
    });
    const Failure fail = poll(settings, combine({state.events(), own}), stop);
    done.request();
    timer.join();
    if (fail) {
        // A port that cannot be used is kept apart from the findings: nothing was examined.
        (void)failed(command, fail.what);
        return UsageError;
    }

    const LineSnapshot line = state.snapshot();
    DoctorReport out;
    out.line = lineText(options.link);
    out.portName = options.link.port;
    out.seconds = double(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0;
    out.port = line.portStatus;
    for (const MeterState &m : line.meters) {
        std::vector<qint64> us = turnarounds.of(m.unitId);
        out.meters.push_back({m.unitId, m.outcomes, percentiles(us), std::move(us)});
    }
    out.findings = line.findings;
    std::optional<TuneResult> tune;
    if (options.tune)
        tune = tuneOf(out, options.link.port, tuneLine(options.link));
    if (!writeOut(withTune(out, tune, options.json)))
        return UsageError;
    return out.findings.empty() ? Ok : Failed;
}

} // namespace vt480::cli
