// SPDX-License-Identifier: MIT
#include "matcher.h"

#include "record.h"
#include "registerdecoder.h"
#include "registermap.h"

namespace vt480::sniff {

const char *directionName(Direction direction)
{
    switch (direction) {
    case Direction::Request:
        return "request";
    case Direction::Reply:
        return "reply";
    case Direction::Unknown:
        break;
    }
    return "unknown";
}

const char *failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "";
    case Failure::CrcError:
        return "crc-error";
    case Failure::NoAnswer:
        return "no-answer";
    case Failure::Collision:
        return "collision";
    case Failure::Exception:
        return "exception";
    case Failure::Unexpected:
        return "unexpected-reply";
    }
    return "";
}

namespace {

int word(const QByteArray &bytes, int at)
{
    return quint8(bytes[at]) << 8 | quint8(bytes[at + 1]);
}

QVector<quint16> wordsAt(const QByteArray &bytes, int at, int count)
{
    QVector<quint16> words;
    for (int i = 0; i < count && at + 2 * i + 1 < bytes.size(); ++i)
        words << quint16(word(bytes, at + 2 * i));
    return words;
}

bool isRegisterRead(int function)
{
    return function == 0x03 || function == 0x04;
}

// Address, count and written words of a whole request.
void readRequest(Observation &o)
{
    const QByteArray &b = o.bytes;
    if (o.function >= 0x01 && o.function <= 0x06) {
        o.address = word(b, 2);
        o.count = o.function >= 0x05 ? 1 : word(b, 4);
        if (o.function == 0x06)
            o.words = {quint16(word(b, 4))};
    } else if (o.function == 0x0F || o.function == 0x10) {
        o.address = word(b, 2);
        o.count = word(b, 4);
        if (o.function == 0x10)
            o.words = wordsAt(b, 7, o.count);
    }
    if (o.function == 0x06 || o.function == 0x10)
        o.values = meterValues(o.address, o.words);
}

} // namespace

Matcher::Matcher(qint64 replyTimeoutUs) : timeoutUs(replyTimeoutUs)
{
}

// What a frame is on its own: its fields, and whether its length is a request's or a reply's.
Observation Matcher::classify(const RawFrame &frame) const
{
    Observation o;
    o.timeUs = frame.startUs;
    o.endUs = frame.endUs;
    o.bytes = frame.bytes;
    o.glued = frame.glued;
    if (frame.bytes.size() >= 1)
        o.id = quint8(frame.bytes[0]);
    if (frame.bytes.size() >= 2)
        o.function = quint8(frame.bytes[1]) & 0x7F;
    const FrameForms forms = formsOf(frame.bytes);
    const int size = frame.bytes.size();
    if (!frame.crcOk) {
        // More bytes than the frame its start announces, with no silence between: another
        // talker's bytes ran into it.
        const int longest = std::max(forms.request, forms.reply);
        o.failure = frame.overlong || (longest > 0 && size > longest) ? Failure::Collision
                                                                      : Failure::CrcError;
        return o;
    }
    const bool matches = pending && pending->id == o.id && pending->function == o.function;
    if (matches && size == forms.reply) {
        o.direction = Direction::Reply;
    } else if (size == forms.request && o.id != -1) {
        o.direction = Direction::Request;
        readRequest(o);
    } else if (size == forms.reply) {
        o.direction = Direction::Reply;
        o.failure = Failure::Unexpected;
    }
    return o;
}

void Matcher::noAnswer(std::vector<Observation> &out)
{
    if (!pending)
        return;
    Observation event = *pending;
    event.event = true;
    event.failure = Failure::NoAnswer;
    event.bytes.clear();
    event.values.clear();
    event.words.clear();
    pending.reset();
    out.push_back(std::move(event));
}

std::vector<Observation> Matcher::take(const RawFrame &frame)
{
    std::vector<Observation> out = idle(frame.startUs);
    Observation o = classify(frame);
    const bool answersPending = pending && o.id == pending->id && o.function == pending->function;
    if (o.direction == Direction::Reply && o.failure == Failure::None) {
        o.address = pending->address;
        o.count = pending->count;
        o.turnaroundUs = o.timeUs - pending->endUs;
        if (quint8(o.bytes[1]) & 0x80) {
            o.failure = Failure::Exception;
            o.exceptionCode = quint8(o.bytes[2]);
        } else if (isRegisterRead(o.function)) {
            o.words = wordsAt(o.bytes, 3, quint8(o.bytes[2]) / 2);
            o.values = meterValues(o.address, o.words);
        }
        pending.reset();
    } else if (o.failure == Failure::CrcError && answersPending) {
        // A damaged reply still ends its exchange: the master has its answer, a wrong one.
        o.direction = Direction::Reply;
        o.address = pending->address;
        o.count = pending->count;
        o.turnaroundUs = o.timeUs - pending->endUs;
        pending.reset();
    } else if (o.direction == Direction::Request) {
        noAnswer(out); // a new request: the master has given up on the one before
        // A broadcast (id 0) is answered by nobody.
        if (o.id != 0)
            pending = o;
    }
    out.push_back(std::move(o));
    return out;
}

std::vector<Observation> Matcher::idle(qint64 nowUs)
{
    std::vector<Observation> out;
    if (pending && nowUs - pending->endUs > timeoutUs)
        noAnswer(out);
    return out;
}

std::vector<Observation> Matcher::finish()
{
    std::vector<Observation> out;
    noAnswer(out);
    return out;
}

namespace {

struct Known
{
    const char *name;
    regmap::Register reg;
    const char *unit;
    enum class Type { Float, Int32, Int16 } type;
};

std::vector<Known> knownRegisters()
{
    std::vector<Known> known;
    known.reserve(quantities.size() + 2);
    for (const Quantity &q : quantities)
        known.push_back({q.key, q.reg, q.unit, Known::Type::Float});
    known.push_back({"serial", regmap::serialNumber, "", Known::Type::Int32});
    known.push_back({"auto_screens", regmap::autoScreenCount, "", Known::Type::Int16});
    return known;
}

} // namespace

std::vector<RegisterValue> meterValues(int address, const QVector<quint16> &words)
{
    static const std::vector<Known> known = knownRegisters();
    std::vector<RegisterValue> values;
    const int end = address + words.size();
    for (const Known &k : known) {
        if (k.reg.address < address || k.reg.address + k.reg.words > end)
            continue;
        RegisterDecoder decoder(words.mid(k.reg.address - address, k.reg.words));
        QString value;
        switch (k.type) {
        case Known::Type::Float:
            value = QString::number(double(decoder.nextFloat32()), 'g', 7);
            break;
        case Known::Type::Int32:
            value = QString::number(decoder.nextInt32());
            break;
        case Known::Type::Int16:
            value = QString::number(decoder.nextInt16());
            break;
        }
        values.push_back({QLatin1String(k.name), value, QLatin1String(k.unit)});
    }
    // The display's slots, one value each.
    const regmap::Register &table = regmap::screenTable;
    for (int slot = 0; slot < table.words; ++slot) {
        const int at = table.address + slot - address;
        if (at >= 0 && at < words.size())
            values.push_back({QStringLiteral("screen_%1").arg(slot + 1),
                              QString::number(words[at]), QString()});
    }
    return values;
}

} // namespace vt480::sniff
