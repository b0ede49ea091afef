// SPDX-License-Identifier: MIT
#pragma once

#include "registerbank.h" // Clock

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

// A second pseudo-terminal that carries both directions of the line, as a second adapter on
// the same bus hears them: each request as the meters received it, each reply byte as it
// goes out, each byte at its time on the wire. Only the tap writes to it; a listener opens
// its slave side and reads. Nothing written to the slave side is ever read back.
class Tap
{
public:
    explicit Tap(int baud);
    ~Tap();

    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    // Opens the pseudo-terminal and starts the writer; false with the reason in error.
    bool open(QString &error);
    void close();
    QString path() const; // the slave side that a listener opens

    // A request of `length` bytes that finished arriving at `arrival`: on the wire it takes
    // one character time a byte from there, as the line's pacing models it.
    void heard(const quint8 *frame, int length, Clock::time_point arrival);
    // A second master's request of `length` bytes, whole at `arrival`, that began before the
    // reply to the request heard() last could (a collision on the bus): each byte at its time
    // as heard() places it, and where it meets a byte of the other within one character, the
    // one garbled byte a listener gets instead (the AND of both: a driven 0 wins on the pair).
    void overheard(const quint8 *frame, int length, Clock::time_point arrival);
    // The line is about to send a reply: the next byte sent begins a frame.
    void replyFollows();
    // Bytes the line writes now (its own pacing decides when).
    void sent(const quint8 *bytes, size_t length);

    // When the first byte of each frame went out to the listener (after a silence of a frame
    // gap), oldest first; the newest maxStarts are kept. For a listener's time stamps to be
    // measured against.
    std::vector<Clock::time_point> frameStarts() const;
    static constexpr size_t maxStarts = 1 << 20;

private:
    void enqueue(Clock::time_point at, quint8 byte, bool frameStart);
    void writeLoop();

    const Clock::duration charTime;
    int masterFd = -1;
    int slaveFd = -1; // our own hold on the slave, so that a listener's close is no hang-up
    QString slavePath;

    mutable std::mutex mutex; // guards queue, stopping and starts
    std::condition_variable wakeCv;
    struct Queued
    {
        Clock::time_point at; // its time on the wire
        quint8 byte;
        bool frameStart; // the first byte of a request or reply
    };
    std::deque<Queued> queue; // in time order
    Clock::time_point lastAt; // the newest byte's time on the wire
    bool replyNext = false;
    std::deque<Clock::time_point> starts;
    bool stopping = false;
    std::thread writer;
};

} // namespace sim
