// SPDX-License-Identifier: MIT
#include "peergroup.h"

#include <netinet/in.h>

#include <cstring>

namespace vt480::sys {

PeerGroup peerGroup(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof in);
        return {AF_INET, ntohl(in.sin_addr.s_addr)};
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address, sizeof in6);
        const unsigned char *b = in6.sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            return {AF_INET, std::uint64_t(b[12]) << 24 | std::uint64_t(b[13]) << 16 |
                                 std::uint64_t(b[14]) << 8 | b[15]};
        std::uint64_t prefix = 0;
        for (int i = 0; i < 8; ++i)
            prefix = prefix << 8 | b[i];
        return {AF_INET6, prefix};
    }
    return {AF_UNSPEC, 0};
}

} // namespace vt480::sys
