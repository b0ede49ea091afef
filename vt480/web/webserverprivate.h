// SPDX-License-Identifier: MIT
#pragma once

// The web server's state, shared by its set-up and event loop (webserver.cpp) and its handling
// of each request (webrequests.cpp). Within vt480_web only.
#include "webserver.h"

#include "authdelay.h"
#include "basicauth.h"
#include "checkpool.h"
#include "connectionguard.h"
#include "peerlimits.h"
#include "ratelimit.h"
#include "webpages.h"

#include "uniquefd.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>

#include <openssl/ssl.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt480::web {

class WebServer::Private
{
public:
    Private(sys::ListenAddress address, const WebConfig *config, const StatusBoard &board,
            const ServerLimits &limits);
    ~Private();
    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    QString start();
    // The sockets to accept on: one bound here, or systemd's; none, with `error`.
    std::vector<sys::UniqueFd> takeListeners(QString &error);
    static void pauseWhenOutOfDescriptors(evconnlistener *listener);

    // On the event loop's thread.
    void handle(evhttp_request *request);
    void check(evhttp_request *request, const BasicAuth::Credentials &given);
    void serve(evhttp_request *request);
    void send(evhttp_request *request, const Answer &answer) const;
    Answer metrics();
    void takeResults();
    void refuse(evhttp_request *request, std::chrono::steady_clock::time_point asked);
    bufferevent *newConnection(event_base *on);

    sys::ListenAddress address; // with systemd's sockets: where the first is bound
    const ServerLimits limits;
    int port = 0;
    SSL_CTX *const tls;
    QByteArray everyAnswer; // the headers of every answer, "Name: value\r\n" each
    const BasicAuth *const auth;
    const StatusBoard &board;
    std::unique_ptr<RateLimit> rateLimit; // rate_limit; null: none. On the loop's thread.

    // Lock order: first; the collectables take Site's and then each LineState's under it.
    std::mutex metricsMutex;
    std::vector<std::shared_ptr<prometheus::Collectable>> collectables;

    // The server's own figures, as prometheus-cpp's exposer gave them.
    const std::shared_ptr<prometheus::Registry> own = std::make_shared<prometheus::Registry>();
    prometheus::Counter &scrapes;
    prometheus::Counter &bytes;
    prometheus::Summary &latencies;

    event_base *base = nullptr;
    evhttp *http = nullptr;
    event *resultsReady = nullptr;
    event *trim = nullptr;

    std::unique_ptr<ConnectionGuard> guard;
    std::unique_ptr<CheckPool> checks;
    std::unique_ptr<CheckCost> checkCost;
    struct Waiting
    {
        evhttp_request *request;
        std::chrono::steady_clock::time_point asked;
        std::string peer;
    };
    // Requests waiting for their check, by ticket; refusals waiting for their time; the hosts
    // that failed. On the loop's thread only.
    std::map<CheckPool::Ticket, Waiting> waiting;
    struct Refusal
    {
        Private *server;
        evhttp_request *request;
        event *timer;
    };
    std::list<Refusal> refusals;
    AuthDelay delays;
    std::thread loop;
};

} // namespace vt480::web
