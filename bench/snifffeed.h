// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The entry of fuzz_sniff, shared with tst_inputfeeds, which replays its seed corpus
// (tests/corpus/sniff/).
namespace snifffeed {

// Feeds the bytes at `data` to the listener as reads from a bus: the first byte picks the
// baud rate, then each read is a length byte, a two-byte pause before it (µs, big-endian) and
// that many bytes. Every frame, observation, text and JSON line, capture record and the line
// doctor's findings are made.
// Returns the first broken rule: bytes lost or made up, a frame over 256 bytes, times that
// go back, a reply paired with no request; empty when there was none.
std::string feed(const std::uint8_t *data, std::size_t size);

} // namespace snifffeed
