// SPDX-License-Identifier: MIT
#include "diagnosis.h"

#include <QStringList>

#include <algorithm>
#include <map>

namespace vt480 {

const char *outcomeLabel(ExchangeOutcome outcome)
{
    switch (outcome) {
    case ExchangeOutcome::Answered:
        return "answered";
    case ExchangeOutcome::NoAnswer:
        return "no_answer";
    case ExchangeOutcome::CutShort:
        return "cut_short";
    case ExchangeOutcome::CrcError:
        return "crc_error";
    case ExchangeOutcome::OtherUnit:
        return "other_unit";
    case ExchangeOutcome::WrongShape:
        return "wrong_shape";
    case ExchangeOutcome::Exception:
        return "exception";
    case ExchangeOutcome::Echo:
        return "echo";
    case ExchangeOutcome::Garbage:
        return "garbage";
    case ExchangeOutcome::Late:
        return "late";
    }
    return "garbage";
}

ExchangeOutcome outcomeAt(int index)
{
    return static_cast<ExchangeOutcome>(index);
}

namespace {

// A meter is judged on no fewer exchanges than this in the window.
constexpr int leastExchanges = 3;
// Line noise of 0.1 % of bytes garbles about 2 % of exchanges, spread over the meters: a
// meter's own garbled share must stand far above that to be its cable's doing.
constexpr int leastCableFaults = 6;
constexpr double cableShare = 0.15;
// A reply that begins after this share of the time-out is close to it.
constexpr double nearTimeoutShare = 0.8;
constexpr int leastLate = 3;

// One meter's exchanges in the window, by what they show.
struct Tally
{
    int asked = 0;
    int answered = 0;
    int noAnswer = 0; // and not a byte
    int cutShort = 0;
    int crc = 0;
    int otherUnit = 0;
    int wrongShape = 0;
    int garbage = 0;
    int echo = 0;
    int late = 0;
    int overlong = 0;     // garbled replies longer than the request asks: two meters at once
    int nearTimeout = 0;  // answered, but late in the time-out
    int modelExceptions = 0; // 01 or 02 to the polling's reads
    std::map<int, int> exceptionAt; // register address -> count, for those
    std::vector<qint64> turnaroundsUs;
    qint64 firstBadMs = 0;

    int garbled() const { return cutShort + crc + wrongShape + garbage + otherUnit; }
    // No frame at all, as a master at another baud rate reads one: not a CRC error, which a
    // frame of the right shape has.
    int unframed() const { return cutShort + wrongShape + garbage; }
};

struct Window
{
    std::map<int, Tally> meters; // by unit id
    int exchanges = 0;
    int answered = 0;
    int bytesHeard = 0; // exchanges in which any byte came, late bytes included
    int echo = 0;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
};

int expectedReplyBytes(const ExchangeRecord &r)
{
    return (r.function == 3 || r.function == 4) ? 5 + 2 * r.count : 8;
}

void add(Tally &t, const ExchangeRecord &r, int timeoutMs)
{
    ++t.asked;
    t.late += r.lateDiscards;
    if (r.outcome != ExchangeOutcome::Answered && r.outcome != ExchangeOutcome::Exception &&
        t.firstBadMs == 0)
        t.firstBadMs = r.timeMs;
    switch (r.outcome) {
    case ExchangeOutcome::Answered:
        ++t.answered;
        if (r.turnaroundUs >= 0) {
            t.turnaroundsUs.push_back(r.turnaroundUs);
            if (r.turnaroundUs >= qint64(timeoutMs * nearTimeoutShare * 1000))
                ++t.nearTimeout;
        }
        return;
    case ExchangeOutcome::NoAnswer:
        ++t.noAnswer;
        return;
    case ExchangeOutcome::CutShort:
        ++t.cutShort;
        return;
    case ExchangeOutcome::CrcError:
        ++t.crc;
        break;
    case ExchangeOutcome::OtherUnit:
        ++t.otherUnit;
        break;
    case ExchangeOutcome::WrongShape:
        ++t.wrongShape;
        break;
    case ExchangeOutcome::Garbage:
        ++t.garbage;
        break;
    case ExchangeOutcome::Echo:
        ++t.echo;
        return;
    case ExchangeOutcome::Exception:
        if (!r.gateway && (r.exceptionCode == 1 || r.exceptionCode == 2)) {
            ++t.modelExceptions;
            ++t.exceptionAt[r.address];
        }
        return;
    case ExchangeOutcome::Late:
        return;
    }
    if (r.received.size() > expectedReplyBytes(r))
        ++t.overlong;
}

Window windowOf(const LineEvidence &e)
{
    Window w;
    for (int id : e.ids)
        w.meters[id];
    for (const ExchangeRecord &r : e.exchanges) {
        add(w.meters[r.unitId], r, e.timeoutMs);
        ++w.exchanges;
        w.answered += r.outcome == ExchangeOutcome::Answered ? 1 : 0;
        w.bytesHeard += (r.outcome != ExchangeOutcome::NoAnswer || r.lateDiscards > 0) ? 1 : 0;
        w.echo += r.outcome == ExchangeOutcome::Echo ? 1 : 0;
        w.firstMs = w.firstMs == 0 ? r.timeMs : w.firstMs;
        w.lastMs = r.timeMs;
    }
    return w;
}

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(QStringLiteral("HH:mm:ss"));
}

QString idsText(const QVector<int> &ids)
{
    QStringList parts;
    for (int id : ids)
        parts << QString::number(id);
    if (parts.size() <= 1)
        return parts.join(QString());
    const QString last = parts.takeLast();
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// "id 4", "ids 1, 2 and 7"
QString idsNamed(const QVector<int> &ids)
{
    return (ids.size() == 1 ? QStringLiteral("id ") : QStringLiteral("ids ")) + idsText(ids);
}

QDateTime at(qint64 ms)
{
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms).toUTC() : QDateTime();
}

Finding finding(const char *rule, QVector<int> ids, QString text, QString evidence,
                QString advice, qint64 sinceMs)
{
    return {QString::fromLatin1(rule), std::move(ids), std::move(text), std::move(evidence),
            std::move(advice), at(sinceMs)};
}

std::uint64_t uartFaults(const LineEvidence &e)
{
    if (!e.errorsNow.kept || !e.errorsBefore.kept)
        return 0;
    const auto delta = [](std::uint64_t now, std::uint64_t before) {
        return now >= before ? now - before : now; // counters that restarted
    };
    return delta(e.errorsNow.framing, e.errorsBefore.framing) +
           delta(e.errorsNow.parity, e.errorsBefore.parity);
}

// The meters judged: those with enough exchanges in the window.
std::vector<std::pair<int, const Tally *>> judged(const Window &w)
{
    std::vector<std::pair<int, const Tally *>> out;
    for (const auto &[id, t] : w.meters) {
        if (t.asked >= leastExchanges)
            out.emplace_back(id, &t);
    }
    return out;
}

void lineSilent(const LineEvidence &e, const Window &w, std::vector<Finding> &out)
{
    if (w.exchanges < leastExchanges || w.bytesHeard > 0 || uartFaults(e) > 0)
        return;
    out.push_back(finding("line-silent", {},
                          QStringLiteral("no meter answers and not a byte comes back"),
                          QStringLiteral("0 of %1 requests to %2 got a byte since %3")
                              .arg(w.exchanges)
                              .arg(idsNamed(e.ids), timeText(w.firstMs)),
                          QStringLiteral("check the port and the adapter (is it the right "
                                         "one?), the A/B wires (swapped?) and the meters' power"),
                          w.firstMs));
}

void baud(const LineEvidence &e, const Window &w, std::vector<Finding> &out)
{
    // A line that fell silent just after its port or baud changed.
    if (e.baudChangedRecently && w.answered == 0 && w.exchanges >= leastExchanges) {
        out.push_back(finding(
            "baud", {}, QStringLiteral("the line fell silent just after its port or baud changed"),
            QStringLiteral("0 of %1 requests answered since %2")
                .arg(w.exchanges)
                .arg(timeText(w.firstMs)),
            QStringLiteral("check the baud rate and parity against the meters' own; `vt480 scan "
                           "--baud` finds them"),
            w.firstMs));
        return;
    }
    const auto meters = judged(w);
    if (meters.empty())
        return;
    const std::uint64_t uart = uartFaults(e);
    int garbled = 0;
    for (const auto &[id, t] : meters) {
        // Garbage on every meter, and hardly an answer: not noise, which spoils a few.
        if (2 * t->answered >= t->asked || (2 * t->unframed() < t->asked && uart == 0))
            return;
        garbled += t->garbled();
    }
    if (garbled < leastExchanges && uart < std::uint64_t(leastExchanges))
        return;
    out.push_back(finding(
        "baud", {}, QStringLiteral("every meter's replies come as garbage"),
        QStringLiteral("%1 of %2 replies garbled, %3 answered, %4 framing or parity errors "
                       "at the port since %5")
            .arg(garbled)
            .arg(w.exchanges)
            .arg(w.answered)
            .arg(uart)
            .arg(timeText(w.firstMs)),
        QStringLiteral("a baud rate or parity that differs from the meters': `vt480 scan --baud` "
                       "finds theirs; at their rate, the adapter's direction control: "
                       "`--rs485 kernel` or `rts`, by the RS-485 wiring table of the README"),
        w.firstMs));
}

void echo(const Window &w, std::vector<Finding> &out)
{
    if (w.echo < 2 || 4 * w.echo < w.exchanges)
        return;
    out.push_back(finding(
        "echo", {}, QStringLiteral("the requests come back as an echo"),
        QStringLiteral("%1 of %2 requests echoed since %3")
            .arg(w.echo)
            .arg(w.exchanges)
            .arg(timeText(w.firstMs)),
        QStringLiteral("the adapter echoes what it sends: switch its echo off (its \"echo\" or "
                       "\"local echo\" jumper or setting; a serial server's \"echo\" option; a "
                       "two-wire RS485 adapter with its receiver off while it sends); with "
                       "`--rs485 rts`, RE tied to DE: the RS-485 wiring table of the README"),
        w.firstMs));
}

// Of the polling's meters only: a gateway client that asks an id nobody has is no fault of
// the line.
void meterSilent(const LineEvidence &e, const Window &w, std::vector<Finding> &out)
{
    QVector<int> answering;
    for (const auto &[id, t] : w.meters) {
        if (t.answered > 0)
            answering << id;
    }
    if (answering.isEmpty())
        return;
    for (const auto &[id, t] : judged(w)) {
        if (t->answered > 0 || t->noAnswer < t->asked || t->late > 0 || !e.ids.contains(id))
            continue;
        out.push_back(finding(
            "meter-silent", {id},
            QStringLiteral("id %1 never answers while %2 %3").arg(id).arg(idsText(answering),
                answering.size() == 1 ? QStringLiteral("does") : QStringLiteral("do")),
            QStringLiteral("0 of %1 requests answered since %2").arg(t->asked).arg(timeText(t->firstBadMs)),
            QStringLiteral("check its id, its wiring and its power; `vt480 scan` finds its id"),
            t->firstBadMs));
    }
}

bool twinSigns(const Tally &t)
{
    return t.otherUnit >= leastExchanges ||
           (t.overlong >= leastExchanges && 5 * t.overlong >= t.asked);
}

void duplicateId(const Window &w, std::vector<Finding> &out)
{
    for (const auto &[id, t] : judged(w)) {
        if (!twinSigns(*t))
            continue;
        out.push_back(finding(
            "duplicate-id", {id},
            QStringLiteral("replies to id %1 come from another id or two meters at once").arg(id),
            QStringLiteral("%1 of %2 replies from another id, %3 garbled as by two senders, "
                           "since %4")
                .arg(t->otherUnit)
                .arg(t->asked)
                .arg(t->overlong)
                .arg(timeText(t->firstBadMs)),
            QStringLiteral("two meters share an id, or one answers for another: give each its own "
                           "(`vt480 scan` lists the ids that answer)"),
            t->firstBadMs));
    }
}

double garbledShare(const Tally &t)
{
    return t.asked > 0 ? double(t.crc + t.cutShort) / t.asked : 0;
}

// CRC errors spread over every meter: noise on the bus. One meter far above the others: its
// drop cable.
void noiseAndCable(const Window &w, std::vector<Finding> &out)
{
    const auto meters = judged(w);
    int withErrors = 0;
    int errors = 0;
    for (const auto &[id, t] : meters) {
        withErrors += (t->crc + t->cutShort) > 0 ? 1 : 0;
        errors += t->crc + t->cutShort;
    }
    for (const auto &[id, t] : meters) {
        if (twinSigns(*t) || t->crc + t->cutShort < leastCableFaults ||
            garbledShare(*t) < cableShare)
            continue;
        bool alone = true;
        for (const auto &[other, o] : meters)
            alone = alone && (other == id || 3 * garbledShare(*o) < garbledShare(*t));
        if (!alone)
            continue;
        out.push_back(finding(
            "drop-cable", {id},
            QStringLiteral("id %1's replies come garbled, the others' do not").arg(id),
            QStringLiteral("%1 CRC errors and %2 cut short of %3 replies since %4")
                .arg(t->crc)
                .arg(t->cutShort)
                .arg(t->asked)
                .arg(timeText(t->firstBadMs)),
            QStringLiteral("check that meter's drop cable and its connection at the terminals"),
            t->firstBadMs));
        return; // the errors are its own, not the bus's
    }
    // Noise spreads: on most meters (a meter may be lucky in a window), never on one alone.
    if (meters.size() < 2 || withErrors < std::max(2, int(meters.size() + 1) / 2) ||
        errors < leastExchanges)
        return;
    out.push_back(finding(
        "noise", {},
        QStringLiteral("replies come garbled on %1 of %2 meters: noise on the line")
            .arg(withErrors)
            .arg(meters.size()),
        QStringLiteral("%1 CRC errors or cut-short replies in %2 exchanges since %3")
            .arg(errors)
            .arg(w.exchanges)
            .arg(timeText(w.firstMs)),
        QStringLiteral("check the termination (120 ohm at both ends of the bus, none between), "
                       "the biasing and the cable (twisted pair, its shield earthed at one end)"),
        w.firstMs));
}

qint64 highTurnaroundUs(std::vector<qint64> us)
{
    if (us.empty())
        return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

// Replies that begin close to the time-out, or come after it and are dropped as late: the
// time-out is too short for that meter (or the adapter's direction switch).
void timeout(const LineEvidence &e, const Window &w, std::vector<Finding> &out)
{
    for (const auto &[id, t] : w.meters) {
        const bool slow = t.nearTimeout >= leastLate && 10 * t.nearTimeout >= t.answered;
        if (!slow && t.late < leastLate)
            continue;
        const qint64 highUs = highTurnaroundUs(t.turnaroundsUs);
        // Room for the slowest replies seen, and for those that came after the time-out.
        const qint64 highMs =
            std::max<qint64>(highUs / 1000, t.late >= leastLate ? e.timeoutMs * 3 / 2 : 0);
        const qint64 suggestedMs = ((highMs * 5 / 4 + 50 + 49) / 50) * 50;
        const QString slowest =
            highUs > 0 ? QStringLiteral("; the slowest 5 % began after %1 ms").arg(highUs / 1000)
                       : QString();
        out.push_back(finding(
            "timeout", {id}, QStringLiteral("id %1 answers close to the time-out or after it").arg(id),
            QStringLiteral("%1 replies began after %2 ms of the %3 ms time-out, %4 came after it "
                           "(late)%5")
                .arg(t.nearTimeout)
                .arg(qint64(e.timeoutMs * nearTimeoutShare))
                .arg(e.timeoutMs)
                .arg(t.late)
                .arg(slowest),
            QStringLiteral("raise the time-out to %1 ms (`--timeout %1`, or timeout: in the site "
                           "file)")
                .arg(suggestedMs),
            t.firstBadMs > 0 ? t.firstBadMs : w.firstMs));
    }
}

void otherModel(const Window &w, std::vector<Finding> &out)
{
    for (const auto &[id, t] : w.meters) {
        if (t.modelExceptions < 2)
            continue;
        QStringList where;
        for (const auto &[address, n] : t.exceptionAt)
            where << QStringLiteral("0x%1 (%2)")
                         .arg(QString::number(address, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                         .arg(n);
        out.push_back(finding(
            "other-model", {id},
            QStringLiteral("id %1 refuses registers that this meter has").arg(id),
            QStringLiteral("%1 exceptions 01 or 02 at %2").arg(t.modelExceptions).arg(where.join(QStringLiteral(", "))),
            QStringLiteral("it is not this meter model, or runs other firmware: check its type "
                           "plate and firmware version"),
            w.firstMs));
    }
}

} // namespace

std::vector<Finding> diagnose(const LineEvidence &evidence)
{
    std::vector<Finding> out;
    // A port that is down says so itself; its meters' silence is its doing.
    if (!evidence.portUp || evidence.exchanges.empty())
        return out;
    const Window w = windowOf(evidence);
    lineSilent(evidence, w, out);
    baud(evidence, w, out);
    echo(w, out);
    meterSilent(evidence, w, out);
    // Garbage on every meter is the baud's: no meter's cable, id or noise besides.
    if (std::none_of(out.begin(), out.end(), [](const Finding &f) { return f.rule == QLatin1String("baud"); })) {
        duplicateId(w, out);
        noiseAndCable(w, out);
    }
    timeout(evidence, w, out);
    otherModel(w, out);
    return out;
}

} // namespace vt480
