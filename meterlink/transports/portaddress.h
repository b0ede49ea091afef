// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

// Where a connection's frames go, as --port gives it: a serial device (RTU), tcp://HOST[:PORT]
// (Modbus TCP) or rtu+tcp://HOST:PORT (RTU frames, CRC included, over a TCP stream, as
// transparent serial servers pass them on).
struct PortAddress
{
    enum class Kind { Serial, Tcp, RtuOverTcp };
    static constexpr int defaultTcpPort = 502;

    Kind kind = Kind::Serial;
    QString device; // Serial
    QString host;   // network: a name or an address (an IPv6 address without its brackets)
    int tcpPort = 0;

    bool isNetwork() const { return kind != Kind::Serial; }

    // A text without a scheme names a device. A usage problem (unknown scheme, no host, a bad
    // or missing port number) gives nothing, with the reason in *why.
    static std::optional<PortAddress> parse(const QString &text, QString *why = nullptr);
};

// Whether `port` names a network port (a valid one).
bool isNetworkPort(const QString &port);
