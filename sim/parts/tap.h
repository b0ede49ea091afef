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
    // Bytes the line writes now (its own pacing decides when).
    void sent(const quint8 *bytes, size_t length);

private:
    void enqueue(Clock::time_point at, quint8 byte);
    void writeLoop();

    const Clock::duration charTime;
    int masterFd = -1;
    int slaveFd = -1; // our own hold on the slave, so that a listener's close is no hang-up
    QString slavePath;

    std::mutex mutex; // guards queue and stopping
    std::condition_variable wakeCv;
    std::deque<std::pair<Clock::time_point, quint8>> queue; // in time order
    Clock::time_point lastAt; // the newest byte's time on the wire
    bool stopping = false;
    std::thread writer;
};

} // namespace sim
