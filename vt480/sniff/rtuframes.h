// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

#include <cstddef>
#include <vector>

// Modbus RTU frames as a listener on the bus finds them: bytes with the times they arrived,
// split by the silence between frames and checked by their CRC. Nothing here opens a port.
namespace vt480::sniff {

// One character on the wire (start, 8 data bits, stop), in microseconds.
qint64 charUs(int baud);
// The silence that ends a frame: 3.5 characters, and a fixed 1750 µs above 19200 baud.
qint64 frameGapUs(int baud);

// Whether the last two bytes are the CRC of the rest.
bool crcOk(const QByteArray &frame);

// The lengths that a frame with this start may have, as a request and as a reply of its
// function (0 where the start does not tell, or the function is not one a meter answers):
// what tells a request from its reply, and frames run together apart.
struct FrameForms
{
    int request = 0;
    int reply = 0;
};
FrameForms formsOf(const QByteArray &start);

struct RawFrame
{
    qint64 startUs = 0; // when its first byte ended on the wire
    qint64 endUs = 0;   // when its last byte did
    QByteArray bytes;
    bool crcOk = false;
    // Told apart by CRC rather than by silence: split from bytes that came without a gap
    // between them (a reply that began a little early, an adapter that hands bytes over late),
    // or joined from two pieces of one frame with a pause inside (a late adapter or sender).
    bool glued = false;
    // More bytes than any frame: cut off at maxFrameBytes.
    bool overlong = false;
};

// Turns the bytes read from a port into frames. A read hands over what arrived since the last
// one: its last byte ended at the read's time, the ones before it one character apart.
class FrameSplitter
{
public:
    explicit FrameSplitter(int baud);

    // The largest Modbus RTU frame; longer runs of bytes are cut there.
    static constexpr int maxFrameBytes = 256;

    // Bytes read at timeUs; returns the frames that they complete.
    std::vector<RawFrame> feed(const quint8 *data, std::size_t size, qint64 timeUs);
    // The line has been silent until nowUs: a frame under way ends once the gap has passed.
    std::vector<RawFrame> idle(qint64 nowUs);
    // The end of the input: what is under way ends here.
    std::vector<RawFrame> finish();

    qint64 gapUs() const { return gap; }
    // Whether a frame is under way (bytes since the last gap): its end is found by idle().
    bool busy() const { return !pending.isEmpty(); }

private:
    void close(std::vector<RawFrame> &out);
    void emitPending(std::vector<RawFrame> &out, bool joined);
    bool cutFront(std::vector<RawFrame> &out);
    void cut(std::vector<RawFrame> &out, qsizetype length, bool glued);
    void releaseHeld(std::vector<RawFrame> &out);

    const qint64 character;
    const qint64 gap;
    QByteArray pending;
    std::vector<qint64> pendingTimes; // each pending byte's end
    qint64 lastByte = 0;
    // The first piece of a frame cut by a pause: shorter than its start announces, with a
    // wrong CRC. It waits up to holdUs for the rest; then it goes out as it is.
    QByteArray held;
    std::vector<qint64> heldTimes;
    const qint64 holdUs;
    bool overlong = false;
};

} // namespace vt480::sniff
