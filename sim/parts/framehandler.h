// SPDX-License-Identifier: MIT
#pragma once

#include "line.h"
#include "registerbank.h"
#include "simmeter.h"

#include <mutex>
#include <random>
#include <vector>

namespace sim {

// Modbus CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF), sent low byte first.
quint16 crc16(const quint8 *data, size_t length);

// What to do about one request.
struct Reply
{
    std::vector<quint8> bytes; // empty: no answer
    SendShape shape;
    bool closeLine = false; // the line goes away instead (the closeAfter fault)
    int heldFor = -1; // a write's reply that waits while this unit's holdWriteReplies is set
};

// The meters' side of the protocol: takes a request frame, acts on the register bank and
// builds the reply, with the faults set for the unit it is addressed to. Thread-safe.
class FrameHandler
{
public:
    explicit FrameHandler(RegisterBank &bank);

    // A frame that came unchecked (for a unit libmodbus does not listen for): its length when
    // it is whole with a right CRC, else 0, counting it as seen.
    int checkedLength(const quint8 *frame);
    Reply handle(const quint8 *frame, int length);

    void setFaults(const SimMeter::Faults &faults, int unitId);
    SimMeter::Faults faults(int unitId) const;
    // Whether a reply held for unitId must wait still.
    bool holding(int unitId) const;

    int requestCount() const;
    int writeCount() const;
    QVector<SimMeter::CorruptedReply> corruptedReplies() const;
    void resetCounts();

private:
    struct UnitFaults
    {
        int id;
        SimMeter::Faults faults;
        int requestsSinceFaults = 0;
    };
    void addNoise(std::vector<quint8> &frame, double share);

    RegisterBank &bank;
    mutable std::mutex mutex;
    std::vector<UnitFaults> units; // in the bank's order: the first is unit 0
    int requests = 0;
    int writes = 0;
    int lateness(const SimMeter::Faults &f);

    std::mt19937 noise; // a fixed algorithm: the same seed gives the same noise everywhere
    std::mt19937 jitter;
    QVector<SimMeter::CorruptedReply> corrupted;
};

} // namespace sim
