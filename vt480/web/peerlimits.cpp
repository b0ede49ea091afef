// SPDX-License-Identifier: MIT
#include "peerlimits.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vt480::web {

namespace {

std::string ipv4Text(const in_addr &address)
{
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

std::string ipv6Key(in6_addr address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr ipv4{};
        std::memcpy(&ipv4, address.s6_addr + 12, sizeof ipv4);
        return ipv4Text(ipv4);
    }
    std::fill(std::begin(address.s6_addr) + 8, std::end(address.s6_addr), 0);
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET6, &address, text, sizeof text) ? std::string(text) + "/64"
                                                            : std::string();
}

} // namespace

std::string peerKey(const sockaddr *address)
{
    if (!address)
        return {};
    if (address->sa_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, address, sizeof ipv4);
        return ipv4Text(ipv4.sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, address, sizeof ipv6);
        return ipv6Key(ipv6.sin6_addr);
    }
    return {};
}

std::string peerKey(const char *address)
{
    if (!address)
        return {};
    in_addr ipv4{};
    if (inet_pton(AF_INET, address, &ipv4) == 1)
        return ipv4Text(ipv4);
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, address, &ipv6) == 1)
        return ipv6Key(ipv6);
    return {};
}

int PeerTable::held(const std::string &peer) const
{
    const auto it = m_held.find(peer);
    return it == m_held.end() ? 0 : it->second;
}

void PeerTable::remove(const std::string &peer)
{
    const auto it = m_held.find(peer);
    if (it != m_held.end() && --it->second <= 0)
        m_held.erase(it);
}

std::pair<std::string, int> PeerTable::heaviest() const
{
    const auto most = std::max_element(m_held.begin(), m_held.end(), [](const auto &a, const auto &b) {
        return a.second < b.second;
    });
    if (most == m_held.end())
        return {};
    return {most->first, most->second};
}

DescriptorBudget::DescriptorBudget(int limit, int reserve, std::function<int()> countOpen,
                                   Clock::duration recount)
    : m_limit(limit), m_reserve(std::min(reserve, limit / 2)), m_countOpen(std::move(countOpen)),
      m_recount(recount)
{
}

int DescriptorBudget::connections(int held, Clock::time_point now)
{
    if (!m_counted || now - m_countedAt >= m_recount) {
        const int open = m_countOpen ? m_countOpen() : -1;
        // Cannot count: what the rest held when last counted (nothing, at first).
        if (open >= 0)
            m_others = std::max(0, open - held);
        m_countedAt = now;
        m_counted = true;
    }
    return std::max(0, m_limit - m_reserve - m_others);
}

int DescriptorBudget::processLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024; // FD_SETSIZE, which serve keeps it at
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

int DescriptorBudget::openDescriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int open = -1; // the directory's own descriptor is counted, and is not open for long
    while (const dirent *entry = readdir(fds)) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    closedir(fds);
    return std::max(open, 0);
}

} // namespace vt480::web
