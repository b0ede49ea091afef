// SPDX-License-Identifier: MIT
#include "gateway.h"

#include "linestate.h"

namespace vt480 {

ModbusGateway::ModbusGateway(LineOwner &line, GatewaySettings settings,
                             std::function<void(const QString &why)> failed)
    : m_settings(std::move(settings)), m_policy(line, m_settings.allowWrite, m_settings.maxAgeMs, m_settings.maxAgeFor),
      m_server(
          m_settings.limits,
          [this](gateway::Server::ClientId client, const quint8 *frame, int size) {
              gateway::Reply reply = m_policy.answer(client, frame, size);
              if (m_settings.state)
                  m_settings.state->gatewayUsed(0, 1);
              return reply;
          },
          [this](gateway::Server::ClientId client, int delta, const sockaddr_storage &peer) {
              m_policy.clientsChanged(client, delta, peer);
              if (m_settings.state)
                  m_settings.state->gatewayUsed(delta, 0);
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
        m_settings.state->gatewayServing();
    return {};
}

void ModbusGateway::stop()
{
    // First, so that a client waiting for the line gives its turn up at once.
    m_policy.stop();
    m_server.stop();
}

} // namespace vt480
