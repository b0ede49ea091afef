// SPDX-License-Identifier: MIT
#include "sniffevidence.h"

namespace vt480::sniff {

SniffEvidence::SniffEvidence(qint64 epochStartMs, int timeoutMs)
    : startMs(epochStartMs), timeoutMs(timeoutMs)
{
}

void SniffEvidence::open(const Observation &request)
{
    ExchangeRecord r;
    r.timeMs = startMs + request.timeUs / 1000;
    r.unitId = request.id;
    r.function = request.function;
    r.address = request.address;
    r.count = request.count;
    r.sent = request.bytes;
    pending = std::move(r);
    pendingStartUs = request.timeUs;
    if (!seenIds.contains(request.id))
        seenIds << request.id;
}

void SniffEvidence::close(ExchangeOutcome outcome, const Observation &o)
{
    ExchangeRecord r = std::move(*pending);
    pending.reset();
    r.outcome = outcome;
    if (outcome == ExchangeOutcome::NoAnswer) {
        r.seconds = timeoutMs / 1000.0;
    } else {
        r.seconds = double(o.endUs - pendingStartUs) / 1e6;
        r.turnaroundUs = o.turnaroundUs;
        r.received = o.bytes;
    }
    r.exceptionCode = o.exceptionCode;
    // As a polling line keeps them: the bytes of failures only.
    if (outcome == ExchangeOutcome::Answered) {
        r.sent.clear();
        r.received.clear();
    }
    keep(std::move(r));
}

void SniffEvidence::keep(ExchangeRecord record)
{
    record.seq = ++seq;
    ring.push_back(std::move(record));
    if (ring.size() > kept)
        ring.pop_front();
}

void SniffEvidence::add(const Observation &o)
{
    switch (o.failure) {
    case Failure::None:
        if (o.direction == Direction::Request && o.id > 0) {
            if (pending) // the matcher ends a request before the next; this is its safety net
                close(ExchangeOutcome::NoAnswer, o);
            open(o);
        } else if (o.direction == Direction::Reply && pending) {
            close(ExchangeOutcome::Answered, o);
        } else if (o.direction == Direction::Unknown && pending && o.id == pending->unitId) {
            close(ExchangeOutcome::WrongShape, o); // a whole frame that fits no request
        }
        return;
    case Failure::Exception:
        if (pending)
            close(ExchangeOutcome::Exception, o);
        return;
    case Failure::NoAnswer:
        // A garbled reply has already ended this request's exchange.
        if (pending && pending->unitId == o.id)
            close(ExchangeOutcome::NoAnswer, o);
        return;
    case Failure::CrcError:
    case Failure::Collision:
        // While a request waits, these bytes are its reply as the master heard it: a frame
        // with a bad CRC. A collision's bytes are longer than the reply the request asks for,
        // which the doctor reads as two meters answering one id.
        if (pending)
            close(ExchangeOutcome::CrcError, o);
        return;
    case Failure::Unexpected:
        if (pending && o.id != pending->unitId) {
            close(ExchangeOutcome::OtherUnit, o);
            return;
        }
        // A reply after its request's time-out: it spoils the master's next exchange.
        if (!pending && !ring.empty() && ring.back().outcome == ExchangeOutcome::NoAnswer &&
            ring.back().unitId == o.id)
            ++ring.back().lateDiscards;
        return;
    }
}

LineEvidence SniffEvidence::evidence() const
{
    LineEvidence e;
    e.exchanges.assign(ring.begin(), ring.end());
    e.ids = seenIds;
    e.timeoutMs = timeoutMs;
    // A listener reads no UART counters of the master's port, and its own port stays up.
    e.portUp = true;
    return e;
}

} // namespace vt480::sniff
