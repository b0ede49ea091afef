// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// How one Modbus exchange ended, as the bytes on the line show it. Shared by the transports,
// the line and whatever counts exchanges, so that nobody maps one list onto another. Exactly
// one per exchange, with one exception: bytes that no exchange waited for (a reply that came
// after its request's time-out, or noise between exchanges) are reported on their own as
// Late, beside the outcome of the exchange whose wait or guard they fell into.
enum class ExchangeOutcome {
    Answered,   // a reply that answers the request
    NoAnswer,   // not a byte came within the response time-out
    CutShort,   // bytes came, then silence before the frame was whole
    CrcError,   // a frame of the expected shape whose CRC is wrong
    OtherUnit,  // a whole reply from another unit id
    WrongShape, // a reply of another function, or of a length that does not fit the request
    Exception,  // an exception response; its code goes alongside
    Echo,       // our own request came back (an adapter or converter that echoes)
    Garbage,    // bytes that are no frame at all (an unknown function, a broken header)
    Late,       // bytes after the time-out of the exchange before, or while none waited
};

namespace exchangeoutcome {

// One or two words for people and for labels: "answered", "no answer", "cut short",
// "CRC error", "other unit", "wrong shape", "exception", "echo", "garbage", "late".
QString word(ExchangeOutcome outcome);

// Whether the line may hold more of the same (the rest of a frame, a late reply, noise) after
// an exchange that ended so: every failure but an exception response, which is a whole frame.
bool leavesLineDirty(ExchangeOutcome outcome);

} // namespace exchangeoutcome
