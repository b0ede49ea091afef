// SPDX-License-Identifier: MIT
#include "rtuframes.h"

#include "replycheck.h"

#include <algorithm>

namespace vt480::sniff {

qint64 charUs(int baud)
{
    return qint64(10) * 1000000 / std::max(1, baud);
}

qint64 frameGapUs(int baud)
{
    return baud > 19200 ? 1750 : charUs(baud) * 7 / 2;
}

bool crcOk(const QByteArray &frame)
{
    if (frame.size() < 4)
        return false;
    const int n = frame.size();
    const auto sent = quint16(quint8(frame[n - 2]) | (quint8(frame[n - 1]) << 8));
    return replycheck::crc16(frame.constData(), n - 2) == sent;
}

FrameForms formsOf(const QByteArray &start)
{
    FrameForms forms;
    if (start.size() < 2)
        return forms;
    const int function = quint8(start[1]);
    auto byteAt = [&](int i) { return i < start.size() ? int(quint8(start[i])) : -1; };
    if (function & 0x80) {
        forms.reply = 5; // id, function | 0x80, code, CRC
        return forms;
    }
    switch (function) {
    case 0x01: case 0x02:
        forms.request = 8;
        forms.reply = byteAt(2) >= 0 ? 5 + byteAt(2) : 0;
        break;
    case 0x03: case 0x04:
        // Registers come in whole words: an odd byte count is no reply.
        forms.request = 8;
        forms.reply = byteAt(2) >= 0 && byteAt(2) % 2 == 0 ? 5 + byteAt(2) : 0;
        break;
    case 0x05: case 0x06:
        forms.request = 8;
        forms.reply = 8;
        break;
    case 0x0F: case 0x10:
        forms.request = byteAt(6) >= 0 ? 9 + byteAt(6) : 0;
        forms.reply = 8;
        break;
    default:
        break;
    }
    // A start that announces more than an RTU frame holds announces nothing.
    for (int *length : {&forms.request, &forms.reply}) {
        if (*length > FrameSplitter::maxFrameBytes)
            *length = 0;
    }
    return forms;
}

FrameSplitter::FrameSplitter(int baud)
    : character(charUs(baud)), gap(frameGapUs(baud)), holdUs(std::max<qint64>(20000, 4 * gap))
{
}

namespace {

// A run of bytes with a wrong CRC may be several frames that came without a silence between
// them (an adapter that hands bytes over late, in one batch): it is cut where a prefix has
// the length its start announces and a right CRC. A 16-bit CRC matching by chance at such a
// length is rare enough; without the length check it would not be.
qsizetype wholeFrameAt(const QByteArray &bytes)
{
    const FrameForms forms = formsOf(bytes);
    for (const int length : {forms.request, forms.reply}) {
        if (length >= 4 && length < bytes.size() && crcOk(bytes.left(length)))
            return length;
    }
    return 0;
}

// Whether the bytes are fewer than any frame (4), or than any length their start announces.
bool isShort(const QByteArray &bytes)
{
    const FrameForms forms = formsOf(bytes);
    return bytes.size() < std::max({4, forms.request, forms.reply});
}

bool isWholeFrame(const QByteArray &bytes)
{
    const FrameForms forms = formsOf(bytes);
    return crcOk(bytes) && (bytes.size() == forms.request || bytes.size() == forms.reply);
}

// Where the next whole frame begins in bytes that are not one: what lies before it is
// damaged (a piece, noise, two talkers); 0 when none follows.
qsizetype nextFrameAt(const QByteArray &bytes)
{
    for (qsizetype k = 1; k + 4 <= bytes.size(); ++k) {
        const QByteArray tail = bytes.mid(int(k));
        if (isWholeFrame(tail) || wholeFrameAt(tail) > 0)
            return k;
    }
    return 0;
}

} // namespace

void FrameSplitter::releaseHeld(std::vector<RawFrame> &out)
{
    if (held.isEmpty())
        return;
    out.push_back({heldTimes.front(), heldTimes.back(), held, false, false, false});
    held.clear();
    heldTimes.clear();
}

void FrameSplitter::close(std::vector<RawFrame> &out)
{
    if (pending.isEmpty())
        return;
    bool joined = false;
    if (!held.isEmpty()) {
        // The rest of the held piece, with a right CRC, or with the next frame right behind
        // it; or a further piece no longer than the frame its start announces (a damaged
        // frame, or one still short, held again below).
        const QByteArray both = held + pending;
        const FrameForms forms = formsOf(both);
        joined = isWholeFrame(both) || wholeFrameAt(both) > held.size() ||
                 both.size() <= std::max({4, forms.request, forms.reply});
        if (joined) {
            pending.prepend(held);
            pendingTimes.insert(pendingTimes.begin(), heldTimes.begin(), heldTimes.end());
            held.clear();
            heldTimes.clear();
        } else {
            releaseHeld(out);
        }
    }
    emitPending(out, joined);
}


// Takes `length` bytes off the front of pending as a frame.
void FrameSplitter::cut(std::vector<RawFrame> &out, qsizetype length, bool glued)
{
    const QByteArray bytes = pending.left(int(length));
    out.push_back({pendingTimes.front(), pendingTimes[std::size_t(length) - 1], bytes,
                   crcOk(bytes), glued, false});
    pending.remove(0, int(length));
    pendingTimes.erase(pendingTimes.begin(), pendingTimes.begin() + std::ptrdiff_t(length));
}

// Cuts the whole frames, and the damaged bytes between them, off the front of pending.
bool FrameSplitter::cutFront(std::vector<RawFrame> &out)
{
    bool glued = false;
    while (!pending.isEmpty() && !crcOk(pending)) {
        qsizetype length = wholeFrameAt(pending);
        if (length == 0)
            length = nextFrameAt(pending);
        if (length == 0)
            break;
        cut(out, length, true);
        glued = true;
    }
    return glued;
}

void FrameSplitter::emitPending(std::vector<RawFrame> &out, bool joined)
{
    const bool glued = cutFront(out);
    if (!pending.isEmpty()) {
        if (!crcOk(pending) && !overlong && isShort(pending)) {
            held = pending;
            heldTimes = pendingTimes;
        } else {
            out.push_back({pendingTimes.front(), pendingTimes.back(), pending, crcOk(pending),
                           glued || joined, overlong});
        }
    }
    pending.clear();
    pendingTimes.clear();
    overlong = false;
}

std::vector<RawFrame> FrameSplitter::feed(const quint8 *data, std::size_t size, qint64 timeUs)
{
    std::vector<RawFrame> out;
    for (std::size_t i = 0; i < size; ++i) {
        // This byte's end: one character before the next one's, the last at the read's time,
        // and never before the previous byte's end and its own character time.
        // Times start at 0: bytes of a first read are not placed before it.
        qint64 at = std::max<qint64>(0, timeUs - qint64(size - 1 - i) * character);
        if (!pending.isEmpty() || lastByte != 0)
            at = std::max(at, lastByte + character);
        if (!pending.isEmpty() && at - lastByte - character >= gap)
            close(out);
        // A run longer than any frame, with no silence in it (an adapter that hands bytes
        // over late, a master that does not pause): the frames in it are cut off first.
        if (pending.size() >= maxFrameBytes) {
            releaseHeld(out); // first: it came before them
            cutFront(out);
        }
        if (pending.size() < maxFrameBytes) {
            pending.append(char(data[i]));
            pendingTimes.push_back(at);
        } else {
            overlong = true;
        }
        lastByte = at;
    }
    return out;
}

std::vector<RawFrame> FrameSplitter::idle(qint64 nowUs)
{
    std::vector<RawFrame> out;
    // A byte that began after the gap would end a character later still.
    if (!pending.isEmpty() && nowUs - lastByte >= gap + character)
        close(out);
    if (pending.isEmpty() && !held.isEmpty() && nowUs - heldTimes.back() >= holdUs)
        releaseHeld(out);
    return out;
}

std::vector<RawFrame> FrameSplitter::finish()
{
    std::vector<RawFrame> out;
    close(out);
    releaseHeld(out);
    return out;
}

} // namespace vt480::sniff
