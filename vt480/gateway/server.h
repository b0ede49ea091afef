// SPDX-License-Identifier: MIT
#pragma once

#include "listenaddress.h"
#include "policy.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace vt480::gateway {

// The bounds the socket server holds every client to.
struct Limits
{
    // Seats: when all are taken, a newcomer takes the seat of the client idle longest (one
    // with a request under way is not idle); only when every client is busy is it closed.
    int maxClients = 16;
    // Seats one address (IPv4, or an IPv6 /64) may hold; its next client takes the seat of
    // that address's own client idle longest, so that a crowd from one address leaves the
    // other seats free, and a client that lost its connection gets back in at once.
    int perAddress = 4;
    int idleMs = 60000;  // a client that sends no request for this long is closed
    int gapMs = 1000;    // the longest pause inside a request
    int sendMs = 5000;   // the longest wait for room to send a reply
};

// The Modbus TCP socket server: it listens exactly where it is told, seats clients within the
// limits, reads each client's requests on a thread of its own (through the Modbus library's
// framing) and sends back what `answer` gives. A client that misbehaves is closed: one that
// idles or stalls past its limits, sends a frame that is not Modbus TCP, or does not read its
// replies.
class Server
{
public:
    // Each client has a number of its own, never reused while the server lives.
    using ClientId = std::uint64_t;
    using Answer = std::function<Reply(ClientId client, const quint8 *frame, int size)>;
    // `delta` +1: `client` connected from `peer`; -1: it is gone.
    using ClientsChanged =
        std::function<void(ClientId client, int delta, const sockaddr_storage &peer)>;
    using Failed = std::function<void(const QString &why)>;

    // `failed` hears, once, why the server cannot go on accepting clients (its listening
    // socket broke); the server has then stopped accepting.
    Server(const Limits &limits, Answer answer, ClientsChanged clientsChanged, Failed failed);
    ~Server(); // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds `address` (that one, or fails) and accepts clients from then on; empty, or why it
    // cannot.
    QString listen(const sys::ListenAddress &address);
    // The TCP port it listens on, once listening.
    int port() const;
    // Stops accepting, and closes every client once its request under way is answered.
    void stop();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vt480::gateway
