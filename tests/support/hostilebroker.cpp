// SPDX-License-Identifier: MIT
#include "hostilebroker.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int waitMs = 100; // each wait, so that a stop is seen soon
const QByteArray topic = "homeassistant/status";

// MQTT's remaining length: seven bits a byte, low first.
QByteArray remainingLength(quint32 n)
{
    QByteArray out;
    do {
        char b = char(n % 128);
        n /= 128;
        if (n)
            b = char(b | 0x80);
        out += b;
    } while (n);
    return out;
}

// A PUBLISH of `payload` bytes at `qos` (its body after the header given only up to `body`
// bytes of payload, for a packet that announces more than it holds).
QByteArray publish(int level, int qos, quint16 id, quint32 payload, int body)
{
    QByteArray variable;
    variable += char(topic.size() >> 8);
    variable += char(topic.size() & 0xFF);
    variable += topic;
    if (qos > 0) {
        variable += char(id >> 8);
        variable += char(id & 0xFF);
    }
    if (level == 5)
        variable += '\0'; // no properties
    const QByteArray head = char(0x30 | (qos << 1)) + remainingLength(quint32(variable.size()) + payload);
    return head + variable + QByteArray(body, 'x');
}

} // namespace

HostileBroker::HostileBroker(Attack attack) : m_attack(attack)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

HostileBroker::~HostileBroker()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QList<int> HostileBroker::levels() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_levels;
}

void HostileBroker::run()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        ::close(fd);
    }
}

bool HostileBroker::sendAll(int fd, const char *data, size_t n)
{
    while (n > 0 && !m_stop) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            continue;
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return n == 0;
}

void HostileBroker::serve(int fd)
{
    // The CONNECT: its fixed header, then the protocol's name (2 + 4 bytes), then the level.
    QByteArray head;
    while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, int(n));
        int at = 1;
        while (at < head.size() && (head.at(at) & 0x80))
            ++at;
        at += 1 + 6;
        if (head.size() > at)
            break;
    }
    if (m_stop)
        return;
    int at = 1;
    while (head.at(at) & 0x80)
        ++at;
    const int level = static_cast<unsigned char>(head.at(at + 7));
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_levels << level;
    }
    attack(fd, level);
}

void HostileBroker::attack(int fd, int level)
{
    if (m_attack == Attack::SilentOnConnect) {
        char sink[4096];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0)
                return;
        }
        return;
    }
    if (m_attack == Attack::Qos2Flood && level != 4) {
        // As a broker of 3.1.1 only: an unacceptable protocol version, and the end.
        sendAll(fd, "\x20\x02\x00\x01", 4);
        return;
    }
    const QByteArray accepted = level == 5 ? QByteArray("\x20\x03\x00\x00\x00", 5)
                                           : QByteArray("\x20\x02\x00\x00", 4);
    if (!sendAll(fd, accepted.constData(), size_t(accepted.size())))
        return;
    QByteArray packet;
    switch (m_attack) {
    case Attack::OversizePublish: {
        packet = publish(level, 0, 0, 200 * 1024 * 1024, 0);
        const QByteArray body(64 * 1024, 'x');
        for (bool ok = sendAll(fd, packet.constData(), size_t(packet.size())); ok && !m_stop;) {
            ok = sendAll(fd, body.constData(), size_t(body.size()));
            m_sent += ok ? body.size() : 0;
        }
        return;
    }
    case Attack::Qos1Publish:
    case Attack::Qos2Flood:
    case Attack::Qos0Flood:
        break;
    case Attack::SilentOnConnect:
        return;
    }
    const int qos = m_attack == Attack::Qos1Publish ? 1 : m_attack == Attack::Qos2Flood ? 2 : 0;
    const int size = m_attack == Attack::Qos2Flood ? 15 * 1024 : 1024;
    for (quint16 id = 1; !m_stop; id = quint16(id % 65535 + 1)) {
        packet = publish(level, qos, id, quint32(size), size);
        if (!sendAll(fd, packet.constData(), size_t(packet.size())))
            return;
        m_sent += packet.size();
    }
}
