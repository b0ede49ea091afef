// SPDX-License-Identifier: MIT
#include "gatewayfeed.h"

#include "lineowner.h"
#include "policy.h"

#include <vector>

namespace gatewayfeed {

namespace {

using vt480::gateway::headerBytes;

int word(const std::uint8_t *at)
{
    return at[0] << 8 | at[1];
}

// What Modbus allows of a request that is passed on to a meter: the function, the unit id and
// the fields' sizes, as the protocol's own figures give them.
std::string checkPassed(const std::uint8_t *frame, int size, bool allowWrite)
{
    const int unit = frame[headerBytes - 1];
    const int function = frame[headerBytes];
    const int pduSize = size - headerBytes;
    const int quantity = pduSize >= 5 ? word(frame + headerBytes + 3) : -1;
    if (unit < 1 || unit > 247)
        return "passed on to unit id " + std::to_string(unit);
    switch (function) {
    case 0x03:
    case 0x04:
        if (pduSize != 5 || quantity < 1 || quantity > 125)
            return "a read of " + std::to_string(quantity) + " registers in " +
                   std::to_string(pduSize) + " bytes passed on";
        return {};
    case 0x06:
        if (!allowWrite || pduSize != 5)
            return "a single write passed on";
        return {};
    case 0x10:
        if (!allowWrite || quantity < 1 || quantity > 123 ||
            frame[headerBytes + 5] != 2 * quantity || pduSize != 6 + 2 * quantity)
            return "a write of " + std::to_string(quantity) + " registers in " +
                   std::to_string(pduSize) + " bytes passed on";
        return {};
    default:
        return "function " + std::to_string(function) + " passed on";
    }
}

// The gateway's answer through its policy, on a line that is not open: a request that is not
// refused waits for its turn and is answered 0A, or 0B when its id rests; nothing else.
std::string checkAnswer(const std::uint8_t *frame, int size, bool allowWrite, int refused)
{
    static vt480::LineOwner line(QStringLiteral("/dev/null"), 9600);
    static vt480::gateway::Policy readsOnly(line, false);
    static vt480::gateway::Policy writesToo(line, true);
    const vt480::gateway::Reply reply = (allowWrite ? writesToo : readsOnly).answer(1, frame, size);
    if (!reply.pdu.isEmpty())
        return "a meter's reply from a closed line";
    if (refused != 0)
        return reply.exception == refused ? std::string()
                                          : "refused with " + std::to_string(refused) +
                                                " but answered " + std::to_string(reply.exception);
    if (reply.exception != 0x0A && reply.exception != 0x0B)
        return "exception " + std::to_string(reply.exception) + " from a closed line";
    return {};
}

} // namespace

std::string feed(const std::uint8_t *data, std::size_t size)
{
    // The server reads past the header before it judges it, and at most one frame's room.
    if (size <= std::size_t(headerBytes) || size > 260)
        return {};
    const int whole = vt480::gateway::frameSize(data);
    if (whole == 0)
        return {};
    if (data[2] != 0 || data[3] != 0)
        return "protocol id " + std::to_string(word(data + 2)) + " taken";
    if (whole != 6 + word(data + 4) || whole < headerBytes + 1 || whole > 260)
        return "frame size " + std::to_string(whole) + " for length " + std::to_string(word(data + 4));
    if (data[headerBytes] & 0x80)
        return "an exception code taken as a request";
    if (std::size_t(whole) != size)
        return {}; // the server closes a client whose frame is not whole
    for (const bool allowWrite : {false, true}) {
        const int code = vt480::gateway::refusal(data, whole, allowWrite);
        if (code != 0 && code != 0x01 && code != 0x03 && code != 0x0A)
            return "refused with exception " + std::to_string(code);
        if (code == 0) {
            if (std::string problem = checkPassed(data, whole, allowWrite); !problem.empty())
                return problem;
        }
        if (std::string problem = checkAnswer(data, whole, allowWrite, code);
            !problem.empty())
            return problem;
    }
    return {};
}

} // namespace gatewayfeed
