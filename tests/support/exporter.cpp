// SPDX-License-Identifier: MIT
#include "exporter.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

const QList<QPair<QByteArray, QByteArray>> securityHeaders{
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

ReservedPort::ReservedPort()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // Port 0: the kernel picks one that is free.
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        m_port = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort()
{
    if (m_fd >= 0)
        close(m_fd);
}

int connectLoopback(int port, int receiveBuffer, int ioTimeoutS, int from)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (ioTimeoutS > 0) {
        const timeval tv{ioTimeoutS, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (from != 1) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + quint32(from));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string loopbackGet(int port, const std::string &path, int ioTimeoutS)
{
    const int fd = connectLoopback(port, 0, ioTimeoutS);
    if (fd < 0)
        return {};
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, size_t(n));
        if (n < 0)
            reply.clear();
    }
    close(fd);
    return reply;
}

bool isListeningOn(int fd, int port)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int accepting = 0;
    socklen_t optionSize = sizeof accepting;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0 &&
           a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
           getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optionSize) == 0 && accepting;
}

ServingAddress parseServingLine(const QByteArray &line)
{
    static const QRegularExpression serving(
        QStringLiteral("^vt480 serve: serving (https?)://([^\\s/:]+):(\\d{1,5})/metrics$"));
    const QRegularExpressionMatch m = serving.match(QString::fromUtf8(line.trimmed()));
    ServingAddress a;
    const int port = m.hasMatch() ? m.captured(3).toInt() : 0;
    if (port > 0 && port <= 65535) {
        a.tls = m.captured(1) == QLatin1String("https");
        a.host = m.captured(2);
        a.port = port;
    }
    return a;
}

int gatewayPort(const QByteArray &err)
{
    static const QRegularExpression serving(
        QStringLiteral("^vt480 serve(?: [^:\\n]+)?: serving Modbus TCP on [^\\s:]+:(\\d{1,5}),"),
        QRegularExpression::MultilineOption);
    return serving.match(QString::fromUtf8(err)).captured(1).toInt();
}

ServingAddress waitForServing(QProcess &exporter, QByteArray &err, int timeoutMs)
{
    exporter.setReadChannel(QProcess::StandardError);
    const QDeadlineTimer deadline(timeoutMs);
    while (!err.contains('\n') && !deadline.hasExpired()) {
        if (!exporter.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))) &&
            exporter.state() != QProcess::Running)
            break;
        err += exporter.readAllStandardError();
    }
    err += exporter.readAllStandardError(); // what came with its ending
    const int end = err.indexOf('\n');
    return end < 0 ? ServingAddress() : parseServingLine(err.left(end));
}
