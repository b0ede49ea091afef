// SPDX-License-Identifier: MIT
#include "mqttrelay.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt480::mqtt {

namespace {

constexpr int publishType = 3;
// The four bytes that MQTT's remaining length takes at most.
constexpr int maxLengthBytes = 4;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

QString HeaderCheck::feed(const char *bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        if (m_left > 0) { // in a body: passed over
            const std::size_t skip = std::min<std::size_t>(m_left, n - i);
            m_left -= std::uint32_t(skip);
            i += skip;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[i++]);
        if (m_lengthBytes < 0) {
            const int type = b >> 4;
            const int qos = (b >> 1) & 3;
            // The broker sends at most the QoS of the subscription, and serve's are all QoS 0:
            // a QoS 1 or 2 message is a broken promise, and a QoS 2 one would be kept until
            // its PUBREL.
            if (type == publishType && qos != 0)
                return QStringLiteral("the broker sent a message at QoS %1 to a subscription of "
                                      "QoS 0 (a protocol violation)")
                    .arg(qos);
            m_lengthBytes = 0;
            m_length = 0;
            continue;
        }
        // The remaining length: seven bits a byte, low first, the top bit for "more".
        if (m_lengthBytes == maxLengthBytes)
            return QStringLiteral("the broker sent a malformed packet length");
        m_length |= std::uint32_t(b & 0x7F) << (7 * m_lengthBytes);
        ++m_lengthBytes;
        if (b & 0x80)
            continue;
        // The whole packet: its first byte, the length's bytes and the rest.
        const std::uint64_t size = 1 + std::uint64_t(m_lengthBytes) + m_length;
        if (size > m_max)
            return QStringLiteral("the broker sent a packet of %1 bytes, over the %2 that serve "
                                  "takes")
                .arg(size)
                .arg(m_max);
        m_left = m_length;
        m_lengthBytes = -1;
    }
    return {};
}

BrokerRelay::~BrokerRelay()
{
    close();
    stopListening();
}

void BrokerRelay::stopListening()
{
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    if (!m_folder.isEmpty()) {
        ::unlink(m_path.constData());
        ::rmdir(m_folder.constData());
    }
    m_folder.clear();
}

QString BrokerRelay::listen()
{
    stopListening();
    QByteArray dir = qgetenv("TMPDIR");
    if (dir.isEmpty())
        dir = "/tmp";
    dir += "/vt480-mqtt-XXXXXX";
    if (!::mkdtemp(dir.data()))
        return systemError();
    m_folder = dir;
    m_path = dir + "/broker";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(m_path.size()) >= sizeof address.sun_path)
        return QStringLiteral("the folder's name is too long: %1").arg(QString::fromLocal8Bit(dir));
    std::memcpy(address.sun_path, m_path.constData(), std::size_t(m_path.size()));
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0)
        return systemError();
    return {};
}

QString BrokerRelay::take(ssl_ctx_st *tls, const QString &host, int port)
{
    close();
    m_reason.clear();
    m_refusedPacket = false;
    m_check = HeaderCheck(m_maxPacket);
    m_in = {};
    m_out = {};
    // libmosquitto's connect to a Unix socket is done when it returns; a moment's grace all
    // the same. Anyone else who came first (only this user can reach the folder) is sent away.
    pollfd wait{m_listener, POLLIN, 0};
    for (int tries = 0; m_local < 0 && tries < 4; ++tries) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (!wouldBlock() || ::poll(&wait, 1, 100) < 0)
                return systemError();
            continue;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == ::getpid())
            m_local = fd;
        else
            ::close(fd);
    }
    stopListening(); // its one connection taken: nothing is left of it on disk
    if (m_local < 0)
        return QStringLiteral("the MQTT library did not connect to serve's relay");
    if (QString why = connectBroker(host, port); !why.isEmpty()) {
        close();
        return why;
    }
    m_state = State::Connecting;
    if (tls) {
        m_ssl = SSL_new(tls);
        if (QString why = setUpTls(m_ssl, host); !why.isEmpty()) {
            close();
            return why;
        }
    }
    return {};
}

QString BrokerRelay::connectBroker(const QString &host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    if (const int rc = ::getaddrinfo(name.constData(), service.constData(), &hints, &found); rc != 0)
        return QString::fromLocal8Bit(::gai_strerror(rc));
    // As libmosquitto does: the first address whose connection starts.
    int error = 0;
    for (const addrinfo *a = found; a && m_broker < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            m_broker = fd;
            break;
        }
        error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (m_broker >= 0)
        return {};
    errno = error;
    return systemError();
}

QString BrokerRelay::setUpTls(ssl_st *ssl, const QString &host)
{
    if (!ssl || SSL_set_fd(ssl, m_broker) != 1)
        return QStringLiteral("cannot set up TLS: %1").arg(tlsError());
    const QByteArray name = host.toUtf8();
    // The certificate must name the host as it was given: an address as an address.
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    unsigned char ip[sizeof(in6_addr)];
    const bool address = ::inet_pton(AF_INET, name.constData(), ip) == 1 ||
                         ::inet_pton(AF_INET6, name.constData(), ip) == 1;
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData())
                              : X509_VERIFY_PARAM_set1_host(param, name.constData(), 0);
    if (named != 1 || (!address && SSL_set_tlsext_host_name(ssl, name.constData()) != 1))
        return QStringLiteral("cannot set up TLS: %1").arg(tlsError());
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl);
    return {};
}

void BrokerRelay::close()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    for (int *fd : {&m_broker, &m_local}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_state = State::Closed;
    m_more = false;
}

bool BrokerRelay::end(const QString &why)
{
    m_reason = why;
    close();
    return false;
}

void BrokerRelay::pollFds(pollfd *fds) const
{
    fds[0] = {m_broker, 0, 0};
    fds[1] = {m_local, 0, 0};
    switch (m_state) {
    case State::Closed:
        fds[0].fd = fds[1].fd = -1;
        break;
    case State::Connecting:
        fds[0].events = POLLOUT;
        break;
    case State::Handshake:
        fds[0].events = m_wantsWrite ? POLLOUT : POLLIN;
        break;
    case State::Open:
        fds[0].events = short((m_in.empty() ? POLLIN : 0) |
                              (!m_out.empty() || m_wantsWrite ? POLLOUT : 0));
        fds[1].events = short((m_out.empty() ? POLLIN : 0) | (!m_in.empty() ? POLLOUT : 0));
        break;
    }
}

bool BrokerRelay::handle(const pollfd *fds)
{
    m_more = false;
    if (m_state == State::Connecting && fds[0].revents) {
        if (!connected())
            return false;
    }
    if (m_state == State::Handshake && !handshake())
        return false;
    if (m_state != State::Open)
        return m_state != State::Closed;
    return pumpOut() && pumpIn();
}

bool BrokerRelay::connected()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_broker, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        errno = error;
        return end(systemError());
    }
    m_state = m_ssl ? State::Handshake : State::Open;
    return true;
}

bool BrokerRelay::handshake()
{
    ERR_clear_error();
    const int rc = SSL_connect(m_ssl);
    if (rc == 1) {
        m_state = State::Open;
        m_wantsWrite = false;
        return true;
    }
    const int error = SSL_get_error(m_ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_wantsWrite = error == SSL_ERROR_WANT_WRITE;
        return true;
    }
    const long verified = SSL_get_verify_result(m_ssl);
    QString why = tlsError();
    if (verified != X509_V_OK)
        why = QStringLiteral("certificate verify failed: %1")
                  .arg(QLatin1String(X509_verify_cert_error_string(verified)));
    if (why.isEmpty())
        why = QStringLiteral("the connection ended during the handshake");
    return end(QStringLiteral("TLS: ") + why);
}

QString BrokerRelay::tlsError() const
{
    const unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return {};
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return QString::fromUtf8(text);
}

long BrokerRelay::readBroker(char *to, std::size_t n)
{
    if (!m_ssl)
        return long(::recv(m_broker, to, n, 0));
    ERR_clear_error();
    const int rc = SSL_read(m_ssl, to, int(n));
    if (rc > 0)
        return rc;
    const int error = SSL_get_error(m_ssl, rc);
    m_wantsWrite = error == SSL_ERROR_WANT_WRITE;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    errno = ECONNRESET;
    return -1;
}

long BrokerRelay::writeBroker(const char *from, std::size_t n)
{
    if (!m_ssl)
        return long(::send(m_broker, from, n, MSG_NOSIGNAL));
    ERR_clear_error();
    const int rc = SSL_write(m_ssl, from, int(n));
    if (rc > 0)
        return rc;
    const int error = SSL_get_error(m_ssl, rc);
    m_wantsWrite = error == SSL_ERROR_WANT_WRITE;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
    return -1;
}

bool BrokerRelay::pumpOut()
{
    // libmosquitto's packets, passed on as they are: serve's own, sized by serve.
    for (;;) {
        if (m_out.empty()) {
            m_out.bytes.resize(chunk);
            const long n = long(::read(m_local, m_out.bytes.data(), chunk));
            if (n == 0)
                return end({}); // the library closed its end
            if (n < 0) {
                m_out = {};
                return wouldBlock() || end(systemError());
            }
            m_out.bytes.resize(std::size_t(n));
            m_out.at = 0;
        }
        const long w = writeBroker(m_out.bytes.data() + m_out.at, m_out.bytes.size() - m_out.at);
        if (w < 0)
            return wouldBlock() || end({});
        m_out.at += std::size_t(w);
        if (!m_out.empty())
            return true;
    }
}

bool BrokerRelay::pumpIn()
{
    // One chunk a call: a flood waits for the next turn of the loop, not for this one to end.
    if (m_in.empty()) {
        m_in.bytes.resize(chunk);
        const long n = readBroker(m_in.bytes.data(), chunk);
        if (n == 0)
            return end({});
        if (n < 0) {
            m_in = {};
            return wouldBlock() || end({});
        }
        m_in.bytes.resize(std::size_t(n));
        m_in.at = 0;
        if (QString why = m_check.feed(m_in.bytes.data(), m_in.bytes.size()); !why.isEmpty()) {
            m_refusedPacket = true;
            return end(why);
        }
    }
    const long w = long(::send(m_local, m_in.bytes.data() + m_in.at, m_in.bytes.size() - m_in.at,
                               MSG_NOSIGNAL));
    if (w < 0)
        return wouldBlock() || end({});
    m_in.at += std::size_t(w);
    m_more = m_in.empty() && (std::size_t(w) == chunk || (m_ssl && SSL_pending(m_ssl) > 0));
    return true;
}

} // namespace vt480::mqtt
