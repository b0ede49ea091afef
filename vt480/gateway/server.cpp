// SPDX-License-Identifier: MIT
#include "server.h"

#include "peergroup.h"
#include "selfpipe.h"
#include "uniquefd.h"

#include <modbus.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <utility>

namespace vt480::gateway {

namespace {

// The nice value of the clients' threads: below the polling, which runs at serve's own (0 as
// usually started).
constexpr int clientNice = 10;

// Client threads that are closing but not yet joined, as a share of the seats: each ends
// within moments of its shutdown(), but a crowd of newcomers could otherwise pile them up.
constexpr int lingeringPerSeat = 1;

// A client with a request under way is never idle.
constexpr std::int64_t busy = INT64_MAX;

// Fine enough that two clients are never idle since the same moment.
std::int64_t now()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void setTimeout(int (*set)(modbus_t *, uint32_t, uint32_t), modbus_t *ctx, int ms)
{
    set(ctx, uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000);
}

// The library reads a request as far as its function code implies; the header may say that
// more follows (a function the library does not know). Reads the rest of the frame, each wait
// for more bounded by gapMs; false when it does not come.
bool readRest(int fd, quint8 *frame, int have, int size, int gapMs)
{
    while (have < size) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, gapMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = recv(fd, frame + have, size_t(size - have), 0);
        if (n <= 0)
            return false;
        have += int(n);
    }
    return true;
}

// Accept failures that pass: the client gone before we took it, a signal, or (for a while)
// no descriptor or memory left. Any other means the listening socket itself is broken.
bool passingAcceptError(int error)
{
    switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: // a firewall rule
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return error == EWOULDBLOCK;
    }
}

} // namespace

struct Server::Private
{
    // The acceptor owns the list; a client's thread writes only idleSince and done, which the
    // acceptor reads, and the acceptor only shuts the socket down (it closes the descriptor
    // after joining the thread).
    struct Client
    {
        Client(int socket, ClientId number, const sockaddr_storage &address)
            : fd(socket), id(number), peer(address), group(sys::peerGroup(address))
        {
        }
        // Closed once the thread is joined, so that it is never reused under it.
        const sys::UniqueFd fd;
        const ClientId id;
        const sockaddr_storage peer;
        const sys::PeerGroup group;
        std::thread thread;
        std::atomic<std::int64_t> idleSince{now()}; // `busy` while a request is answered
        std::atomic<bool> done{false};
        bool closing = false; // the acceptor's: its seat is given away
    };

    Private(const Limits &l, Answer a, ClientsChanged c, Failed f)
        : limits(l), answer(std::move(a)), clientsChanged(std::move(c)), failed(std::move(f))
    {
    }

    const Limits limits;
    const Answer answer;
    const ClientsChanged clientsChanged;
    const Failed failed;
    sys::UniqueFd listener;
    int port = 0;
    sys::SelfPipe wake; // written to end the accepting
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::list<Client> clients; // the acceptor's while it runs
    ClientId lastClient = 0;

    QString bind(const sys::ListenAddress &address);
    void acceptClients();
    // Empty while accepting may go on; otherwise why it cannot.
    QString acceptOne();
    void admit(sys::UniqueFd fd, const sockaddr_storage &peer);
    // Frees a seat for a newcomer from `group` where the limits ask for one; false when none
    // can be had (every client that would give way is busy).
    bool makeRoom(const sys::PeerGroup &group);
    void reap();
    void serve(Client &client);
    bool serveRequest(modbus_t *ctx, Client &client, quint8 *frame);
    bool answerRequest(modbus_t *ctx, const Client &client, quint8 *frame, int received);
};

QString Server::Private::bind(const sys::ListenAddress &address)
{
    if (!wake.setupError().isEmpty())
        return wake.setupError();
    QString error;
    listener = sys::listenOn(address, limits.maxClients, &port, error);
    if (!listener)
        return error;
    return {};
}

void Server::Private::acceptClients()
{
    QString why;
    while (why.isEmpty()) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.readFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                why = QStringLiteral("waiting for clients failed: %1").arg(systemError(errno));
            continue;
        }
        if (fds[1].revents != 0)
            return; // stopped
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            why = QStringLiteral("the listening socket failed");
        else if (fds[0].revents & POLLIN)
            why = acceptOne();
    }
    if (failed)
        failed(why);
}

QString Server::Private::acceptOne()
{
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    sys::UniqueFd client(
        ::accept4(listener.get(), reinterpret_cast<sockaddr *>(&from), &fromSize, SOCK_CLOEXEC));
    if (client) {
        admit(std::move(client), from);
        return {};
    }
    const int error = errno;
    if (!passingAcceptError(error))
        return QStringLiteral("accepting a client failed: %1").arg(systemError(error));
    // No descriptor left, or the like: a pause, so that a lasting failure does not spin; a
    // stop cuts it short.
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        wake.wait(100);
    return {};
}

bool Server::Private::makeRoom(const sys::PeerGroup &group)
{
    int seated = 0;
    int ofGroup = 0;
    Client *idlest = nullptr;
    Client *idlestOfGroup = nullptr;
    const auto idler = [](Client *a, Client &b) {
        const std::int64_t since = b.idleSince;
        return since != busy && (!a || since < a->idleSince) ? &b : a;
    };
    for (Client &c : clients) {
        if (c.closing || c.done)
            continue;
        ++seated;
        idlest = idler(idlest, c);
        if (c.group == group) {
            ++ofGroup;
            idlestOfGroup = idler(idlestOfGroup, c);
        }
    }
    Client *givesWay = ofGroup >= limits.perAddress ? idlestOfGroup
                       : seated >= limits.maxClients ? idlest
                                                     : nullptr;
    if (!givesWay)
        return ofGroup < limits.perAddress && seated < limits.maxClients;
    // Its thread wakes from its wait and ends; the seat is the newcomer's from now.
    givesWay->closing = true;
    [[maybe_unused]] const int shut = ::shutdown(givesWay->fd.get(), SHUT_RDWR);
    return true;
}

void Server::Private::admit(sys::UniqueFd fd, const sockaddr_storage &peer)
{
    reap();
    // The library waits on a client with select(), which takes descriptors below FD_SETSIZE.
    if (fd.get() >= FD_SETSIZE || clients.size() >= size_t(limits.maxClients) * (1 + lingeringPerSeat))
        return;
    // Blocking (as accepted), with sends bounded: a client that does not read its replies is
    // closed. Replies are small: a small send buffer holds dozens, and bounds what such a
    // client can pin. A client whose bounds cannot be set is not served.
    const timeval sendLimit{limits.sendMs / 1000, suseconds_t(limits.sendMs % 1000) * 1000};
    const int sendBuffer = 16384;
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0 ||
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return;
    // Last: a client that gives way does so only for one that is served.
    if (!makeRoom(sys::peerGroup(peer)))
        return;
    Client &c = clients.emplace_back(fd.release(), ++lastClient, peer);
    if (clientsChanged)
        clientsChanged(c.id, +1, c.peer);
    c.thread = std::thread([this, &c] { serve(c); });
}

void Server::Private::reap()
{
    for (auto it = clients.begin(); it != clients.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = clients.erase(it);
    }
}

void Server::Private::serve(Client &client)
{
    // Below the polling: a client that floods requests answered at once (a resting id, a
    // refused function) spends its own share of the processor, not the polling's. Lowering
    // needs no right; should it fail, the client is served at the normal priority.
    (void)setpriority(PRIO_PROCESS, id_t(gettid()), clientNice);
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    if (ctx && modbus_set_socket(ctx, client.fd.get()) == 0) {
        setTimeout(modbus_set_indication_timeout, ctx, limits.idleMs);
        setTimeout(modbus_set_byte_timeout, ctx, limits.gapMs);
        quint8 frame[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping && serveRequest(ctx, client, frame)) {
        }
    }
    if (ctx)
        modbus_free(ctx); // leaves the socket open
    // The client learns at once; the descriptor is closed when the thread is joined. A client
    // already gone makes this fail, which changes nothing.
    [[maybe_unused]] const int shut = shutdown(client.fd.get(), SHUT_RDWR);
    if (clientsChanged)
        clientsChanged(client.id, -1, client.peer);
    client.done = true;
}

// One request read and answered; false when the client is to be closed: it was idle, it
// stalled or hung up, it sent a frame that is not Modbus TCP, or its reply could not be sent.
bool Server::Private::serveRequest(modbus_t *ctx, Client &client, quint8 *frame)
{
    const int received = modbus_receive(ctx, frame);
    if (received <= headerBytes)
        return false;
    // Busy from a request read until its reply is sent: a client waiting for the line does not
    // give its seat away.
    client.idleSince = busy;
    const bool answered = answerRequest(ctx, client, frame, received);
    client.idleSince = now();
    return answered;
}

bool Server::Private::answerRequest(modbus_t *ctx, const Client &client, quint8 *frame, int received)
{
    const int fd = client.fd.get();
    const int size = frameSize(frame);
    // More than the header says: the library read into what follows, the framing is lost.
    if (size == 0 || received > size || !readRest(fd, frame, received, size, limits.gapMs))
        return false;
    const Reply r = answer(client.id, frame, size);
    if (r.exception != 0)
        return modbus_reply_exception(ctx, frame, unsigned(r.exception)) != -1;
    // The meter's reply as it came, under the request's transaction id and unit id.
    QByteArray adu(reinterpret_cast<const char *>(frame), 4);
    const int length = 1 + r.pdu.size();
    adu.append(char(length >> 8)).append(char(length & 0xFF)).append(char(frame[6])).append(r.pdu);
    return ::send(fd, adu.constData(), size_t(adu.size()), MSG_NOSIGNAL) == adu.size();
}

Server::Server(const Limits &limits, Answer answer, ClientsChanged clientsChanged, Failed failed)
    : d(std::make_unique<Private>(limits, std::move(answer), std::move(clientsChanged),
                                  std::move(failed)))
{
}

Server::~Server()
{
    stop();
}

QString Server::listen(const sys::ListenAddress &address)
{
    if (QString error = d->bind(address); !error.isEmpty()) {
        d->listener.reset();
        return error;
    }
    d->acceptor = std::thread([this] { d->acceptClients(); });
    return {};
}

int Server::port() const
{
    return d->port;
}

void Server::stop()
{
    if (!d->acceptor.joinable())
        return;
    d->stopping = true;
    d->wake.wake();
    d->acceptor.join();
    // Each thread wakes from its wait on the client (a client already gone makes shutdown()
    // fail, which changes nothing).
    for (auto &c : d->clients) {
        [[maybe_unused]] const int shut = ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    for (auto &c : d->clients)
        c.thread.join();
    d->clients.clear();
    d->listener.reset();
}

} // namespace vt480::gateway
