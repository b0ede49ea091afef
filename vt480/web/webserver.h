// SPDX-License-Identifier: MIT
#pragma once

// vt480/web: the web server of vt480 serve: its glue (listening, TLS, the order things stop
// in), the pages and their assets beside /metrics, the web configuration and basic auth.
#include "listenaddress.h"
#include "peerlimits.h"

#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace prometheus {
class Collectable;
} // namespace prometheus

namespace vt480 {
class StatusBoard;
}

namespace vt480::web {

class WebConfig;

// /metrics and the status page on one address, over TLS with users when a web configuration
// says so: libevent's HTTP server on one thread of its own, whatever the number of
// connections, and the password checks on a small pool beside it.
class WebServer
{
public:
    // Serving at once, or with `accepting` false listening only, the connections waiting in
    // the listening socket's queue until acceptConnections(): a crowd that comes at once then
    // takes no descriptor that the rest of the program needs to start. Null, with `error` set,
    // when it cannot listen. `config` may be null (plain HTTP, no users); it and `board`
    // outlive the server. `limits`: serve's defaults unless a test shortens them.
    static std::unique_ptr<WebServer> start(const sys::ListenAddress &address,
                                            const WebConfig *config, const StatusBoard &board,
                                            QString &error, bool accepting = true,
                                            const ServerLimits &limits = {});
    // Starts taking connections, when start() did not; at most once.
    void acceptConnections();
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Served at /metrics for as long as the server runs (it keeps them).
    void add(std::shared_ptr<prometheus::Collectable> metrics);
    // "http://127.0.0.1:9480/metrics", with the port it took.
    QString metricsUrl() const;
    int port() const; // the one it took
    // Where it listens: as given, or where the first of systemd's sockets is bound.
    const sys::ListenAddress &address() const;
    bool tls() const;

    class Private;

private:
    explicit WebServer(std::unique_ptr<Private> d);

    const std::unique_ptr<Private> d;
};

// The versions of the libraries the web server runs with, loaded (libevent, OpenSSL), as
// labels of vt480_build_info.
std::vector<std::pair<std::string, std::string>> libraryVersions();

} // namespace vt480::web
