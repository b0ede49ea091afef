// SPDX-License-Identifier: MIT
#pragma once

#include "registerreply.h"

#include <QByteArray>

// What the bytes that the Modbus library received for one request amount to. Kept apart from
// the port, so that any bytes at all can be fed through it (bench/fuzz_reply.cpp).
namespace replycheck {

// How a request's PDU (function code and fields) travels: after a one-byte unit id and with a
// CRC (RTU, on a serial line or over a TCP stream), or after the 7-byte MBAP header, whose
// last byte is the unit id, without a CRC (Modbus TCP).
enum class Framing { Rtu, Tcp };
int headerLength(Framing framing);
int checksumLength(Framing framing);

struct Received
{
    QByteArray frame; // the reply as on the wire, header and CRC included; empty when none was read
    RegisterReply reply = RegisterReply::success();
    // Modbus TCP: a whole frame with another transaction id, unit or function than the
    // request's. It answers an earlier request (one that timed out), whatever it holds: the
    // caller drops it as late and waits on.
    bool stale = false;
};

// `request`: the frame as sent, header included, without the CRC. `bytes`: the receive buffer
// of `size` bytes that the library filled from its start; `rc` and `error`: what
// modbus_receive_confirmation() returned and errno after it. The caller has already dealt with
// errors of the port itself (isPortError). Nothing past bytes[size - 1] is read, whatever `rc`
// claims. Functions 03 and 04 are checked as reads, 06 as an echo of address and value, 16 as
// an echo of address and quantity. `tail`: bytes that followed on the line after the library
// stopped reading, within a byte time-out; they tell an echo of our own request, and a frame
// of another length, from a CRC error.
// Every outcome but Late and CutShort can come out; on ETIMEDOUT judge says NoAnswer, and the
// caller, which knows whether a byte came, makes it CutShort.
Received judge(Framing framing, const QByteArray &request, const quint8 *bytes, int size, int rc,
               int error, const QByteArray &tail = {});

// The length of the whole reply that answers `request` (header included, without CRC) in
// full, header and CRC included: what comes on the wire when the meter answers, unless it
// sends an exception. 0 for a request too short to tell, or a function the tools do not use.
int expectedLength(Framing framing, const QByteArray &request);

// A request (header included, without CRC) as it goes on the wire: with the CRC for RTU.
QByteArray onTheWire(Framing framing, const QByteArray &request);

// The PDU of a whole frame: what follows the header, without the CRC.
QByteArray pdu(Framing framing, const QByteArray &frame);

// The library failed for a reason that is not the reply's: the port itself.
bool isPortError(int rc, int error);

// Modbus CRC-16 (reflected polynomial 0xA001, initial 0xFFFF), sent low byte first.
quint16 crc16(const char *bytes, int length);

} // namespace replycheck
