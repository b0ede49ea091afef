// SPDX-License-Identifier: MIT
#include "modbustcpclient.h"

#include "exporter.h"

#include <QDeadlineTimer>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int headerBytes = 6; // transaction, protocol, length; the unit id is counted in the length

} // namespace

ModbusTcpClient::ModbusTcpClient(int port, int ioTimeoutS, int from)
    : m_fd(connectLoopback(port, 0, ioTimeoutS, from))
{
    const int on = 1;
    if (m_fd >= 0)
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ModbusTcpClient::~ModbusTcpClient()
{
    drop();
}

void ModbusTcpClient::drop()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool ModbusTcpClient::sendRaw(const QByteArray &bytes)
{
    if (m_fd < 0)
        return false;
    if (::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size())
        return true;
    drop();
    return false;
}

QByteArray ModbusTcpClient::receiveFrame()
{
    QByteArray frame;
    char buffer[300];
    const auto whole = [&frame] {
        return frame.size() >= headerBytes &&
               frame.size() >= headerBytes + (quint8(frame[4]) << 8 | quint8(frame[5]));
    };
    while (!whole()) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            drop(); // closed, or no answer within the bound: the framing is lost either way
            return {};
        }
        frame.append(buffer, int(n));
    }
    return frame;
}

ModbusTcpClient::Reply ModbusTcpClient::readInputRegisters(quint16 transaction, int unitId,
                                                           quint16 address, quint16 count)
{
    const char request[12] = {char(transaction >> 8), char(transaction & 0xFF), 0, 0, 0, 6,
                              char(unitId),           0x04,
                              char(address >> 8),     char(address & 0xFF),
                              char(count >> 8),       char(count & 0xFF)};
    Reply r;
    if (!sendRaw(QByteArray(request, sizeof request)))
        return r;
    const QByteArray frame = receiveFrame();
    if (frame.size() < headerBytes + 2)
        return r;
    r.received = true;
    r.transaction = quint16(quint8(frame[0]) << 8 | quint8(frame[1]));
    r.unitId = quint8(frame[6]);
    r.function = quint8(frame[7]);
    if (r.function & 0x80) {
        r.exception = frame.size() > 8 ? quint8(frame[8]) : -1;
        return r;
    }
    const int bytes = frame.size() > 8 ? quint8(frame[8]) : 0;
    for (int i = 0; i + 1 < bytes && 9 + i + 1 < frame.size(); i += 2)
        r.words << quint16(quint8(frame[9 + i]) << 8 | quint8(frame[10 + i]));
    return r;
}

bool ModbusTcpClient::closedByServer(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    char buffer[300];
    while (m_fd >= 0 && !deadline.hasExpired()) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline.remainingTime())) <= 0)
            continue;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop();
            return true;
        }
    }
    return m_fd < 0;
}
