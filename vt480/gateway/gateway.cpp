// SPDX-License-Identifier: MIT
#include "gateway.h"

#include "linestate.h"

namespace vt480 {

ModbusGateway::ModbusGateway(LineOwner &line, GatewaySettings settings,
                             std::function<void(const QString &why)> failed)
    : m_settings(std::move(settings)),
      m_policy(line, m_settings.allowWrite, m_settings.maxAgeMs, m_settings.maxAgeFor,
               m_settings.state ? std::function<void(const Exchange &)>(
                                      [state = m_settings.state](const Exchange &x) {
                                          state->exchanged(x);
                                      })
                                : nullptr),
      m_server(
          m_settings.limits,
          [this](gateway::Server::ClientId client, const quint8 *frame, int size) {
              return m_policy.answer(client, frame, size);
          },
          [this](gateway::Server::ClientId client, int delta, const sockaddr_storage &peer) {
              m_policy.clientsChanged(client, delta, peer);
          },
          [failed = std::move(failed)](const QString &why) {
              if (failed)
                  failed(QStringLiteral("the Modbus TCP gateway stopped: %1").arg(why));
          })
{
}

ModbusGateway::~ModbusGateway()
{
    stop();
}

QString ModbusGateway::start()
{
    if (const QString error = m_server.listen(m_settings.address); !error.isEmpty())
        return QStringLiteral("cannot serve Modbus TCP on %1: %2")
            .arg(m_settings.address.text(), error);
    if (m_settings.state)
        m_settings.state->gatewayServing([use = m_policy.use()] {
            const gateway::Policy::Use u = use();
            return LineUsers{true, u.clients, u.requests};
        });
    return {};
}

void ModbusGateway::stop()
{
    // First, so that a client waiting for the line gives its turn up at once.
    m_policy.stop();
    m_server.stop();
}

} // namespace vt480
