// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <string>

// A TCP port on 127.0.0.1 held for a peer to listen on, for as long as this lives: bound with
// SO_REUSEADDR but not listening, so that the system gives it to no other program, while a peer
// that sets SO_REUSEADDR too (mosquitto, Prometheus, socat's reuseaddr, Python's socket
// servers) can still listen on it. Until one does, a connection to it is refused.
class ReservedPort
{
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    int port() const { return m_port; } // 0 when none could be had
    bool isValid() const { return m_port > 0; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A blocking TCP connection to 127.0.0.1:port (its descriptor, for the caller to close); -1
// when it cannot be made. `receiveBuffer`, when given, is set before connecting, so that the
// window the peer sees is that small from the start. `ioTimeoutS`, when given, bounds each
// send and receive on it. `from`: the connection comes from 127.0.0.`from`, for servers that
// keep a share per address.
int connectLoopback(int port, int receiveBuffer = 0, int ioTimeoutS = 0, int from = 1);

// One GET of `path` from 127.0.0.1:port over a new connection that the request asks the server
// to close: the whole answer, status line and headers too. Empty when it could not be sent, or
// when a send or receive failed or took more than ioTimeoutS.
std::string loopbackGet(int port, const std::string &path, int ioTimeoutS);

// Whether `fd` is a TCP socket listening on IPv4 port `port`.
bool isListeningOn(int fd, int port);

// Where vt480 serve listens, as it names it on the first line it writes to stderr once it
// listens: "vt480 serve: serving http://ADDR:PORT/metrics" (https with TLS).
struct ServingAddress
{
    QString host;
    int port = 0;
    bool tls = false;

    bool isValid() const { return port > 0; }
    QString hostPort() const { return host + QLatin1Char(':') + QString::number(port); }
    // The URL of `path` (such as "/metrics") at this address.
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("%1://%2%3")
                        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), hostPort(), path));
    }
    QUrl metricsUrl() const { return url(QStringLiteral("/metrics")); }
};

// The headers, name and value, that the README promises on every answer of vt480 serve's web
// server.
extern const QList<QPair<QByteArray, QByteArray>> securityHeaders;

// The address on a serving line; invalid for any other line.
ServingAddress parseServingLine(const QByteArray &line);

// The port of the gateway's line, "vt480 serve: serving Modbus TCP on ADDR:PORT, ..." (or
// "vt480 serve NAME: ..." for a named line of --config, a name with spaces too: the first of
// them), in what an exporter wrote to stderr; 0 when it is not there (yet).
int gatewayPort(const QByteArray &err);

// Reads a started exporter's stderr (made its read channel) into `err` until the first line is
// whole, and parses that line. Invalid when it is not a serving line, or when the exporter
// ended or wrote no whole line within timeoutMs.
ServingAddress waitForServing(QProcess &exporter, QByteArray &err, int timeoutMs);
