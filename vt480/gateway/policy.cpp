// SPDX-License-Identifier: MIT
#include "policy.h"

#include "coalescer.h"
#include "lineowner.h"
#include "link.h"
#include "linkerror.h"
#include "textforms.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <modbus.h>

#include <QScopeGuard>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace vt480::gateway {

namespace {

enum class Outcome {
    Reply,
    Exception,
    NoAnswer,
    Silent,
    InvalidReply,
    LineDown,
    Refused,
    Coalesced, // answered by the exchange of another client's read of the same words
    Cached,    // answered from the polling's latest read of the words
};

const char *outcomeLabel(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Reply:
        return "reply";
    case Outcome::Exception:
        return "exception";
    case Outcome::NoAnswer:
        return "no_answer";
    case Outcome::Silent:
        return "silent";
    case Outcome::InvalidReply:
        return "invalid_reply";
    case Outcome::LineDown:
        return "line_down";
    case Outcome::Coalesced:
        return "coalesced";
    case Outcome::Cached:
        return "cached";
    case Outcome::Refused:
        break;
    }
    return "refused";
}

struct Answer
{
    Outcome outcome;
    Reply reply;
};

Answer ownException(Outcome outcome, int code)
{
    return {outcome, {code, {}}};
}

struct Metrics
{
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Family<prometheus::Counter> &requests =
        prometheus::BuildCounter()
            .Name("vt480_gateway_requests_total")
            .Help("Requests of Modbus TCP clients, by function code and outcome: reply or "
                  "exception (the meter's own, passed on), no_answer or invalid_reply "
                  "(exception 0B), silent (0B at once, for an id that rests after failing "
                  "to answer), line_down (0A), refused by the gateway (01, 03, 0A), "
                  "coalesced (answered by the exchange of another client's read of the same "
                  "words) or cached (answered from the polling's latest read of them).")
            .Register(*registry);
    prometheus::Gauge &clients = prometheus::BuildGauge()
                                     .Name("vt480_gateway_clients")
                                     .Help("Modbus TCP clients connected.")
                                     .Register(*registry)
                                     .Add({});
    // A request waits for the exchange under way and those of the requests before it: an
    // exchange takes about 20 ms at 9600 baud, one with a silent meter 0.2 s and more.
    prometheus::Histogram &lineWait =
        prometheus::BuildHistogram()
            .Name("vt480_gateway_line_wait_seconds")
            .Help("Time a client's request waited for its turn of the line.")
            .Register(*registry)
            .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.025, 0.05,
                                                             0.1, 0.25, 0.5, 1, 2.5, 5});

    // What the requests' counters hold, all functions and outcomes together.
    qint64 requestsTotal() const
    {
        double total = 0;
        for (const prometheus::MetricFamily &f : requests.Collect()) {
            for (const prometheus::ClientMetric &m : f.metric)
                total += m.counter.value;
        }
        return qint64(total);
    }

    void counted(int function, Outcome outcome)
    {
        requests
            .Add({{"function", QStringLiteral("%1").arg(function, 2, 10, QLatin1Char('0')).toStdString()},
                  {"outcome", outcomeLabel(outcome)}})
            .Increment();
    }
};

} // namespace

int frameSize(const quint8 *frame)
{
    const int protocol = frame[2] << 8 | frame[3];
    const int length = frame[4] << 8 | frame[5]; // unit id and PDU
    const int size = headerBytes - 1 + length;
    const bool ok = protocol == 0 && length >= 2 && size <= MODBUS_TCP_MAX_ADU_LENGTH &&
                    (frame[headerBytes] & 0x80) == 0;
    return ok ? size : 0;
}

namespace {

bool passed(int function, bool allowWrite)
{
    switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return true;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return allowWrite;
    default:
        return false;
    }
}

QByteArray pduOf(const quint8 *frame, int size)
{
    return QByteArray(reinterpret_cast<const char *>(frame) + headerBytes, size - headerBytes);
}

} // namespace

int refusal(const quint8 *frame, int size, bool allowWrite)
{
    if (!passed(frame[headerBytes], allowWrite))
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (!RtuConnection::isPassable(pduOf(frame, size)))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    // Broadcast (0) would get no reply, and the ids above the meters' are no meter's.
    const int unitId = frame[headerBytes - 1];
    if (unitId < textforms::minUnitId || unitId > textforms::maxUnitId)
        return MODBUS_EXCEPTION_GATEWAY_PATH;
    return 0;
}

namespace {

bool isRead(int function)
{
    return function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS;
}

int word(const QByteArray &pdu, int at)
{
    return (quint8(pdu[at]) << 8) | quint8(pdu[at + 1]);
}

// A read's reply, as the meter sends it: function, byte count, the words high byte first.
QByteArray readReply(int function, const QVector<quint16> &words)
{
    QByteArray pdu;
    pdu.append(char(function)).append(char(2 * words.size()));
    for (const quint16 w : words)
        pdu.append(char(w >> 8)).append(char(w & 0xFF));
    return pdu;
}

} // namespace

std::optional<int> maxAgeFor(const std::vector<MaxAgeFor> &rules, const sockaddr_storage &peer,
                             std::optional<int> line)
{
    const MaxAgeFor *narrowest = nullptr;
    for (const MaxAgeFor &rule : rules) {
        if (rule.from.contains(peer) && (!narrowest || rule.from.prefixBits > narrowest->from.prefixBits))
            narrowest = &rule;
    }
    return narrowest ? std::optional<int>(narrowest->maxAgeMs) : line;
}

struct Policy::Private
{
    Private(LineOwner &owner, bool write, std::optional<int> maxAge, std::vector<MaxAgeFor> r,
            std::function<void(const Exchange &)> observer)
        : line(owner), allowWrite(write), maxAgeMs(maxAge), rules(std::move(r)),
          exchanged(std::move(observer))
    {
    }

    LineOwner &line;
    const bool allowWrite;
    const std::optional<int> maxAgeMs; // none: one poll period and a half
    const std::vector<MaxAgeFor> rules;
    const std::function<void(const Exchange &)> exchanged;
    // The bound of each client that a rule gives one, from its connection to its end.
    mutable std::mutex boundsMutex;
    std::map<ClientId, std::optional<int>> bounds;
    std::atomic<bool> stopping{false};
    std::atomic<int> waiting{0}; // requests waiting for the line or for another's exchange
    Coalescer coalescer;
    const std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();

    Answer decide(ClientId client, const quint8 *frame, int size);
    std::optional<int> boundOf(ClientId client) const;
    std::optional<Answer> fromPolling(ClientId client, int unitId, const QByteArray &pdu);
    Answer shared(ClientId client, int unitId, const QByteArray &pdu);
    Answer write(ClientId client, int unitId, const QByteArray &pdu);
    Answer forward(ClientId client, int unitId, const QByteArray &pdu,
                   const std::function<void()> &turnBegins = {});
};

Answer Policy::Private::decide(ClientId client, const quint8 *frame, int size)
{
    if (const int code = refusal(frame, size, allowWrite))
        return ownException(Outcome::Refused, code);
    const int unitId = frame[headerBytes - 1];
    // Without waiting for the line: a request to a resting id would only wait for its time-out.
    if (line.silentUnits().resting(unitId))
        return ownException(Outcome::Silent, MODBUS_EXCEPTION_GATEWAY_TARGET);
    const QByteArray pdu = pduOf(frame, size);
    if (isRead(quint8(pdu[0]))) {
        if (std::optional<Answer> polled = fromPolling(client, unitId, pdu))
            return *polled;
    }
    ++waiting;
    const auto waited = qScopeGuard([this] { --waiting; });
    return isRead(quint8(pdu[0])) ? shared(client, unitId, pdu) : write(client, unitId, pdu);
}

std::optional<int> Policy::Private::boundOf(ClientId client) const
{
    if (rules.empty())
        return maxAgeMs;
    const std::lock_guard<std::mutex> lock(boundsMutex);
    const auto it = bounds.find(client);
    return it == bounds.end() ? maxAgeMs : it->second;
}

// The polling reads input registers (04): a read of words that one of its reads holds, and
// that came less than the client's bound ago, is answered with them.
std::optional<Answer> Policy::Private::fromPolling(ClientId client, int unitId, const QByteArray &pdu)
{
    if (quint8(pdu[0]) != MODBUS_FC_READ_INPUT_REGISTERS)
        return std::nullopt;
    // By default a period and a half: words are read once a period, and a read just before
    // the polling reads them again would otherwise go to the line, a client's exchange in
    // every pass.
    const std::optional<int> maxAgeMs = boundOf(client);
    const auto maxAge = maxAgeMs ? std::chrono::milliseconds(*maxAgeMs)
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                       line.pollPeriod() * 3 / 2);
    const auto words =
        line.polledWords().find(unitId, quint16(word(pdu, 1)), word(pdu, 3), maxAge);
    if (!words)
        return std::nullopt;
    return Answer{Outcome::Cached, {0, readReply(MODBUS_FC_READ_INPUT_REGISTERS, *words)}};
}

// A read joins those waiting for the same words, or leads them to the line.
Answer Policy::Private::shared(ClientId client, int unitId, const QByteArray &pdu)
{
    const Coalescer::Ticket ticket = coalescer.join(unitId, pdu);
    if (!ticket.leads()) {
        const std::optional<Reply> reply = coalescer.wait(ticket);
        if (!reply)
            return ownException(Outcome::LineDown, MODBUS_EXCEPTION_GATEWAY_PATH);
        return {Outcome::Coalesced, *reply};
    }
    // forward() throws nothing (a port that fails is an answer too), so every follower hears.
    Answer a = forward(client, unitId, pdu, [&] { coalescer.close(ticket); });
    coalescer.publish(ticket, a.reply);
    return a;
}

// A write never joins; reads after it get no words from before it, from the line or the
// polling's.
Answer Policy::Private::write(ClientId client, int unitId, const QByteArray &pdu)
{
    coalescer.writing(unitId);
    line.polledWords().forget(unitId);
    Answer a = forward(client, unitId, pdu);
    line.polledWords().forget(unitId); // a read of the polling may have come in between
    return a;
}

Answer Policy::Private::forward(ClientId client, int unitId, const QByteArray &pdu,
                                const std::function<void()> &turnBegins)
{
    const auto asked = std::chrono::steady_clock::now();
    LineOwner::Turn turn = line.take(client);
    if (turnBegins)
        turnBegins();
    metrics->lineWait.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    RtuConnection &link = turn.link();
    if (stopping || !link.isOpen())
        return ownException(Outcome::LineDown, MODBUS_EXCEPTION_GATEWAY_PATH);
    // The id may have come to rest while this request waited; when its rest has run out, this
    // request is its one try.
    SilentUnits &units = line.silentUnits();
    if (!units.mayTry(unitId))
        return ownException(Outcome::Silent, MODBUS_EXCEPTION_GATEWAY_TARGET);
    try {
        QByteArray reply;
        turn.forUnit(unitId); // a meter of its own time-out has it for its clients too
        const int lateBefore = link.lateCount();
        const auto sent = std::chrono::steady_clock::now();
        const RegisterReply r = link.transact(unitId, pdu, &reply);
        if (exchanged) {
            // The line's own count of its exchanges and their outcomes, beside the polling's.
            Exchange x = exchangeOf(link, unitId, r, lateBefore);
            x.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            x.function = quint8(pdu[0]);
            x.address = word(pdu, 1);
            x.count = x.function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : word(pdu, 3);
            x.gateway = true;
            exchanged(x);
        }
        switch (r.outcome()) {
        case RegisterReply::Outcome::Answered:
            units.answered(unitId);
            return {Outcome::Reply, {0, reply}};
        case RegisterReply::Outcome::Exception:
            units.answered(unitId);
            return {Outcome::Exception, {0, reply}};
        case RegisterReply::Outcome::NoAnswer:
        case RegisterReply::Outcome::CutShort:
            units.failed(unitId);
            turn.unanswered();
            return ownException(Outcome::NoAnswer, MODBUS_EXCEPTION_GATEWAY_TARGET);
        case RegisterReply::Outcome::CrcError:
        case RegisterReply::Outcome::OtherUnit:
        case RegisterReply::Outcome::WrongShape:
        case RegisterReply::Outcome::Echo:
        case RegisterReply::Outcome::Garbage:
        case RegisterReply::Outcome::Late:
            break; // something answered: the id does not rest for it
        }
        return ownException(Outcome::InvalidReply, MODBUS_EXCEPTION_GATEWAY_TARGET);
    } catch (const LinkError &) {
        // The polling finds the port failed too, and closes and reopens it.
        return ownException(Outcome::LineDown, MODBUS_EXCEPTION_GATEWAY_PATH);
    }
}

Policy::Policy(LineOwner &line, bool allowWrite, std::optional<int> maxAgeMs,
               std::vector<MaxAgeFor> rules, std::function<void(const Exchange &)> exchanged)
    : d(std::make_unique<Private>(line, allowWrite, maxAgeMs, std::move(rules),
                                  std::move(exchanged)))
{
}

Policy::~Policy() = default;

Reply Policy::answer(ClientId client, const quint8 *frame, int size)
{
    Answer a = d->decide(client, frame, size);
    d->metrics->counted(frame[headerBytes], a.outcome);
    return std::move(a.reply);
}

void Policy::stop()
{
    d->stopping = true;
    d->coalescer.stop();
}

int Policy::waiting() const
{
    return d->waiting;
}

std::shared_ptr<prometheus::Collectable> Policy::metrics() const
{
    return d->metrics->registry;
}

void Policy::clientsChanged(ClientId client, int delta, const sockaddr_storage &peer)
{
    if (!d->rules.empty()) {
        const std::lock_guard<std::mutex> lock(d->boundsMutex);
        if (delta > 0)
            d->bounds[client] = maxAgeFor(d->rules, peer, d->maxAgeMs);
        else
            d->bounds.erase(client);
    }
    if (delta < 0)
        d->line.leave(client);
    d->metrics->clients.Increment(delta);
}

std::function<Policy::Use()> Policy::use() const
{
    return [metrics = std::shared_ptr<const Metrics>(d->metrics)] {
        return Use{int(metrics->clients.Value()), metrics->requestsTotal()};
    };
}

} // namespace vt480::gateway
