// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <array>
#include <optional>

#include <sys/socket.h>

namespace vt480::sys {

// Addresses that a site treats apart from the others, as it names them: one numeric address
// (10.0.0.7, fd00::7) or a prefix of them (10.0.0.0/24, fd00::/64). The bits past the prefix
// must be 0: 10.0.0.7/24 is more likely a slip than a wish for 10.0.0.0/24, and taking it for
// either could treat the wrong clients apart. An IPv4 address in IPv6 form (::ffff:10.0.0.7)
// is that IPv4 address.
struct AddressRange
{
    int family = AF_UNSPEC;                 // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{}; // network order; 4 for IPv4
    int prefixBits = 0;                     // up to 32 or 128

    // Nothing for a text that is not of the forms above.
    static std::optional<AddressRange> parse(const QString &text);

    // Whether `peer` (as accept() gives it) is in the range. An IPv4 address seen through an
    // IPv6 socket (::ffff:a.b.c.d) is itself, in IPv4 ranges.
    bool contains(const sockaddr_storage &peer) const;
    // "10.0.0.0/24", "fd00::7/128": the address in its usual form and the prefix.
    QString text() const;

    friend bool operator==(const AddressRange &a, const AddressRange &b)
    {
        return a.family == b.family && a.bytes == b.bytes && a.prefixBits == b.prefixBits;
    }
};

} // namespace vt480::sys
