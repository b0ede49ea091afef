// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "mqttrelay.h"

#include <QString>

#include <cstdint>

namespace inputfeeds {

namespace {

constexpr std::uint32_t maxPacket = 16 * 1024;

// The same rules, read the plain way over the whole stream: whether it holds a packet that is
// refused (a partial one at the end counts by what of it has come).
bool refusedByRule(const std::uint8_t *data, std::size_t size)
{
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t first = data[at++];
        if ((first >> 4) == 3 && ((first >> 1) & 3) != 0)
            return true;
        std::uint64_t length = 0;
        int bytes = 0;
        for (;;) {
            if (at >= size)
                return false;
            if (bytes == 4)
                return true;
            const std::uint8_t b = data[at++];
            length |= std::uint64_t(b & 0x7F) << (7 * bytes);
            ++bytes;
            if (!(b & 0x80))
                break;
        }
        if (1 + std::uint64_t(bytes) + length > maxPacket)
            return true;
        at += std::size_t(std::min<std::uint64_t>(length, size - at));
    }
    return false;
}

} // namespace

std::string mqttHeaders(const std::uint8_t *data, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    vt480::mqtt::HeaderCheck whole(maxPacket);
    const bool refused = !whole.feed(bytes, size).isEmpty();
    // In two pieces, split where the first byte says: the relay reads in chunks of any size.
    vt480::mqtt::HeaderCheck split(maxPacket);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const bool refusedSplit =
        !split.feed(bytes, cut).isEmpty() || !split.feed(bytes + cut, size - cut).isEmpty();
    if (refused != refusedSplit)
        return "a verdict that depends on where the stream was cut";
    if (refused != refusedByRule(data, size))
        return refused ? "a stream refused that breaks no rule" : "a stream taken that breaks a rule";
    return {};
}

} // namespace inputfeeds
