// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <vector>

namespace sim {

// The line's level over time, for the faults that live below the bytes: a master at another
// baud rate, and two meters driving the line at once. Asynchronous 8N1 characters (a start
// bit, 8 data bits least significant first, a stop bit), in steps of a sixteenth of a bit at
// the rate they were sent at.
struct Waveform
{
    static constexpr int stepsPerBit = 16;
    int baud = 9600;         // the rate a step is a sixteenth of a bit of
    std::vector<bool> level; // true: mark (idle, a 1 bit); false: space
};

// The bytes as a UART at `baud` sends them, back to back, after `delaySteps` of idle line.
Waveform waveformOf(const std::vector<quint8> &bytes, int baud, int delaySteps = 0);

// Two senders at once on a bus: where either drives a space the line shows a space (the
// stronger driver wins, and that is the one pulling the line away from idle). Both must be at
// the same rate; the shorter is taken as idle where it has ended.
Waveform bothDriving(const Waveform &a, const Waveform &b);

// What a UART at `baud` receives from the line: it waits for a start bit, samples each bit in
// its middle, and gives a byte per character; a character whose stop bit is a space (a framing
// error) reads as 00, as a Linux serial port without parity marking gives it.
std::vector<quint8> uartReads(const Waveform &line, int baud);

} // namespace sim
