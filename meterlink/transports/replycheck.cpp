// SPDX-License-Identifier: MIT
#include "replycheck.h"

#include <modbus.h>

#include <cerrno>

namespace replycheck {

int headerLength(Framing framing)
{
    return framing == Framing::Tcp ? 7 : 1;
}

int checksumLength(Framing framing)
{
    return framing == Framing::Tcp ? 0 : 2;
}

QByteArray pdu(Framing framing, const QByteArray &frame)
{
    const int h = headerLength(framing);
    return frame.mid(h, frame.size() - h - checksumLength(framing));
}

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(modbus_strerror(error));
}

RegisterReply invalid(int error, RegisterReply::Outcome outcome)
{
    return RegisterReply::failure(errorText(error), outcome);
}

int word(const QByteArray &bytes, int at)
{
    return (quint8(bytes[at]) << 8) | quint8(bytes[at + 1]);
}

// The length of a reply as its header announces it, counted as the library reads it:
// header, function, fields, CRC. 0 when there is no header or the function is not one the
// tools use.
int announcedLength(Framing framing, const quint8 *rsp, int size)
{
    const int h = headerLength(framing);
    const int c = checksumLength(framing);
    if (size < h + 1)
        return 0;
    const int function = rsp[h];
    if (function & 0x80)
        return h + 2 + c;
    if (function == 0x03 || function == 0x04)
        return size < h + 2 ? 0 : h + 2 + rsp[h + 1] + c;
    if (function == 0x06 || function == 0x10)
        return h + 5 + c;
    return 0;
}

bool crcMatches(const QByteArray &frame)
{
    if (frame.size() < 4)
        return false;
    const quint16 crc = crc16(frame.constData(), frame.size() - 2);
    return quint8(frame[frame.size() - 2]) == (crc & 0xFF) &&
           quint8(frame[frame.size() - 1]) == (crc >> 8);
}

// The checks the library makes of a reply to its own read and write calls: over TCP the
// transaction and protocol ids and the length, then the unit that answered, an exception
// response, the function, the length, the start address and the quantity (or, for 06, the
// value). A read reply may carry fewer words than asked, as long as its byte count agrees
// with the frame: the decoder then runs short, and the caller's handler decides.
RegisterReply checkReply(Framing framing, const QByteArray &req, const QByteArray &rsp)
{
    using O = RegisterReply::Outcome;
    const int h = headerLength(framing);
    const int c = checksumLength(framing);
    if (req.size() < h + 5)
        return invalid(EINVAL, O::Garbage);
    if (framing == Framing::Tcp && (rsp.size() < h || rsp.mid(2, 2) != req.mid(2, 2) ||
                                    word(rsp, 4) != rsp.size() - 6))
        return invalid(EMBBADDATA, O::Garbage);
    if (rsp.size() < h + 1 + c)
        return invalid(EMBBADDATA, O::CutShort);
    if (rsp[h - 1] != req[h - 1])
        return invalid(EMBBADSLAVE, O::OtherUnit);
    const QByteArray answer = pdu(framing, rsp);
    const QByteArray asked = req.mid(h);
    const int function = quint8(answer[0]);
    if (function & 0x80) {
        if (answer.size() != 2 || (function & 0x7F) != quint8(asked[0]))
            return invalid(EMBBADEXC, O::WrongShape);
        // Code 0 is no exception: it would read as "none" in the reply.
        const int code = quint8(answer[1]);
        if (code < 1 || code >= MODBUS_EXCEPTION_MAX)
            return invalid(EMBBADEXC, O::Garbage);
        return RegisterReply::failure(errorText(MODBUS_ENOBASE + code),
                                      RegisterReply::Outcome::Exception, code);
    }
    if (function != quint8(asked[0]) || answer.size() < 2)
        return invalid(EMBBADDATA, O::WrongShape);
    const int quantity = word(asked, 3);
    if (function == 0x03 || function == 0x04) {
        const int byteCount = quint8(answer[1]);
        if (answer.size() != 2 + byteCount || byteCount % 2 != 0 || byteCount > 2 * quantity)
            return invalid(EMBBADDATA, O::WrongShape);
        QVector<quint16> words(byteCount / 2);
        for (int i = 0; i < words.size(); ++i)
            words[i] = quint16(word(answer, 2 + 2 * i));
        return RegisterReply::success(std::move(words));
    }
    // 06 echoes address and value, 16 address and quantity: the same four bytes.
    if (answer.size() != 5 || answer.mid(1, 4) != asked.mid(1, 4))
        return invalid(EMBBADDATA, O::WrongShape);
    return RegisterReply::success();
}

} // namespace

bool isPortError(int rc, int error)
{
    // No reply in time, an invalid reply and an exception response are the reply's doing.
    return rc == -1 && error != ETIMEDOUT && error < MODBUS_ENOBASE;
}

quint16 crc16(const char *bytes, int length)
{
    quint16 crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= quint8(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

namespace {

bool knownFunction(int function)
{
    switch (function & 0x7F) {
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x10:
        return true;
    default:
        return false;
    }
}

// A frame that the library gave up on: its CRC failed where the header said it ends, or it
// came from another unit. `whole` adds the bytes that followed it on the line.
RegisterReply brokenFrame(Framing framing, const QByteArray &frame, const QByteArray &whole,
                          int rc)
{
    using O = RegisterReply::Outcome;
    const int h = headerLength(framing);
    if (frame.size() <= h || !knownFunction(quint8(frame[h])))
        return invalid(EMBBADDATA, O::Garbage);
    if (rc == 0)
        return crcMatches(frame) ? invalid(EMBBADSLAVE, O::OtherUnit)
                                 : invalid(EMBBADDATA, O::Garbage);
    // Whole only with what followed: the header announced another length.
    if (whole.size() > frame.size() && crcMatches(whole))
        return invalid(EMBBADDATA, O::WrongShape);
    return RegisterReply::failure(errorText(EMBBADCRC), O::CrcError);
}

// Modbus TCP: a frame with another transaction id, unit or function than the request's.
bool answersAnother(const QByteArray &request, const QByteArray &frame)
{
    const int h = headerLength(Framing::Tcp);
    if (frame.size() <= h || request.size() <= h)
        return false;
    return frame.left(2) != request.left(2) || frame[h - 1] != request[h - 1] ||
           (quint8(frame[h]) & 0x7F) != quint8(request[h]);
}

} // namespace

QByteArray onTheWire(Framing framing, const QByteArray &request)
{
    if (framing == Framing::Tcp)
        return request;
    const quint16 crc = crc16(request.constData(), request.size());
    return request + QByteArray(1, char(crc & 0xFF)) + QByteArray(1, char(crc >> 8));
}

Received judge(Framing framing, const QByteArray &request, const quint8 *bytes, int size, int rc,
               int error, const QByteArray &tail)
{
    using O = RegisterReply::Outcome;
    // The library returns 0 for a whole reply from another unit, and -1 for one whose CRC is
    // wrong; the bytes it read are in the buffer all the same.
    const bool broken = rc == 0 || (rc == -1 && error == EMBBADCRC);
    const int length = rc > 0 ? rc : (broken ? announcedLength(framing, bytes, size) : 0);
    Received got;
    got.frame = QByteArray(reinterpret_cast<const char *>(bytes), qBound(0, length, size));
    const QByteArray sent = onTheWire(framing, request);
    const QByteArray whole = got.frame + tail;
    // The library may also have stopped after the few bytes of a header whose byte count it
    // refused (a read of 0xFF00 announces 255 bytes): the rest of the echo came as the tail.
    const int headerRead = sent.size() - tail.size();
    const bool echoed =
        framing == Framing::Rtu && sent.size() <= size &&
        (whole.startsWith(sent) ||
         QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), sent.size()) == sent ||
         (rc < 0 && !tail.isEmpty() && headerRead > 0 &&
          QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), headerRead) + tail ==
              sent));
    if (rc <= 0 && echoed) {
        got.frame = sent;
        got.reply = invalid(EMBBADDATA, O::Echo);
    } else if (broken) {
        got.reply = brokenFrame(framing, got.frame, whole, rc);
    } else if (rc < 0) {
        // A time-out here means that the frame was never whole; the caller, which saw whether
        // a byte came, tells no answer from a reply cut short.
        got.reply = RegisterReply::failure(errorText(error),
                                           error == ETIMEDOUT ? O::NoAnswer : O::Garbage);
    } else if (checksumLength(framing) > 0 && !crcMatches(got.frame)) {
        // The library checks the CRC before it returns a length; a frame cut short fails here.
        got.reply = RegisterReply::failure(errorText(EMBBADCRC), O::CrcError);
    } else {
        got.reply = checkReply(framing, request, got.frame);
        got.stale = framing == Framing::Tcp && answersAnother(request, got.frame);
    }
    return got;
}

} // namespace replycheck
