// SPDX-License-Identifier: MIT
#include "addressrange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vt480::sys {

namespace {

int addressBytes(int family)
{
    return family == AF_INET ? 4 : 16;
}

// Whether the first `bits` bits of `a` and `b` (each `bytes` long) are the same.
bool samePrefix(const unsigned char *a, const unsigned char *b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, size_t(whole)) != 0)
        return false;
    if (bits % 8 == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Decimal digits alone, at most 3: no sign, no blanks, no other base.
std::optional<int> prefixNumber(const QString &digits)
{
    if (digits.isEmpty() || digits.size() > 3)
        return std::nullopt;
    int n = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        n = n * 10 + (c.unicode() - '0');
    }
    return n;
}

} // namespace

std::optional<AddressRange> AddressRange::parse(const QString &text)
{
    const int slash = int(text.indexOf(QLatin1Char('/')));
    const QByteArray address = (slash < 0 ? text : text.left(slash)).toLatin1();
    AddressRange r;
    // inet_pton takes only the plain numeric forms: no names, no zone, no shortened IPv4.
    if (inet_pton(AF_INET, address.constData(), r.bytes.data()) == 1)
        r.family = AF_INET;
    else if (inet_pton(AF_INET6, address.constData(), r.bytes.data()) == 1)
        r.family = AF_INET6;
    else
        return std::nullopt;
    const int most = addressBytes(r.family) * 8;
    r.prefixBits = most;
    if (slash >= 0) {
        const std::optional<int> bits = prefixNumber(text.mid(slash + 1));
        if (!bits || *bits > most)
            return std::nullopt;
        r.prefixBits = *bits;
    }
    // An IPv4 address written as IPv6 (::ffff:10.0.0.7) is the IPv4 one, as contains() takes
    // the peers; below its 96 bits such a prefix would hold IPv6 peers too, and is refused.
    const bool mapped = r.family == AF_INET6 &&
                        IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(r.bytes.data()));
    if (mapped && r.prefixBits < 96)
        return std::nullopt;
    if (mapped) {
        std::memmove(r.bytes.data(), r.bytes.data() + 12, 4);
        std::fill(r.bytes.begin() + 4, r.bytes.end(), 0);
        r.family = AF_INET;
        r.prefixBits -= 96;
    }
    const std::array<unsigned char, 16> zero{};
    AddressRange past = r; // the bits past the prefix alone
    for (int bit = 0; bit < r.prefixBits; ++bit)
        past.bytes[size_t(bit / 8)] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    if (past.bytes != zero)
        return std::nullopt;
    return r;
}

bool AddressRange::contains(const sockaddr_storage &peer) const
{
    unsigned char address[16] = {};
    int peerFamily = AF_UNSPEC;
    if (peer.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &peer, sizeof in);
        std::memcpy(address, &in.sin_addr, 4);
        peerFamily = AF_INET;
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &peer, sizeof in6);
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
        std::memcpy(address, in6.sin6_addr.s6_addr + (mapped ? 12 : 0), mapped ? 4 : 16);
        peerFamily = mapped ? AF_INET : AF_INET6;
    }
    return peerFamily == family && samePrefix(address, bytes.data(), prefixBits);
}

QString AddressRange::text() const
{
    char address[INET6_ADDRSTRLEN] = {};
    if (family == AF_UNSPEC || !inet_ntop(family, bytes.data(), address, sizeof address))
        return {};
    return QStringLiteral("%1/%2").arg(QLatin1String(address)).arg(prefixBits);
}

} // namespace vt480::sys
