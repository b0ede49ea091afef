// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// An MQTT peer that misbehaves on purpose, as a hostile or broken broker would: it speaks just
// enough of the wire to read a CONNECT and answer it, then does one thing wrong. On a free
// loopback port, one connection at a time, in a thread of its own; never a real broker (that is
// mosquitto, in MqttBroker).
class HostileBroker
{
public:
    enum class Attack {
        OversizePublish, // one PUBLISH that says 200 MB, its body streamed until cut off
        Qos1Publish,     // QoS 1 PUBLISHes, to a client that subscribed at QoS 0
        Qos2Flood,       // refuses MQTT 5; over 3.1.1, QoS 2 PUBLISHes of 15 kB, never a PUBREL
        Qos0Flood,       // valid QoS 0 PUBLISHes of 1 kB, as fast as the client reads them
        SilentOnConnect, // takes the connection and never answers the CONNECT
    };

    explicit HostileBroker(Attack attack);
    ~HostileBroker();
    HostileBroker(const HostileBroker &) = delete;
    HostileBroker &operator=(const HostileBroker &) = delete;

    int port() const { return m_port; } // 0: it could not listen
    // The protocol level of each CONNECT, in order (4: 3.1.1, 5: MQTT 5).
    QList<int> levels() const;
    // Bytes it wrote after its answers, over every connection.
    long long attackBytes() const { return m_sent; }

private:
    void run();
    void serve(int fd);
    bool sendAll(int fd, const char *data, size_t n);
    void attack(int fd, int level);

    const Attack m_attack;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    mutable std::mutex m_mutex;
    QList<int> m_levels;
    std::thread m_thread;
};
