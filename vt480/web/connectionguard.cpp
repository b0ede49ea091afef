// SPDX-License-Identifier: MIT
#include "connectionguard.h"

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace vt480::web {

namespace {

using Clock = std::chrono::steady_clock;

// The listener takes every connection waiting at once: after this many not yet looked at, it
// stops for the rest of the loop's turn, so that a burst cannot run past the server's share.
constexpr std::size_t pendingMax = 16;
// With the reserve of descriptors reached, the server stops taking connections this long,
// rather than accept and close at full speed.
constexpr timeval acceptPause{1, 0};

timeval timevalOf(std::chrono::milliseconds ms)
{
    const auto count = std::max<std::chrono::milliseconds::rep>(ms.count(), 0);
    return {time_t(count / 1000), suseconds_t(count % 1000 * 1000)};
}

// The connection evhttp made around a bufferevent of ours: evhttp hands its connection to the
// bufferevent's callbacks; null once evhttp freed it (the callbacks go with it).
evhttp_connection *connectionOf(bufferevent *bev)
{
    void *arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);
    auto *connection = static_cast<evhttp_connection *>(arg);
    return connection && evhttp_connection_get_bufferevent(connection) == bev ? connection : nullptr;
}

} // namespace

ConnectionGuard::ConnectionGuard(event_base *base, const ServerLimits &limits, bool tls)
    : m_base(base), m_limits(limits), m_tls(tls), m_peers(limits.connectionsPerPeer),
      m_budget(DescriptorBudget::processLimit(), limits.reservedDescriptors,
               &DescriptorBudget::openDescriptors)
{
}

ConnectionGuard::~ConnectionGuard()
{
    // The connections go with the web server, after this; they are not called back here.
    for (Held &held : m_order) {
        evhttp_connection_set_closecb(held.connection, nullptr, nullptr);
        if (held.deadline)
            event_free(held.deadline);
    }
    for (bufferevent *bev : m_pending)
        bufferevent_decref(bev);
    if (m_admit)
        event_free(m_admit);
    if (m_resume)
        event_free(m_resume);
}

void ConnectionGuard::accepting(bool on) const
{
    for (evconnlistener *listener : m_listeners)
        (void)(on ? evconnlistener_enable(listener) : evconnlistener_disable(listener)); // fails only for a listener without a socket
}

bool ConnectionGuard::setUp(std::vector<evconnlistener *> listeners)
{
    m_listeners = std::move(listeners);
    m_admit = event_new(
        m_base, -1, 0, [](evutil_socket_t, short, void *self) { static_cast<ConnectionGuard *>(self)->admitPending(); },
        this);
    m_resume = event_new(
        m_base, -1, 0,
        [](evutil_socket_t, short, void *self) {
            auto *guard = static_cast<ConnectionGuard *>(self);
            guard->m_paused = false;
            guard->accepting(true);
        },
        this);
    return m_admit && m_resume;
}

void ConnectionGuard::accepted(bufferevent *connection)
{
    // Kept until looked at, even if evhttp gives it up meanwhile.
    bufferevent_incref(connection);
    m_pending.push_back(connection);
    event_active(m_admit, 0, 0);
    if (m_pending.size() >= pendingMax && !m_listeners.empty() && !m_burst) {
        m_burst = true;
        accepting(false);
    }
}

void ConnectionGuard::admitPending()
{
    for (bufferevent *bev : std::exchange(m_pending, {})) {
        if (evhttp_connection *connection = connectionOf(bev))
            admit(connection, int(bufferevent_getfd(bev)));
        bufferevent_decref(bev);
    }
    // Enabled again only when disabled for the burst: a pause for want of descriptors stays.
    if (std::exchange(m_burst, false) && !m_paused)
        accepting(true);
}

void ConnectionGuard::admit(evhttp_connection *connection, int fd)
{
    const std::string peer = peerKey(evhttp_connection_get_addr(connection));
    if (!m_peers.roomFor(peer) || !makeRoomFor(peer, fd)) {
        evhttp_connection_free(connection);
        return;
    }
    // Answers go out as soon as they are written: a TLS record held back for the next
    // acknowledgement costs a scrape tens of milliseconds.
    const int on = 1;
    // Without it only slower: nothing to undo.
    [[maybe_unused]] const int set = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    hold(connection, peer);
}

// Whether there is room within the server's share for one more connection of `peer`, once
// the oldest connection of the host that holds the most (one not being answered) has given way
// when it must.
bool ConnectionGuard::makeRoomFor(const std::string &peer, int fd)
{
    if (m_budget.inReserve(fd)) {
        pauseAccepting(); // the rest of serve holds more than it did: let it have the reserve
        return false;
    }
    const int share = m_budget.connections(int(m_held.size()), Clock::now());
    if (int(m_held.size()) < share)
        return true;
    const std::pair<std::string, int> heaviest = m_peers.heaviest();
    const auto victim = std::find_if(m_order.begin(), m_order.end(), [&](const Held &held) {
        return held.peer == heaviest.first && !held.busy;
    });
    // Refused, yet still accepting: a pause would leave a newcomer from a host with nothing
    // waiting behind the crowd's own reconnections.
    if (heaviest.second <= m_peers.held(peer) || victim == m_order.end())
        return false;
    evhttp_connection_free(victim->connection); // its close callback forgets it
    return true;
}

void ConnectionGuard::pauseAccepting()
{
    if (m_paused || m_listeners.empty())
        return;
    const timeval pause = acceptPause;
    if (event_add(m_resume, &pause) != 0)
        return; // no pause to be had: accepting goes on, as without one
    m_paused = true;
    accepting(false);
}

void ConnectionGuard::hold(evhttp_connection *connection, const std::string &peer)
{
    m_peers.add(peer);
    const auto it = m_order.insert(m_order.end(), Held{this, connection, peer, nullptr, Clock::now()});
    m_held[connection] = it;
    Held &held = *it;
    held.deadline = event_new(
        m_base, -1, 0, [](evutil_socket_t, short, void *h) { static_cast<Held *>(h)->guard->expired(*static_cast<Held *>(h)); },
        &held);
    evhttp_connection_set_closecb(
        connection, [](evhttp_connection *gone, void *self) { static_cast<ConnectionGuard *>(self)->closed(gone); },
        this);
    arm(held, m_tls ? m_limits.handshakeDeadline : m_limits.requestDeadline);
}

void ConnectionGuard::arm(Held &held, std::chrono::milliseconds in)
{
    const timeval after = timevalOf(in);
    // A timer is added without allocating: this does not fail with one that was made. Without
    // it, evhttp's time-out for each read would still close a silent connection.
    if (held.deadline)
        event_add(held.deadline, &after);
}

void ConnectionGuard::expired(Held &held)
{
    bufferevent *bev = evhttp_connection_get_bufferevent(held.connection);
    SSL *ssl = m_tls && bev ? bufferevent_openssl_get_ssl(bev) : nullptr;
    const auto left = m_limits.requestDeadline -
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held.since);
    // The handshake's deadline passed with the handshake done: the request has the rest.
    if (ssl && SSL_is_init_finished(ssl) && left.count() > 0) {
        arm(held, left);
        return;
    }
    evhttp_connection_free(held.connection); // its close callback forgets it
}

void ConnectionGuard::requestRead(evhttp_request *request)
{
    const auto it = m_held.find(evhttp_request_get_connection(request));
    if (it == m_held.end())
        return;
    Held &held = *it->second;
    held.busy = true;
    event_del(held.deadline);
    // Called once the answer went out; the connection may be closed right after.
    evhttp_request_set_on_complete_cb(
        request,
        [](evhttp_request *answered, void *self) {
            auto *guard = static_cast<ConnectionGuard *>(self);
            const auto found = guard->m_held.find(evhttp_request_get_connection(answered));
            if (found == guard->m_held.end())
                return;
            Held &next = *found->second;
            next.busy = false;
            next.since = Clock::now();
            guard->arm(next, guard->m_limits.requestDeadline);
        },
        this);
}

std::string ConnectionGuard::peerOf(evhttp_connection *connection) const
{
    const auto it = m_held.find(connection);
    return it == m_held.end() ? peerKey(evhttp_connection_get_addr(connection)) : it->second->peer;
}

void ConnectionGuard::closed(evhttp_connection *connection)
{
    const auto it = m_held.find(connection);
    if (it == m_held.end())
        return;
    m_peers.remove(it->second->peer);
    if (it->second->deadline)
        event_free(it->second->deadline);
    m_order.erase(it->second);
    m_held.erase(it);
}

} // namespace vt480::web
