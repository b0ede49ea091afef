// SPDX-License-Identifier: MIT
#pragma once

#include "peerlimits.h"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evconnlistener;
struct evhttp_connection;
struct evhttp_request;

namespace vt480::web {

// The web server's connections from accept to close, on its event loop's thread: each host's
// share (ServerLimits::connectionsPerPeer), the server's share of the descriptors (the rest is
// kept for serve's other faces), and a deadline from accept to a request read whole that a
// client trickling a byte at a time cannot stretch (evhttp's own time-out is for each read).
// Over a share, the newcomer is closed at once; at the server's share, a host with fewer
// connections than the one that holds the most takes the place of that one's oldest one that
// is not being answered.
class ConnectionGuard
{
public:
    ConnectionGuard(event_base *base, const ServerLimits &limits, bool tls);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    // False when its events cannot be made. `listeners`: the web server's, one or more (from
    // systemd, several).
    bool setUp(std::vector<evconnlistener *> listeners);
    // evhttp's new connection, from its bufferevent callback: looked at once evhttp has set
    // it up, before any byte of it is read.
    void accepted(bufferevent *connection);
    // The request was read whole: its deadline ends, and a new one starts once it is answered.
    void requestRead(evhttp_request *request);
    // The host of a connection, as the limits count it.
    std::string peerOf(evhttp_connection *connection) const;
    std::size_t connections() const { return m_held.size(); }
    // Stops taking connections for a second: out of descriptors, or the reserve left to the
    // rest of serve reached, rather than accept and close at full speed.
    void pauseAccepting();

private:
    struct Held
    {
        ConnectionGuard *guard;
        evhttp_connection *connection;
        std::string peer;
        event *deadline = nullptr;
        std::chrono::steady_clock::time_point since; // accept, or the end of the last answer
        bool busy = false; // its request is being answered: never closed from here
    };
    using Order = std::list<Held>; // oldest first

    void admitPending();
    void admit(evhttp_connection *connection, int fd);
    bool makeRoomFor(const std::string &peer, int fd);
    void hold(evhttp_connection *connection, const std::string &peer);
    void arm(Held &held, std::chrono::milliseconds in);
    void expired(Held &held);
    void closed(evhttp_connection *connection);
    void accepting(bool on) const;

    event_base *const m_base;
    const ServerLimits m_limits;
    const bool m_tls;
    std::vector<evconnlistener *> m_listeners;
    event *m_admit = nullptr;
    event *m_resume = nullptr;
    bool m_paused = false; // for a second
    bool m_burst = false;  // for the rest of the loop's turn
    std::vector<bufferevent *> m_pending;
    PeerTable m_peers;
    DescriptorBudget m_budget;
    Order m_order;
    std::unordered_map<evhttp_connection *, Order::iterator> m_held;
};

} // namespace vt480::web
