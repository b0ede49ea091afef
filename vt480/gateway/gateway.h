// SPDX-License-Identifier: MIT
#pragma once

// vt480/gateway: a Modbus TCP server in front of a line, in two parts: the socket server
// (listening, clients, their bounds and threads) and the policy (what is forwarded, what is
// refused, what is counted).
#include "listenaddress.h"
#include "server.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace prometheus {
class Collectable;
}

namespace vt480 {

class LineOwner;
class LineState;

struct GatewaySettings
{
    sys::ListenAddress address; // where to listen; port 0: any free one
    bool allowWrite = false;    // functions 06 and 16 too, besides the reads 03 and 04
    // How old the polling's words may be to answer a client's read of them (0: never, always
    // from the line); none: one poll period and a half.
    std::optional<int> maxAgeMs;
    // Bounds of their own for the clients from some addresses (the narrowest range holding a
    // client gives its bound).
    std::vector<gateway::MaxAgeFor> maxAgeFor;
    gateway::Limits limits;
    LineState *state = nullptr; // told of the gateway, and where it counts clients and requests
};

// A Modbus TCP server in front of the meters on a line: each request a client sends is one
// exchange on the line, in its turn with the line's other users, and the meter's reply goes
// back under the request's transaction id. Each client is served on a thread of its own; one
// that misbehaves is closed, and holds no turn of the line while it dawdles.
class ModbusGateway
{
public:
    // `failed` hears, once, why the gateway cannot go on (its listening socket broke).
    ModbusGateway(LineOwner &line, GatewaySettings settings,
                  std::function<void(const QString &why)> failed = {});
    ~ModbusGateway(); // stops
    ModbusGateway(const ModbusGateway &) = delete;
    ModbusGateway &operator=(const ModbusGateway &) = delete;

    // Listens, and serves clients from then on; empty, or why it cannot listen.
    QString start();
    // The TCP port it listens on, once started.
    int port() const { return m_server.port(); }
    // Closes every client and stops listening; a request still waiting for the line is
    // answered as one that cannot reach it.
    void stop();

    // Requests waiting now for the line, or for the exchange of another client's read.
    int waiting() const { return m_policy.waiting(); }

    // Requests by function and outcome, clients connected, and how long requests waited for
    // their turn of the line.
    std::shared_ptr<prometheus::Collectable> metrics() const { return m_policy.metrics(); }

private:
    const GatewaySettings m_settings;
    gateway::Policy m_policy;
    gateway::Server m_server; // after the policy, which its threads use
};

} // namespace vt480
