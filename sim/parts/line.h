// SPDX-License-Identifier: MIT
#pragma once

#include "registerbank.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

// libmodbus names its context so; modbus_t is a typedef that cannot be declared ahead.
struct _modbus; // NOLINT(bugprone-reserved-identifier)

namespace sim {

class Tap;

// How a reply goes out beyond its bytes: late, after stray bytes, or in pieces.
struct SendShape
{
    int lateMs = 0;
    bool garbageBefore = false;
    int piecesGapMs = 0;
};

// The line the meters answer on: a new pseudo-terminal or a named serial device. It receives
// the requests (libmodbus slave API), tells whether the master is at our baud rate, and writes
// replies, paced to the wire time when asked. The serving thread calls receive(), atOurSpeed(),
// send() and closeSoon(); other threads only open, stop, close and ask.
class Line
{
public:
    struct Settings
    {
        int unitId = 1; // the one unit libmodbus listens for; frames for others come unchecked
        int baud = 9600;
        bool paced = false;
        QString device; // empty: a new pseudo-terminal
        bool strict = false; // ignore requests that start within 3.5 characters of a frame
        // The master's rate as the line is set to it; 0: as the master set the
        // pseudo-terminal (on a named device the line itself decides, so ours).
        int baudOfLine = 0;
    };

    // The largest request frame receive() stores.
    static constexpr int maxFrameLength = 256;

    explicit Line(Settings settings);
    ~Line();

    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Opens the line; false with the reason in error, and everything closed again.
    bool open(QString &error);
    // Closes everything; the serving thread must have finished.
    void close();
    QString path() const;
    bool isOpen() const;

    // From any thread: ends the serving loop's waits (stopRequested() turns true).
    void requestStop();
    // From any thread: has the serving thread close the line, as when the dongle is pulled
    // out, and waits for it (bounded).
    void requestClose();

    // Serving thread.
    bool stopRequested() const { return stopping; }
    struct Received
    {
        int length = 0;
        bool checked = true; // false: a frame for another unit, its length and CRC unchecked
        Clock::time_point firstByte; // when the line woke us with its first byte
        Clock::time_point arrival;   // when the frame was whole
    };
    // Waits for the next request; false when this turn brought none (a wake-up, a broken
    // frame, a closed line).
    bool receive(quint8 *frame, Received &got);
    // Whether the master has set the line to our baud rate; at another rate a real meter
    // hears only garbage. Always true on a named device, where the line itself decides.
    bool atOurSpeed() const;
    // The rate the master sends and listens at; 0 when its two directions differ.
    int masterBaud() const;
    int baud() const { return settings.baud; }
    // Writes a reply to the request of requestLength bytes that arrived at arrival.
    void send(const std::vector<quint8> &frame, const SendShape &shape, int requestLength,
              Clock::time_point arrival);
    // Serving thread, for each whole request of `length` bytes: notes the silence before it
    // and where it ends; false when a strict meter would not hear it (it came too soon).
    bool heard(const Received &got, int length);
    // 3.5 characters at our baud rate (10-bit characters), 1750 us above 19200 baud.
    qint64 frameSilenceUs() const;
    // Serving thread: whether bytes of another frame come in before `until` (false at once
    // when a stop or close is asked for), so that a second master talking over the request
    // just received is heard as such.
    bool inputBefore(Clock::time_point until);
    // Until when another master's request, coming in, has met the one of `length` bytes that
    // was whole at `arrival` on a paced line: its wire time and the silence that ends it, less
    // half a character, so that the reply is still sent on time.
    Clock::time_point collisionUntil(Clock::time_point arrival, int length) const
    {
        return arrival + length * charTime() + charTime() * 3;
    }
    // From any thread.
    int ignoredRequests() const { return ignored; }
    qint64 shortestSilenceUs() const { return shortestSilence; }
    void resetSilences();

    // Waits up to ms, or less when a stop or close is asked for.
    void nap(int ms) { waitIdle(ms); }
    // Closes the line at the next turn of the serving loop.
    void closeSoon() { closeRequested = true; }
    // Every byte written to the line goes to this tap too (none: nullptr). Before open().
    void setTap(Tap *tap) { lineTap = tap; }

private:
    bool newContext();
    bool openPty(QString &error);
    bool openDevice(QString &error);
    void closeFds();
    bool sleepUntil(Clock::time_point deadline);
    void waitIdle(int ms);
    void drainWakePipe();
    void wake(char why);
    bool writeBytes(const quint8 *data, size_t length);
    Clock::duration charTime() const;

    const Settings settings;

    mutable std::mutex mutex; // guards path and lineOpen
    QString linePath;
    bool lineOpen = false;
    std::condition_variable lineClosedCv;

    // Owned by the serving thread while it runs.
    int lineFd = -1;  // pty master, or the named serial device
    int slaveFd = -1; // our own hold on the pty slave, so the master never sees a hangup
    int wakePipe[2] = {-1, -1};
    _modbus *ctx = nullptr;
    Clock::time_point lineFreeAt;
    Clock::time_point lastFrameEnd; // of the last frame on the line, ours or the master's
    std::atomic<int> ignored{0};
    std::atomic<qint64> shortestSilence{-1};
    std::atomic<bool> stopping{false};
    std::atomic<bool> closeRequested{false};
    Tap *lineTap = nullptr;
};

} // namespace sim
