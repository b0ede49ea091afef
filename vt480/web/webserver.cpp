// SPDX-License-Identifier: MIT
#include "webserver.h"

#include "webconfig.h"
#include "webpages.h"

#include <prometheus/exposer.h>

#include <civetweb.h>

#include "uniquefd.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt480::web {

namespace {

// Each connection holds one of these threads until it is answered or its request time-out
// ends it. More threads than a crowd of stalled connections (bench_serve holds 200) leave
// some for Prometheus; an idle one costs about 20 kB. A scrape takes a few milliseconds, and
// Prometheus sends its request at once: a second is plenty.
constexpr int httpThreads = 256;
constexpr int requestTimeoutMs = 1000;

} // namespace

WebServer::WebServer(sys::ListenAddress address, bool tls)
    : m_address(std::move(address)), m_tls(tls)
{
}

WebServer::~WebServer()
{
    if (!m_exposer)
        return;
    // The web server looks at its stop flag only between waits of up to two seconds for a
    // connection: knock on its own door until it has stopped, so that serve ends at once.
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread knocker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopped.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
            lock.unlock();
            knock();
            lock.lock();
        }
    });
    m_exposer.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    stopped.notify_all();
    knocker.join();
}

void WebServer::knock() const
{
    // The unspecified address listens on every interface: loopback is one of them.
    sys::ListenAddress door = m_address;
    if (door.host == QLatin1String("0.0.0.0"))
        door.host = QStringLiteral("127.0.0.1");
    else if (door.host == QLatin1String("::"))
        door.host = QStringLiteral("::1");
    door.port = m_port;
    socklen_t size = 0;
    const sockaddr_storage where = door.socketAddress(&size);
    const sys::UniqueFd fd(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Only the attempt matters: the server wakes on it whether it completes or not.
    if (fd)
        [[maybe_unused]] const int rc =
            ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&where), size);
}

std::unique_ptr<WebServer> WebServer::start(const sys::ListenAddress &address,
                                            const WebConfig *config, const StatusBoard &board,
                                            QString &error)
{
    if (const QString missing = missingAsset(); !missing.isEmpty()) {
        error = QStringLiteral("cannot serve the status page: %1 is missing from the program")
                    .arg(missing);
        return nullptr;
    }
    // The library's feature 8: listening on IPv6.
    if (address.ipv6 && !mg_check_feature(8)) {
        error = QStringLiteral("cannot serve on %1: this web server library has no IPv6; give "
                               "an IPv4 address")
                    .arg(address.text());
        return nullptr;
    }
    const bool tls = config && config->tls();
    std::unique_ptr<WebServer> server(new WebServer(address, tls));
    server->m_board = std::make_unique<ShownBoard>(board);
    if (config)
        server->m_config = std::make_unique<AppliedConfig>(*config);
    try {
        // The web server's "s" after the port: TLS, with the configuration's context.
        server->m_exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports",
                                     address.text().toStdString() + (tls ? "s" : ""),
                                     "num_threads", std::to_string(httpThreads),
                                     "request_timeout_ms", std::to_string(requestTimeoutMs)},
            callbacks());
    } catch (const std::exception &e) {
        // The library says only that it could not bind.
        error = QStringLiteral("cannot serve on %1: the port is in use, or the address is not "
                               "one of this computer's (%2)")
                    .arg(address.text(), QString::fromLocal8Bit(e.what()));
        return nullptr;
    }
    const std::vector<int> ports = server->m_exposer->GetListeningPorts();
    server->m_port = ports.empty() ? 0 : ports.front();
    return server;
}

void WebServer::add(std::shared_ptr<prometheus::Collectable> metrics)
{
    m_exposer->RegisterCollectable(metrics);
    m_metrics.push_back(std::move(metrics));
}

QString WebServer::metricsUrl() const
{
    return QStringLiteral("%1://%2/metrics")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), m_address.withPort(m_port));
}

} // namespace vt480::web
