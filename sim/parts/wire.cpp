// SPDX-License-Identifier: MIT
#include "wire.h"

#include <algorithm>

namespace sim {

Waveform waveformOf(const std::vector<quint8> &bytes, int baud, int delaySteps)
{
    constexpr int bitsPerChar = 10;
    Waveform out;
    out.baud = baud;
    out.level.assign(size_t(std::max(0, delaySteps)), true);
    out.level.reserve(out.level.size() + bytes.size() * bitsPerChar * Waveform::stepsPerBit);
    for (quint8 byte : bytes) {
        const int bits = 0x200 | (int(byte) << 1); // start 0, data from bit 0, stop 1
        for (int bit = 0; bit < bitsPerChar; ++bit)
            out.level.insert(out.level.end(), Waveform::stepsPerBit, ((bits >> bit) & 1) != 0);
    }
    return out;
}

Waveform bothDriving(const Waveform &a, const Waveform &b)
{
    Waveform out;
    out.baud = a.baud;
    out.level.assign(std::max(a.level.size(), b.level.size()), true);
    for (size_t i = 0; i < out.level.size(); ++i) {
        const bool la = i < a.level.size() ? a.level[i] : true;
        const bool lb = i < b.level.size() ? b.level[i] : true;
        out.level[i] = la && lb;
    }
    return out;
}

std::vector<quint8> uartReads(const Waveform &line, int baud)
{
    // The receiver's bit time, in the line's steps.
    const double bit = double(Waveform::stepsPerBit) * line.baud / std::max(1, baud);
    const auto levelAt = [&](double step) {
        const auto i = size_t(step);
        return i >= line.level.size() || line.level[i];
    };
    std::vector<quint8> out;
    double t = 0;
    const auto end = double(line.level.size());
    while (t < end) {
        if (levelAt(t)) {
            t += 1; // idle: look for the falling edge of a start bit
            continue;
        }
        if (levelAt(t + bit / 2)) {
            t += bit / 2; // a glitch, not a start bit: the UART goes back to waiting
            continue;
        }
        int byte = 0;
        for (int k = 0; k < 8; ++k) {
            if (levelAt(t + bit * (k + 1.5)))
                byte |= 1 << k;
        }
        const bool framed = levelAt(t + bit * 9.5);
        out.push_back(framed ? quint8(byte) : quint8(0));
        // After the stop bit's middle the UART looks for the next start bit.
        t += bit * 9.5;
    }
    return out;
}

} // namespace sim
