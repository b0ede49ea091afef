// SPDX-License-Identifier: MIT
#pragma once

#include "uniquefd.h"

#include <QString>

#include <optional>
#include <vector>

#include <sys/socket.h>

namespace vt480::sys {

// Where a server listens, as --listen and --modbus-listen give it: an IPv4 address and a port
// (127.0.0.1:9480, 0.0.0.0:9480) or an IPv6 address in brackets and a port ([::1]:9480,
// [::]:9480). Only numeric addresses: a name could resolve to several, or to another one
// tomorrow. Port 0 asks for any free port.
//
// "systemd" takes the sockets that systemd's socket activation passed (a .socket unit, or
// systemd-socket-activate), which it bound and listens on; serve binds none itself.
struct ListenAddress
{
    QString host; // as given, without brackets
    int port = 0;
    bool ipv6 = false;
    bool systemd = false; // the sockets systemd passed; host and port then unknown

    // Nothing for a text that is not of the forms above.
    static std::optional<ListenAddress> parse(const QString &text);

    // "127.0.0.1:9480", "[::1]:9480"; with another port (the one the system chose for 0).
    QString text() const { return withPort(port); }
    QString withPort(int otherPort) const;
    // Whether only this computer reaches it (127.0.0.0/8, ::1).
    bool isLoopback() const;
    // Whether it takes every interface (0.0.0.0, ::).
    bool isUnspecified() const;
    // The socket address to bind; its size in *size.
    sockaddr_storage socketAddress(socklen_t *size) const;
};

// A TCP socket listening on `address` (non-blocking, closed on exec, bound again at once after
// a restart; [::] takes IPv4 connections too), and in *port the port it took; an invalid one, with
// the reason in `error`, when it cannot listen.
UniqueFd listenOn(const ListenAddress &address, int backlog, int *port, QString &error);

// The listening TCP sockets systemd passed to this process (LISTEN_FDS, for this process's
// id), made non-blocking and closed on exec; none, with the reason in `error`, when it passed
// none or one that is not a listening TCP socket. The variables are cleared, so that no
// child takes them for its own.
std::vector<UniqueFd> systemdSockets(QString &error);
// Where a listening socket is bound, as an address ("127.0.0.1:9480"); nothing when unknown.
std::optional<ListenAddress> boundAddress(int fd);

} // namespace vt480::sys
