// SPDX-License-Identifier: MIT
#pragma once

#include "addressrange.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace prometheus {
class Collectable;
}

namespace vt480 {

class LineOwner;
struct Exchange;

namespace gateway {

// Transaction id, protocol id, length, unit id: the header before the function code.
constexpr int headerBytes = 7;

// The whole frame's size as its header gives it (`frame` holds at least headerBytes + 1
// bytes); 0 for a header the gateway does not take: another protocol than Modbus (0), a
// length that leaves no room for a unit id and a function code or runs past the largest
// frame, or a function code with the top bit set, which only exception replies carry.
int frameSize(const quint8 *frame);

// Why a well-framed request (`size` bytes, whose header frameSize() took) is not passed on to
// the line: the exception code the gateway answers it with itself (a function it does not pass
// on, 01; a bad quantity or length, 03; an id that is no meter's, 0A); 0: it may go on.
int refusal(const quint8 *frame, int size, bool allowWrite);

// What goes back to a client for one request.
struct Reply
{
    int exception = 0; // the gateway's own exception code; 0: `pdu` is the meter's reply
    QByteArray pdu;    // the meter's reply (function code and fields), exception or not
};

// A bound of their own on the polling's words for the clients from some addresses: a site may
// want its energy manager to read every value from the meter, and its displays to share.
struct MaxAgeFor
{
    sys::AddressRange from;
    int maxAgeMs = 0; // 0: every read from the line
};

// The bound for a client from `peer`: that of the narrowest of `rules` holding it (a host
// inside a subnet of its own bound is the host's), or else `line`'s (none: one poll period and
// a half).
std::optional<int> maxAgeFor(const std::vector<MaxAgeFor> &rules, const sockaddr_storage &peer,
                             std::optional<int> line);

// What the gateway does with a well-framed request: refuse it (see refusal()), answer it at
// once with 0B when its unit id rests after failing to answer (the line's SilentUnits: the
// polling's findings and the clients'), answer a read of words that the polling read lately
// with them (PolledWords), let a read join another client's waiting read of the same words
// (Coalescer), or forward it to the meter in the client's turn of the line and pass on what
// comes back; and count each request by function and outcome.
class Policy
{
public:
    // `maxAgeMs`: how old the polling's words may be to answer a read (0: never); none: one
    // poll period and a half. `rules`: the bounds of clients from some addresses. `exchanged`,
    // when given, hears each request that went to the line and how it ended (Exchange::gateway
    // set), on the client's thread.
    Policy(LineOwner &line, bool allowWrite, std::optional<int> maxAgeMs = {},
           std::vector<MaxAgeFor> rules = {},
           std::function<void(const Exchange &)> exchanged = {});
    ~Policy();
    Policy(const Policy &) = delete;
    Policy &operator=(const Policy &) = delete;

    using ClientId = std::uint64_t;

    // `frame` is a whole request of `size` bytes whose header frameSize() took.
    Reply answer(ClientId client, const quint8 *frame, int size);
    // A request still waiting for the line, or coming after this, is answered as one that
    // cannot reach it.
    void stop();

    // Requests waiting now for the line, or for the exchange of another client's read.
    int waiting() const;

    // Requests by function and outcome, and how long requests waited for their turn of the
    // line.
    std::shared_ptr<prometheus::Collectable> metrics() const;
    // A client connected (+1) from `peer`, or is gone (-1), as the socket server keeps them.
    void clientsChanged(ClientId client, int delta, const sockaddr_storage &peer);

    struct Use
    {
        int clients = 0;       // connected now
        qint64 requests = 0;   // answered so far, whatever the outcome
    };
    // Reads the clients and requests from the metrics above, where they are counted. It holds
    // them, so that it may outlive the gateway (as the line state that shows them does).
    std::function<Use()> use() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gateway
} // namespace vt480
