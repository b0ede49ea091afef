// SPDX-License-Identifier: MIT
#pragma once

#include "rtuframes.h"

#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace vt480::sniff {

enum class Direction { Request, Reply, Unknown };

enum class Failure {
    None,
    CrcError,   // the CRC does not match
    NoAnswer,   // a request that got no reply in time (an event, no frame of its own)
    Collision,  // more bytes than one frame without a silence: two talkers at once
    Exception,  // a reply with an exception code
    Unexpected, // a reply that answers no request under way
};

const char *directionName(Direction direction);
const char *failureName(Failure failure);

// A register of this meter in a frame, by the name the rest of vt480 gives it.
struct RegisterValue
{
    QString name;
    QString value;
    QString unit;
};

// One frame as understood, or one event (a request without an answer).
struct Observation
{
    qint64 timeUs = 0; // the frame's start; an unanswered request's own start
    qint64 endUs = 0;
    Direction direction = Direction::Unknown;
    int id = -1;
    int function = -1; // without the exception bit
    int address = -1;  // replies: from their request
    int count = -1;
    int exceptionCode = 0;
    Failure failure = Failure::None;
    qint64 turnaroundUs = -1; // replies: from the end of the request to the reply's start
    bool event = false;       // a NoAnswer: no bytes on the line
    bool glued = false;
    QByteArray bytes;
    QVector<quint16> words; // read replies' and write requests' register words
    std::vector<RegisterValue> values;
};

// Tells requests from replies by function, id, length and timing, and pairs them.
class Matcher
{
public:
    // A request whose reply has not begun replyTimeoutUs after its end gets no answer.
    explicit Matcher(qint64 replyTimeoutUs = 1000000);

    std::vector<Observation> take(const RawFrame &frame);
    // Time passes without frames: requests past their time-out come out as NoAnswer.
    std::vector<Observation> idle(qint64 nowUs);
    std::vector<Observation> finish();

private:
    Observation classify(const RawFrame &frame) const;
    void noAnswer(std::vector<Observation> &out);

    const qint64 timeoutUs;
    std::optional<Observation> pending; // the request whose reply is awaited
};

// The values of this meter's registers that lie wholly inside `count` words at `address`.
std::vector<RegisterValue> meterValues(int address, const QVector<quint16> &words);

} // namespace vt480::sniff
