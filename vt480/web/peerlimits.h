// SPDX-License-Identifier: MIT
#pragma once

// What one host may hold of the web server, counted without a socket: its connections, and
// the server's share of the process's descriptors.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

struct sockaddr;

namespace vt480::web {

// What the web server grants each connection and each host. The defaults are serve's; tests
// shorten the times.
struct ServerLimits
{
    // Connections one host may hold at once: more than a browser opens (6) and a few
    // scrapers behind one NAT, far fewer than the descriptors a crowd would take.
    int connectionsPerPeer = 32;
    // From accept to a request read whole, however slowly it trickles in; a kept-alive
    // connection's next request has as long again from the end of the answer before it.
    std::chrono::milliseconds requestDeadline{10000};
    // From accept to the end of the TLS handshake (within the request's deadline).
    std::chrono::milliseconds handshakeDeadline{5000};
    // Descriptors the web server leaves to the rest of serve (lines, gateway, MQTT) below the
    // process's limit of open files.
    int reservedDescriptors = 128;
};

// Who connects, as the limits count hosts: an IPv4 address, or an IPv6 one by its /64 (one
// host has a whole /64 to pick addresses from); IPv4 through an IPv6 socket is IPv4. Empty
// for an address of another family.
std::string peerKey(const sockaddr *address);
// The same from an address in text, as evhttp_connection_get_peer gives it.
std::string peerKey(const char *address);

// Connections held by each host. Bounded by the connections themselves: a host is forgotten
// with its last connection.
class PeerTable
{
public:
    explicit PeerTable(int perPeer) : m_perPeer(perPeer) {}

    // Whether `peer` may open another connection.
    bool roomFor(const std::string &peer) const { return held(peer) < m_perPeer; }
    int held(const std::string &peer) const;
    void add(const std::string &peer) { ++m_held[peer]; }
    void remove(const std::string &peer);
    // The host that holds the most connections, and how many; empty and 0 when none.
    std::pair<std::string, int> heaviest() const;
    std::size_t hosts() const { return m_held.size(); }

private:
    const int m_perPeer;
    std::map<std::string, int> m_held;
};

// The descriptors the web server may hold: the process's limit less a reserve kept for the
// lines, the gateway and MQTT (half the limit at most, for a limit set very low), and less
// what those hold now. What they hold is counted again
// at most once a `recount` (counting walks /proc/self/fd), and taken as unchanged meanwhile:
// the reserve covers what they open in between.
class DescriptorBudget
{
public:
    using Clock = std::chrono::steady_clock;
    // `countOpen`: how many descriptors the process has open (-1: cannot tell).
    DescriptorBudget(int limit, int reserve, std::function<int()> countOpen,
                     Clock::duration recount = std::chrono::seconds(1));

    // How many connections the web server may hold, while it holds `held`.
    int connections(int held, Clock::time_point now);
    // Whether a descriptor numbered `fd` is deep in the reserve: the system gives the lowest
    // free one, so every one below it is taken. The reserve's first half takes the connections
    // accepted in one turn of the loop before they are looked at; past it, the rest of serve
    // holds more than when last counted.
    bool inReserve(int fd) const { return fd >= m_limit - m_reserve / 2; }

    // The process's limit of open files now; how many descriptors are open now.
    static int processLimit();
    static int openDescriptors();

private:
    const int m_limit;
    const int m_reserve;
    const std::function<int()> m_countOpen;
    const Clock::duration m_recount;
    int m_others = 0;
    Clock::time_point m_countedAt;
    bool m_counted = false;
};

} // namespace vt480::web
