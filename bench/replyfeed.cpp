// SPDX-License-Identifier: MIT
#include "replyfeed.h"

#include "linkerror.h"
#include "replycheck.h"

#include <modbus.h>

#include <cerrno>

namespace replyfeed {

namespace {

struct Request
{
    QByteArray bytes; // unit id, function, fields; no CRC
    int function;
    int quantity;
};

Request readRequest(int unit, int count)
{
    QByteArray r;
    r.append(char(unit)).append(char(0x04)).append(char(0xFF)).append(char(0x00));
    r.append(char(count >> 8)).append(char(count & 0xFF));
    return {r, 0x04, count};
}

Request writeRequest(int unit, int count)
{
    QByteArray r;
    r.append(char(unit)).append(char(0x10)).append(char(0xFE)).append(char(0x00));
    r.append(char(count >> 8)).append(char(count & 0xFF)).append(char(2 * count));
    for (int i = 0; i < count; ++i)
        r.append(char(0x08)).append(char(i));
    return {r, 0x10, count};
}

// What the library can report for a receive: rc and errno. A length beyond the buffer stands
// for a library that claims more than it filled.
struct Verdict
{
    int rc;
    int error;
};

// Independent of the code under test: the CRC as a table-free bit loop over the bytes.
bool crcOk(const QByteArray &frame)
{
    if (frame.size() < 2)
        return false;
    unsigned crc = 0xFFFF;
    for (int i = 0; i < frame.size() - 2; ++i) {
        crc ^= quint8(frame[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return quint8(frame[frame.size() - 2]) == (crc & 0xFF) &&
           quint8(frame[frame.size() - 1]) == (crc >> 8);
}

std::string checkValid(const Request &req, const Verdict &v, const QByteArray &frame,
                       const RegisterReply &reply)
{
    if (v.rc <= 0)
        return "valid reply although the library reported no whole reply";
    if (!crcOk(frame))
        return "valid reply with a wrong CRC";
    if (frame[0] != req.bytes[0] || quint8(frame[1]) != req.function)
        return "valid reply from another unit or for another function";
    const QVector<quint16> &words = reply.words();
    if (req.function == 0x10) {
        if (!words.isEmpty() || frame.size() != 8 || frame.mid(2, 4) != req.bytes.mid(2, 4))
            return "valid write reply that does not echo the request";
        return {};
    }
    const int byteCount = quint8(frame[2]);
    if (frame.size() != 5 + byteCount || words.size() * 2 != byteCount ||
        words.size() > req.quantity)
        return "valid read reply whose words disagree with its length";
    for (int i = 0; i < words.size(); ++i) {
        if (words[i] != ((quint8(frame[3 + 2 * i]) << 8) | quint8(frame[4 + 2 * i])))
            return "valid read reply whose words are not its bytes";
    }
    return {};
}

std::string checkOne(const Request &req, const std::uint8_t *data, std::size_t size,
                     const Verdict &v)
{
    const replycheck::Received got = replycheck::judge(req.bytes, data, int(size), v.rc, v.error);
    if (size_t(got.frame.size()) > size ||
        got.frame != QByteArray::fromRawData(reinterpret_cast<const char *>(data), got.frame.size()))
        return "the frame is not the start of the answer";
    const RegisterReply &reply = got.reply;
    if (!reply.failed())
        return checkValid(req, v, got.frame, reply);
    if (reply.reason().isEmpty())
        return "failed reply without a reason";
    if (reply.outcome() == RegisterReply::Outcome::Exception &&
        (reply.exceptionCode() < 1 || reply.exceptionCode() >= MODBUS_EXCEPTION_MAX ||
         !reply.exceptionText().startsWith(QLatin1String("exception "))))
        return "exception reply with an unknown code";
    try {
        (void)reply.words();
    } catch (const LinkError &) {
        return {};
    }
    return "a failed reply gave words";
}

} // namespace

std::string feed(const std::uint8_t *data, std::size_t size)
{
    if (size > MODBUS_RTU_MAX_ADU_LENGTH)
        return {}; // more than the library ever reads into its buffer
    const int first = size > 0 ? data[0] : 1;
    const int unit = first >= 1 && first <= 247 ? first : first % 247 + 1;
    const int otherUnit = unit % 247 + 1;
    const Verdict verdicts[] = {{int(size), 0},     {int(size) + 3, 0}, {0, 0},
                                {-1, EMBBADCRC},    {-1, EMBBADDATA},   {-1, EMBBADSLAVE},
                                {-1, ETIMEDOUT}};
    for (int id : {unit, otherUnit}) {
        const Request requests[] = {readRequest(id, 1), readRequest(id, 2), readRequest(id, 10),
                                    writeRequest(id, 1), writeRequest(id, 10)};
        for (const Request &req : requests) {
            for (const Verdict &v : verdicts) {
                std::string problem = checkOne(req, data, size, v);
                if (!problem.empty())
                    return problem + " (request " + req.bytes.toHex(' ').toStdString() +
                           ", rc " + std::to_string(v.rc) + ")";
            }
        }
    }
    return {};
}

} // namespace replyfeed
