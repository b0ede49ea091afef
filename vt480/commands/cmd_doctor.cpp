// SPDX-License-Identifier: MIT
// vt480 doctor: poll a free line for a while and say what ails it, from the pattern of its
// exchanges' outcomes.
#include "commands.h"

#include "doctorreport.h"
#include "linestate.h"
#include "signals.h"
#include "stopflag.h"
#include "textforms.h"

#include <QDateTime>

#include <mutex>
#include <thread>

namespace vt480::cli {

namespace {

// The longest session: its exchanges are all kept for the percentiles (about 100 bytes each).
constexpr int longestMinutes = 60;
// What the rules read: as many of the newest exchanges as the line state's ring keeps.
constexpr size_t evidenceExchanges = 200;

// The session's exchanges, each as the ring keeps one (without bytes), from the polling thread.
class SessionLog
{
public:
    void add(const Exchange &e)
    {
        if (e.portFailed)
            return; // nothing was heard: the port's status tells of it
        ExchangeRecord r;
        r.seq = m_records.size() + 1;
        r.timeMs = QDateTime::currentMSecsSinceEpoch();
        r.unitId = e.unitId;
        r.outcome = e.outcome;
        r.exceptionCode = e.exceptionCode;
        r.seconds = e.seconds;
        r.turnaroundUs = e.turnaroundUs;
        r.function = 4; // the polling only reads input registers
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(r);
    }
    std::vector<ExchangeRecord> records() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ExchangeRecord> m_records;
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

// The evidence of the session: the line state's ring where it keeps one (it has the bytes of
// failures), else the newest of the session's own exchanges.
LineEvidence evidenceOf(const DoctorOptions &options, const LineState &state,
                        const std::vector<ExchangeRecord> &session, bool portUp)
{
    LineEvidence evidence;
    evidence.exchanges = state.exchangesSince(0);
    if (evidence.exchanges.empty()) {
        const size_t from = session.size() > evidenceExchanges ? session.size() - evidenceExchanges : 0;
        evidence.exchanges.assign(session.begin() + std::ptrdiff_t(from), session.end());
    }
    evidence.ids = options.link.ids;
    evidence.timeoutMs = options.link.timing.timeoutMs > 0 ? options.link.timing.timeoutMs
                                                          : RtuConnection::responseTimeoutMs;
    evidence.portUp = portUp;
    const LineSnapshot snapshot = state.snapshot();
    // The port was opened for the session: whatever its counters hold came in it.
    evidence.errorsBefore.kept = snapshot.portErrors.kept;
    evidence.errorsNow = snapshot.portErrors;
    return evidence;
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
    for (const auto &o : {minutes, seconds, json, intervalOption()})
        cl.addOption(o);
    if (auto halt = cl.parse(args))
        return *halt;

    DoctorOptions options;
    options.json = cl.isSet(json);
    if (cl.isSet(minutes) && cl.isSet(seconds))
        return cl.usageError(QStringLiteral("give --minutes or --seconds, not both"));
    if (cl.isSet(minutes)) {
        const auto m = textforms::parseDecimal(cl.value(minutes));
        if (!m || *m < 1 || *m > longestMinutes)
            return cl.usageError(QStringLiteral("--minutes %1: give 1 to %2")
                                     .arg(cl.value(minutes))
                                     .arg(longestMinutes));
        options.seconds = int(*m) * 60;
    }
    if (cl.isSet(seconds)) {
        const auto s = textforms::parseDecimal(cl.value(seconds));
        if (!s || *s < 1 || *s > longestMinutes * 60)
            return cl.usageError(QStringLiteral("--seconds %1: give 1 to %2")
                                     .arg(cl.value(seconds))
                                     .arg(longestMinutes * 60));
        options.seconds = int(*s);
    }
    if (auto halt = parseSeconds(cl, intervalOption(), options.poll.intervalMs))
        return *halt;
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

int runDoctor(const DoctorOptions &options)
{
    const QString command = QStringLiteral("doctor");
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
    SessionLog log;
    bool portUp = true;
    PollEvents own;
    own.exchange = [&](const Exchange &e) { log.add(e); };
    own.portLost = [&](const PortLost &) { portUp = false; };
    own.portBack = [&](const PortBack &) { portUp = true; };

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

    const std::vector<ExchangeRecord> session = log.records();
    DoctorReport out;
    out.line = lineText(options.link);
    out.seconds = double(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0;
    out.port = state.snapshot().portStatus;
    out.port.up = portUp;
    out.meters = meterReports(options.link.ids, session);
    out.findings = diagnose(evidenceOf(options, state, session, portUp));
    if (!writeOut(options.json ? reportJson(out) : reportText(out)))
        return UsageError;
    return out.findings.empty() ? Ok : Failed;
}

} // namespace vt480::cli
