// SPDX-License-Identifier: MIT
#include "framehandler.h"
#include "wire.h"

#include <algorithm>

namespace sim {

namespace {

void appendCrc(std::vector<quint8> &frame)
{
    const quint16 crc = crc16(frame.data(), frame.size());
    frame.push_back(quint8(crc & 0xFF));
    frame.push_back(quint8(crc >> 8));
}

// Length of a request frame as its function code gives it (unit id to CRC); 0 for others.
int requestLength(const quint8 *req)
{
    if (req[1] == 0x04)
        return 8;
    if (req[1] == 0x10)
        return 9 + req[6];
    return 0;
}

// The chosen exception that applies to a request for `quantity` registers at `address`; 0: none.
int chosenException(const SimMeter::Faults &f, int address, int quantity)
{
    for (const SimMeter::Faults::ChosenException &e : f.exceptions) {
        if (e.address < 0 || (e.address >= address && e.address < address + quantity))
            return e.code;
    }
    return 0;
}

// The mix the master reads when a twin on the same id answers too, two characters later with
// each data word one more: the line carries both, each of its characters the two senders' bits
// at once, and runs two characters longer than the reply asked for. The rate is immaterial:
// both replies and the reader share it.
std::vector<quint8> mixedWithTwin(const std::vector<quint8> &reply, bool isRead)
{
    std::vector<quint8> twin = reply;
    if (isRead) {
        for (size_t at = 4; at + 2 < twin.size(); at += 2)
            twin[at] = quint8(twin[at] + 1); // the low byte of each word: another meter's value
        twin.resize(twin.size() - 2);
        appendCrc(twin);
    }
    constexpr int baud = 9600;
    constexpr int lagSteps = 20 * Waveform::stepsPerBit; // two characters of 10 bits
    return uartReads(bothDriving(waveformOf(reply, baud), waveformOf(twin, baud, lagSteps)),
                     baud);
}

} // namespace

quint16 crc16(const quint8 *data, size_t length)
{
    quint16 crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

FrameHandler::FrameHandler(RegisterBank &bank) : bank(bank)
{
    for (int id : bank.unitIds())
        units.push_back({id, {}, 0});
}

int FrameHandler::checkedLength(const quint8 *frame)
{
    const int length = requestLength(frame);
    if (length == 0
        || crc16(frame, size_t(length - 2)) != (frame[length - 2] | (frame[length - 1] << 8))) {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        return 0;
    }
    return length;
}

void FrameHandler::addNoise(std::vector<quint8> &frame, double share)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<quint8> meant = frame;
    for (quint8 &byte : frame) {
        // Raw draws rather than std's distributions, whose results differ between libraries.
        if (double(noise()) / 4294967296.0 < share)
            byte ^= quint8(1 + noise() % 255); // never 0: the byte does change
    }
    if (frame != meant)
        corrupted.push_back({QByteArray(reinterpret_cast<const char *>(frame.data()),
                                        int(frame.size())),
                             QByteArray(reinterpret_cast<const char *>(meant.data()),
                                        int(meant.size()))});
}

Reply FrameHandler::handle(const quint8 *req, int length)
{
    const int unitId = req[0];
    const int function = req[1];
    const bool broadcast = unitId == 0;
    const int address = length >= 6 ? (req[2] << 8) | req[3] : -1;
    const int quantity = length >= 6 ? (req[4] << 8) | req[5] : 0;

    Reply out;
    SimMeter::Faults f;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        UnitFaults *u = broadcast ? &units.front() : unitById(units, unitId);
        if (!u)
            return out; // another meter's request: not ours to answer
        n = ++u->requestsSinceFaults;
        f = u->faults;
    }
    if (f.closeAfter >= 0 && n > f.closeAfter) {
        out.closeLine = true;
        return out;
    }
    if (f.silent || (f.silentAfter >= 0 && n > f.silentAfter))
        return out;

    std::vector<quint8> &reply = out.bytes;
    reply = {quint8(unitId), quint8(function)};
    auto exception = [&](quint8 code) {
        reply = {quint8(unitId), quint8(function | 0x80), code};
    };
    bool isRead = false;

    const int chosen = length >= 6 ? chosenException(f, address, quantity) : 0;
    if (chosen != 0) {
        exception(quint8(chosen));
    } else if (function == 0x04 && length == 8) {
        const Block *b = blockFor(address, quantity);
        if (quantity < 1 || quantity > 125) {
            exception(0x03);
        } else if (!b || address == f.exceptionAddress) {
            exception(0x02);
        } else {
            isRead = true;
            const int words = address == f.shortAddress ? quantity - 1 : quantity;
            reply.push_back(quint8(words * 2));
            std::vector<quint16> values;
            bank.read(unitId, quint16(address), words, values);
            for (quint16 w : values) {
                reply.push_back(quint8(w >> 8));
                reply.push_back(quint8(w & 0xFF));
            }
        }
    } else if (function == 0x10 && length >= 9 && length == 9 + req[6]) {
        const Block *b = blockFor(address, quantity);
        if (quantity < 1 || quantity > 123 || req[6] != quantity * 2) {
            exception(0x03);
        } else if (!b || !b->writable || address == f.exceptionAddress) {
            exception(0x02);
        } else if (f.refuseWrites || address == f.refuseWriteAddress) {
            exception(0x04);
        } else {
            // A broadcast write reaches every meter on the line; an unconfirmed one none.
            if (!f.unconfirmedWrites) {
                std::vector<quint16> values(size_t(quantity), 0);
                for (int i = 0; i < quantity; ++i)
                    values[size_t(i)] = quint16((req[7 + 2 * i] << 8) | req[8 + 2 * i]);
                bank.write(unitId, quint16(address), values);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++writes;
            }
            if (f.holdWriteReplies)
                out.heldFor = unitId;
            reply.insert(reply.end(), req + 2, req + 6);
            if (f.wrongWriteAddress)
                reply[3] = quint8(reply[3] + 1); // low byte of the echoed start address
        }
    } else {
        exception(0x01);
    }

    if (broadcast) {
        reply.clear();
        return out; // acted on, never answered
    }

    if (f.wrongUnitId >= 0)
        reply[0] = quint8(f.wrongUnitId);
    if (f.wrongFunction) {
        // A function code of the same reply layout, so that only the code is wrong.
        const quint8 other = function == 0x10 ? 0x06 : (function == 0x03 ? 0x04 : 0x03);
        reply[1] = quint8((reply[1] & 0x80) | other);
    }
    if (f.wrongByteCount && isRead)
        reply[2] = quint8(reply[2] - 1);
    appendCrc(reply);
    if (f.corruptCrc)
        reply.back() ^= 0x5A;
    if (f.twin)
        reply = mixedWithTwin(reply, isRead);
    if (f.noiseShare > 0)
        addNoise(reply, f.noiseShare);
    if (f.echo)
        reply.assign(req, req + length);
    if (f.cutShort)
        reply.resize(reply.size() / 2);
    const bool late = f.lateAfter < 0 || n > f.lateAfter;
    out.shape = {late ? lateness(f) : 0, f.garbageBefore, f.piecesGapMs};
    return out;
}

// lateMs, moved evenly by up to jitterMs either way; never early.
int FrameHandler::lateness(const SimMeter::Faults &f)
{
    if (f.jitterMs <= 0)
        return f.lateMs;
    std::uniform_int_distribution<int> spread(-f.jitterMs, f.jitterMs);
    const std::lock_guard<std::mutex> lock(mutex); // setFaults() reseeds it
    return std::max(0, f.lateMs + spread(jitter));
}

void FrameHandler::setFaults(const SimMeter::Faults &faults, int unitId)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (UnitFaults *u = unitById(units, unitId)) {
        u->faults = faults;
        u->requestsSinceFaults = 0;
    }
    noise.seed(faults.noiseSeed);
    jitter.seed(faults.jitterSeed);
}

SimMeter::Faults FrameHandler::faults(int unitId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unitOrFirst(units, unitId).faults;
}

bool FrameHandler::holding(int unitId) const
{
    return faults(unitId).holdWriteReplies;
}

int FrameHandler::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

int FrameHandler::writeCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
}

QVector<SimMeter::CorruptedReply> FrameHandler::corruptedReplies() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return corrupted;
}

void FrameHandler::resetCounts()
{
    std::lock_guard<std::mutex> lock(mutex);
    requests = 0;
    writes = 0;
    corrupted.clear();
}

} // namespace sim
