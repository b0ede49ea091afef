// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

struct pollfd;
struct ssl_ctx_st;
struct ssl_st;

// What stands between libmosquitto and the broker. libmosquitto 2.0 reads a packet of any size
// the broker announces, whatever Maximum Packet Size serve sent, and keeps every QoS 2 message
// until its PUBREL: a broker could make serve as large as it liked. So serve owns the connection
// to the broker (its TCP socket, and for mqtts:// the TLS session, through OpenSSL), and
// libmosquitto connects to serve's own Unix socket in a folder of serve's alone, where it
// speaks plain MQTT: each packet from the broker has its fixed header checked before a byte of
// it is passed on.
namespace vt480::mqtt {

// The broker's stream, packet by packet: what a client that subscribed at QoS 0 and takes at
// most `maxPacket` bytes a packet may be sent.
class HeaderCheck
{
public:
    explicit HeaderCheck(std::uint32_t maxPacket) : m_max(maxPacket) {}
    // What is wrong with the packet that `bytes` begin or go on; empty while nothing is.
    QString feed(const char *bytes, std::size_t n);

private:
    std::uint32_t m_max;
    int m_lengthBytes = -1; // of the remaining length read so far; -1: at a packet's first byte
    std::uint32_t m_length = 0;
    std::uint32_t m_left = 0; // of the packet's body, still to come
};

// The broker's end of a connection that libmosquitto opened, taken over. Driven by the
// publisher's poll loop: pollFds(), poll(), handle().
class BrokerRelay
{
public:
    // The most serve reads from the broker in one handle(), so that a flood leaves the
    // publisher's other work its turn.
    static constexpr std::size_t chunk = std::size_t(16) * 1024;

    explicit BrokerRelay(std::uint32_t maxPacket) : m_maxPacket(maxPacket) {}
    ~BrokerRelay();
    BrokerRelay(const BrokerRelay &) = delete;
    BrokerRelay &operator=(const BrokerRelay &) = delete;

    // The Unix socket for libmosquitto's next connection, in a new folder of mode 0700, both
    // gone again once take() has its connection; an error text when it cannot be made.
    // path(): where it is, for mosquitto_connect_async() with port 0.
    QString listen();
    void stopListening();
    const QByteArray &path() const { return m_path; }
    // Takes the connection that libmosquitto has just made to path() (this process's, or none),
    // and opens one to the broker at `host`:`port`; with `tls` (serve's context, which
    // verifies), the session is serve's. An error text when it cannot.
    QString take(ssl_ctx_st *tls, const QString &host, int port);
    void close();
    bool active() const { return m_state != State::Closed; }
    // Whether the broker's side is still being opened (TCP, or the TLS handshake).
    bool opening() const { return m_state == State::Connecting || m_state == State::Handshake; }

    // Two descriptors to wait on: the broker's, and the library's connection.
    void pollFds(pollfd *fds) const;
    // After the wait; false once the relay ended, with why in reason() (empty: the broker or
    // the library closed the connection).
    bool handle(const pollfd *fds);
    // Bytes that wait without the descriptors saying so (TLS's buffer, a flood's next chunk).
    bool more() const { return m_more; }
    const QString &reason() const { return m_reason; }
    // Whether the relay ended on what the broker sent (oversize, QoS) rather than a failure.
    bool refusedPacket() const { return m_refusedPacket; }

private:
    enum class State { Closed, Connecting, Handshake, Open };
    struct Buffer
    {
        std::vector<char> bytes;
        std::size_t at = 0;
        bool empty() const { return at >= bytes.size(); }
    };

    bool end(const QString &why);
    bool connected();
    bool handshake();
    bool pumpOut();
    bool pumpIn();
    long readBroker(char *to, std::size_t n);
    long writeBroker(const char *from, std::size_t n);
    QString tlsError() const;

    QString connectBroker(const QString &host, int port);
    QString setUpTls(ssl_st *ssl, const QString &host);

    const std::uint32_t m_maxPacket;
    int m_listener = -1;
    QByteArray m_folder;
    QByteArray m_path;
    State m_state = State::Closed;
    int m_broker = -1;
    int m_local = -1; // the library's connection, accepted
    ssl_st *m_ssl = nullptr;
    QString m_host;
    HeaderCheck m_check{0};
    Buffer m_in;  // from the broker, checked, for libmosquitto
    Buffer m_out; // from libmosquitto, for the broker
    bool m_wantsWrite = false; // TLS needs the broker's socket writable to go on
    bool m_more = false;
    bool m_refusedPacket = false;
    QString m_reason;
};

} // namespace vt480::mqtt
