// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

namespace prometheus {
class Collectable;
}

namespace vt480 {

class LineOwner;

namespace gateway {

// Transaction id, protocol id, length, unit id: the header before the function code.
constexpr int headerBytes = 7;

// The whole frame's size as its header gives it (`frame` holds at least headerBytes + 1
// bytes); 0 for a header the gateway does not take: another protocol than Modbus (0), a
// length that leaves no room for a unit id and a function code or runs past the largest
// frame, or a function code with the top bit set, which only exception replies carry.
int frameSize(const quint8 *frame);

// What goes back to a client for one request.
struct Reply
{
    int exception = 0; // the gateway's own exception code; 0: `pdu` is the meter's reply
    QByteArray pdu;    // the meter's reply (function code and fields), exception or not
};

// What the gateway does with a well-framed request: refuse it (a function it does not pass
// on, a bad quantity, an id that is no meter's), or forward it to the meter in a turn of the
// line and pass on what comes back; and count each request by function and outcome.
class Policy
{
public:
    Policy(LineOwner &line, bool allowWrite);
    ~Policy();
    Policy(const Policy &) = delete;
    Policy &operator=(const Policy &) = delete;

    // `frame` is a whole request of `size` bytes whose header frameSize() took.
    Reply answer(const quint8 *frame, int size);
    // A request still waiting for the line, or coming after this, is answered as one that
    // cannot reach it.
    void stop();

    // Requests by function and outcome, and how long requests waited for their turn of the
    // line.
    std::shared_ptr<prometheus::Collectable> metrics() const;
    // The clients connected, kept by the socket server.
    void clientsChanged(int delta);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gateway
} // namespace vt480
