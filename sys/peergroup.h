// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <utility>

#include <sys/socket.h>

namespace vt480::sys {

// What a peer counts as for a share kept per address: its IPv4 address, or the /64 of its IPv6
// address (the least a host is given, so that one host cannot pass for many by changing the
// low bits). An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) counts as itself.
// The family first, then the address bits: an IPv4 address and a /64 never compare equal.
using PeerGroup = std::pair<int, std::uint64_t>;

// The group of `address` (as accept() gives it); {AF_UNSPEC, 0} for another family, all of
// which then share one group.
PeerGroup peerGroup(const sockaddr_storage &address);

} // namespace vt480::sys
