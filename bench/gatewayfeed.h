// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The entry of fuzz_gateway, shared with tst_inputfeeds, which replays its seed corpus
// (tests/corpus/gateway/).
namespace gatewayfeed {

// Feeds the `size` bytes at `data` (a buffer of exactly that size) to the gateway's request
// path as a client's bytes would reach it: the MBAP header's check (frameSize), then, for a
// whole frame, the decision to refuse it or pass it on, with writes allowed and not, and the
// policy's answer on a line whose port is closed. Returns the first broken rule of Modbus TCP
// that the path let through; empty when there was none.
std::string feed(const std::uint8_t *data, std::size_t size);

} // namespace gatewayfeed
