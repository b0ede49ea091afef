// SPDX-License-Identifier: MIT
#pragma once

#include "registerreply.h"

#include <QByteArray>

// What the bytes that the Modbus library received for one request amount to. Kept apart from
// the port, so that any bytes at all can be fed through it (bench/fuzz_reply.cpp).
namespace replycheck {

struct Received
{
    QByteArray frame; // the reply as on the wire, CRC included; empty when none was read
    RegisterReply reply = RegisterReply::success();
};

// `request`: unit id, function and fields as sent, without the CRC. `bytes`: the receive buffer
// of `size` bytes that the library filled from its start; `rc` and `error`: what
// modbus_receive_confirmation() returned and errno after it. The caller has already dealt with
// errors of the port itself (isPortError). Nothing past bytes[size - 1] is read, whatever `rc`
// claims.
Received judge(const QByteArray &request, const quint8 *bytes, int size, int rc, int error);

// The library failed for a reason that is not the reply's: the port itself.
bool isPortError(int rc, int error);

// Modbus CRC-16 (reflected polynomial 0xA001, initial 0xFFFF), sent low byte first.
quint16 crc16(const char *bytes, int length);

} // namespace replycheck
