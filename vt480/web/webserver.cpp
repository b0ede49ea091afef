// SPDX-License-Identifier: MIT
#include "webserver.h"

#include "authdelay.h"
#include "basicauth.h"
#include "checkpool.h"
#include "connectionguard.h"
#include "ratelimit.h"
#include "webconfig.h"
#include "webpages.h"

#include "uniquefd.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt480::web {

namespace {

// A connection that sends nothing for this long is closed, between requests too: a stalled
// one holds a descriptor and a few kB, never a thread. Prometheus connects again for its next
// scrape when its connection was closed.
constexpr int idleTimeoutS = 5;
// No path takes a body: a request that announces more than this is refused at once (413) and
// its connection closed, before any of its body is read. Headers are bounded as a request's.
constexpr ev_ssize_t maxBodyBytes = 1024;
constexpr ev_ssize_t maxHeaderBytes = 8192;
// Connections waiting to be accepted: room for a crowd's burst of reconnections, so that a
// scraper's SYN is not dropped with them (its first retry would come a second later). The
// system caps it (net.core.somaxconn, 4096 by default).
constexpr int listenBacklog = 4096;
constexpr int trimIntervalS = 10;
// Out of descriptors, the server stops taking connections this long, rather than try again
// at once for as long as the crowd holds them (a loop at full speed on the processor).
constexpr timeval acceptPause{1, 0};
// bcrypt's checks: two threads at most, whatever the crowd, and a short queue, so that a
// check that is admitted starts within a few checks' time and the rest are told 503 at once.
constexpr int checkThreads = 2;
constexpr std::size_t checkQueue = 8;
constexpr int checksPerPeer = 4;

// Every answer's headers, the server's own errors too, are written right after its status line,
// seen as it goes into the connection's output: libevent's HTTP server makes its own 400, 413
// and 501 answers without a way to add to them. Only an addition that is a status line alone
// is taken for one; no body of this server is so short and of that form.
void stampHeaders(evbuffer *output, const evbuffer_cb_info *change, void *block)
{
    constexpr std::size_t statusLineMax = 64;
    if (change->n_added < sizeof "HTTP/1.1 200 \r\n" - 2 || change->n_added > statusLineMax)
        return;
    char line[statusLineMax];
    // libevent 2.1 cannot always copy from a position at the end of a chain that was drained:
    // then the buffer is made contiguous up to the addition, rarely and briefly.
    evbuffer_ptr at;
    if (evbuffer_ptr_set(output, &at, change->orig_size, EVBUFFER_PTR_SET) != 0 ||
        evbuffer_copyout_from(output, &at, line, change->n_added) != ev_ssize_t(change->n_added)) {
        const unsigned char *all =
            evbuffer_pullup(output, ev_ssize_t(change->orig_size + change->n_added));
        if (!all)
            return;
        std::memcpy(line, all + change->orig_size, change->n_added);
    }
    const QByteArray added = QByteArray::fromRawData(line, int(change->n_added));
    if (!added.startsWith("HTTP/1.") || !added.endsWith("\r\n") || added.count('\n') != 1)
        return;
    const QByteArray &headers = *static_cast<const QByteArray *>(block);
    // Added from within the output's own callback: this runs again for it, and lets it be.
    evbuffer_add(output, headers.constData(), size_t(headers.size()));
}

constexpr ev_uint16_t everyMethod = EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                    EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                    EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH;

QByteArray methodName(evhttp_cmd_type command)
{
    switch (command) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
    }
    return "OTHER";
}

// libevent writes its warnings to stderr unless told otherwise: a library of serve prints
// nothing, and what libevent would say (a refused accept, a reset) shows in the answers.
void setUpLibevent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        event_set_log_callback([](int, const char *) {});
        // Another thread stops the loop and wakes it with the checks' results.
        evthread_use_pthreads();
    });
}

} // namespace

namespace {

void giveMemoryBack()
{
#if !defined(__SANITIZE_THREAD__)
    malloc_trim(0); // 1: something was given back; nothing to report either way
#else
    // ThreadSanitizer's allocator holds the memory, and glibc's trim from the loop's thread
    // upsets glibc's own count of that thread's arena when the thread ends.
#endif
}

} // namespace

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

WebServer::Private::Private(sys::ListenAddress address_, const WebConfig *config,
                            const StatusBoard &board_, const ServerLimits &limits_)
    : address(std::move(address_)), limits(limits_), tls(config ? config->tls() : nullptr),
      auth(config ? config->auth() : nullptr), board(board_),
      scrapes(prometheus::BuildCounter()
                  .Name("exposer_scrapes_total")
                  .Help("Number of times metrics were scraped")
                  .Register(*own)
                  .Add({})),
      bytes(prometheus::BuildCounter()
                .Name("exposer_transferred_bytes_total")
                .Help("Transferred bytes to metrics services")
                .Register(*own)
                .Add({})),
      latencies(prometheus::BuildSummary()
                    .Name("exposer_request_latencies")
                    .Help("Latencies of serving scrape requests, in microseconds")
                    .Register(*own)
                    .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}))
{
    collectables.push_back(own);
    const WebConfig::Headers given = config ? config->headers() : WebConfig::Headers();
    for (const auto &[name, value] : securityHeaders()) {
        // A header the file gives (a Content-Security-Policy) replaces the server's own.
        const bool replaced = std::any_of(given.begin(), given.end(), [name = name](const auto &header) {
            return header.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (!replaced)
            everyAnswer += QByteArray(name) + ": " + value + "\r\n";
    }
    for (const auto &[name, value] : given)
        everyAnswer += name + ": " + value + "\r\n";
    if (config && config->rateLimit())
        rateLimit = std::make_unique<RateLimit>(config->rateLimit()->interval, config->rateLimit()->burst);
}

WebServer::Private::~Private()
{
    if (loop.joinable()) {
        event_base_loopexit(base, nullptr);
        loop.join();
    }
    // The checking threads end before what they wake; the requests they held go with their
    // connections.
    checks.reset();
    waiting.clear();
    for (Refusal &refusal : refusals)
        event_free(refusal.timer);
    refusals.clear();
    guard.reset(); // before the connections it watches
    if (http)
        evhttp_free(http);
    if (resultsReady)
        event_free(resultsReady);
    if (trim)
        event_free(trim);

    if (base)
        event_base_free(base);
}

QString WebServer::Private::start()
{
    setUpLibevent();
    base = event_base_new();
    http = base ? evhttp_new(base) : nullptr;
    if (!http)
        return QStringLiteral("cannot set up the web server");
    evhttp_set_timeout(http, idleTimeoutS);
    evhttp_set_max_body_size(http, maxBodyBytes);
    evhttp_set_max_headers_size(http, maxHeaderBytes);
    // Every method reaches handle(), which answers 401 or 405 as for any other.
    evhttp_set_allowed_methods(http, everyMethod);
    evhttp_set_gencb(
        http, [](evhttp_request *request, void *self) { static_cast<Private *>(self)->handle(request); },
        this);
    evhttp_set_bevcb(
        http, [](event_base *on, void *self) { return static_cast<Private *>(self)->newConnection(on); },
        this);
    resultsReady = event_new(
        base, -1, 0, [](evutil_socket_t, short, void *self) { static_cast<Private *>(self)->takeResults(); },
        this);
    // What a crowd of connections took goes back to the system once they are gone: the
    // allocator keeps the freed pages of this thread's arena otherwise, and serve's memory
    // would stay at its highest.
    trim = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void *) { giveMemoryBack(); }, nullptr);
    const timeval trimEvery{trimIntervalS, 0};
    if (!resultsReady || !trim || event_add(trim, &trimEvery) != 0)
        return QStringLiteral("cannot set up the web server");
    if (auth) {
        checks = std::make_unique<CheckPool>(checkThreads, checkQueue, checksPerPeer,
                                             [this] { event_active(resultsReady, 0, 0); });
        checkCost = std::make_unique<CheckCost>(auth->unknownUserCost());
    }

    QString error;
    std::vector<sys::UniqueFd> listeners = takeListeners(error);
    if (listeners.empty())
        return error;
    std::vector<evconnlistener *> accepting;
    for (sys::UniqueFd &listener : listeners) {
        evhttp_bound_socket *bound = evhttp_accept_socket_with_handle(http, listener.get());
        if (!bound)
            return QStringLiteral("cannot accept connections");
        listener.release(); // the web server's now, closed by evhttp_free
        accepting.push_back(evhttp_bound_socket_get_listener(bound));
        pauseWhenOutOfDescriptors(accepting.back());
    }
    guard = std::make_unique<ConnectionGuard>(base, limits, tls != nullptr);
    if (!guard->setUp(accepting))
        return QStringLiteral("cannot set up the web server");
    return {}; // the loop accepts and answers from acceptConnections() on

}

std::vector<sys::UniqueFd> WebServer::Private::takeListeners(QString &error)
{
    std::vector<sys::UniqueFd> listeners;
    if (!address.systemd) {
        sys::UniqueFd listener = sys::listenOn(address, listenBacklog, &port, error);
        if (listener)
            listeners.push_back(std::move(listener));
        return listeners;
    }
    // Bound and listening by systemd before serve started: the first names the server.
    listeners = sys::systemdSockets(error);
    if (listeners.empty())
        return listeners;
    if (const std::optional<sys::ListenAddress> bound = sys::boundAddress(listeners.front().get())) {
        address = *bound;
        port = bound->port;
    }
    return listeners;
}

void WebServer::Private::pauseWhenOutOfDescriptors(evconnlistener *listener)
{
    // The listener's own data is the web server's: the pause needs nothing else.
    evconnlistener_set_error_cb(listener, [](evconnlistener *refused, void *) {
        // Any other failure of accept() is the one connection's, and the next may do.
        const int error = EVUTIL_SOCKET_ERROR();
        if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
            return;
        evconnlistener_disable(refused);
        // Failing again, it pauses again.
        const auto resume = [](evutil_socket_t, short, void *paused) {
            evconnlistener_enable(static_cast<evconnlistener *>(paused));
        };
        if (event_base_once(evconnlistener_get_base(refused), -1, EV_TIMEOUT, resume, refused,
                            &acceptPause) != 0)
            evconnlistener_enable(refused); // no pause to be had: at once, as without one
    });
}

bufferevent *WebServer::Private::newConnection(event_base *on)
{
    // The web server sets the descriptor once it has accepted the connection.
    bufferevent *connection = nullptr;
    if (!tls) {
        connection = bufferevent_socket_new(on, -1, BEV_OPT_CLOSE_ON_FREE);
    } else if (SSL *ssl = SSL_new(tls)) {
        // A connection that waits holds no buffers of its own: a crowd of stalled ones costs
        // a few kB each, not tens.
        SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        connection = bufferevent_openssl_socket_new(on, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                    BEV_OPT_CLOSE_ON_FREE);
    }
    // Null: the web server would make a plain one of its own; handle() refuses to serve on it.
    if (connection) {
        evbuffer_add_cb(bufferevent_get_output(connection), stampHeaders, &everyAnswer);
        guard->accepted(connection);
    }
    return connection;
}

void WebServer::Private::handle(evhttp_request *request)
{
    guard->requestRead(request);
    if (tls && !bufferevent_openssl_get_ssl(
                   evhttp_connection_get_bufferevent(evhttp_request_get_connection(request)))) {
        evhttp_send_error(request, 500, nullptr); // never served without TLS on a TLS port
        return;
    }
    // Before the password check, as the toolkit has it: a flood costs no bcrypt.
    if (rateLimit && !rateLimit->take()) {
        Answer answer = plainAnswer(429, "too many requests; try again later");
        answer.headers.push_back({"Retry-After", QByteArray::number(rateLimit->retryAfterSeconds())});
        return send(request, answer);
    }
    if (!auth)
        return serve(request);
    const std::optional<BasicAuth::Credentials> given = BasicAuth::credentials(
        evhttp_find_header(evhttp_request_get_input_headers(request), "Authorization"));
    if (!given)
        return send(request, unauthorizedAnswer());
    check(request, *given);
}

namespace {

Answer retryAnswer(int status, const char *why, std::chrono::milliseconds after)
{
    Answer answer = plainAnswer(status, why);
    const auto seconds = std::max<std::chrono::seconds::rep>(1, (after.count() + 999) / 1000);
    answer.headers.push_back({"Retry-After", QByteArray::number(qlonglong(seconds))});
    return answer;
}

} // namespace

// Remembered credentials pass at once. A host slowed down for its failures is told 429 (its
// own doing, unlike 503, the server's) until its wait is over, without a check. A host
// without failures goes before those with some in the checks' queue: after a restart, with
// nothing remembered, a scraper's correct password does not wait behind guesses.
void WebServer::Private::check(evhttp_request *request, const BasicAuth::Credentials &given)
{
    const std::string peer = guard->peerOf(evhttp_request_get_connection(request));
    if (auth->remembered(given, peer))
        return serve(request);
    const auto now = std::chrono::steady_clock::now();
    if (const auto wait = delays.wait(peer, now); wait.count() > 0)
        return send(request, retryAnswer(429, "too many wrong passwords; try again later", wait));
    const CheckPool::Admission admission = checks->submit(
        delays.clean(peer, now) ? CheckPool::Turn::First : CheckPool::Turn::Again, peer,
        [auth = auth, cost = checkCost.get(), given, peer] {
            const auto began = std::chrono::steady_clock::now();
            const bool passed = auth->check(given.user, given.password, peer);
            cost->observe(auth->costOf(given.user), std::chrono::steady_clock::now() - began);
            return passed;
        });
    const Answer busy = retryAnswer(503, "too many password checks at once; try again",
                                    std::chrono::seconds(1));
    if (!admission.queued)
        return send(request, busy);
    waiting[*admission.queued] = Waiting{request, now, peer};
    if (admission.evicted) {
        const auto it = waiting.find(*admission.evicted);
        if (it != waiting.end()) {
            evhttp_request *pushedOut = it->second.request;
            waiting.erase(it);
            send(pushedOut, busy);
        }
    }
}

void WebServer::Private::takeResults()
{
    for (const auto &[ticket, passed] : checks->finished()) {
        const auto it = waiting.find(ticket);
        if (it == waiting.end())
            continue; // answered 503 when it gave its place
        const Waiting done = it->second;
        waiting.erase(it);
        if (passed) {
            serve(done.request);
            continue;
        }
        delays.failed(done.peer, std::chrono::steady_clock::now());
        refuse(done.request, done.asked);
    }
}

// A failed check is answered once as long has passed since it was asked as the costliest
// user's check takes, whoever was checked: the wait is a timer, not work.
void WebServer::Private::refuse(evhttp_request *request, std::chrono::steady_clock::time_point asked)
{
    const auto left = checkCost->highest() - (std::chrono::steady_clock::now() - asked);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (us <= 0)
        return send(request, unauthorizedAnswer());
    const auto it = refusals.insert(refusals.end(), Refusal{this, request, nullptr});
    it->timer = event_new(
        base, -1, 0,
        [](evutil_socket_t, short, void *arg) {
            auto *refusal = static_cast<Refusal *>(arg);
            Private *self = refusal->server;
            self->send(refusal->request, unauthorizedAnswer());
            event_free(refusal->timer);
            self->refusals.remove_if([refusal](const Refusal &r) { return &r == refusal; });
        },
        &*it);
    const timeval after{time_t(us / 1000000), suseconds_t(us % 1000000)};
    if (!it->timer || event_add(it->timer, &after) != 0) {
        if (it->timer)
            event_free(it->timer);
        refusals.erase(it);
        send(request, unauthorizedAnswer()); // no timer to be had: at once rather than never
    }
}

void WebServer::Private::serve(evhttp_request *request)
{
    const evhttp_uri *uri = evhttp_request_get_evhttp_uri(request);
    const char *path = uri ? evhttp_uri_get_path(uri) : nullptr;
    PageRequest page;
    page.method = methodName(evhttp_request_get_command(request));
    page.path = path ? QByteArray(path) : QByteArray();
    const char *query = uri ? evhttp_uri_get_query(uri) : nullptr;
    page.query = query ? QByteArray(query) : QByteArray();
    if (page.path == "/metrics") {
        send(request, page.method == "GET" || page.method == "HEAD" ? metrics() : notAllowedAnswer());
        return;
    }
    page.ifNoneMatch = evhttp_find_header(evhttp_request_get_input_headers(request), "If-None-Match");
    const Answer answer = pageAnswer(page, &board);
    send(request, answer.status == 0 ? plainAnswer(404, "not found") : answer);
}

Answer WebServer::Private::metrics()
{
    const auto began = std::chrono::steady_clock::now();
    std::vector<prometheus::MetricFamily> families;
    {
        const std::lock_guard<std::mutex> lock(metricsMutex);
        for (const auto &collectable : collectables) {
            std::vector<prometheus::MetricFamily> some = collectable->Collect();
            families.insert(families.end(), std::make_move_iterator(some.begin()),
                            std::make_move_iterator(some.end()));
        }
    }
    Answer answer;
    answer.type = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = QByteArray::fromStdString(prometheus::TextSerializer().Serialize(families));
    scrapes.Increment();
    bytes.Increment(double(answer.body.size()));
    latencies.Observe(double(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count()));
    return answer;
}

void WebServer::Private::send(evhttp_request *request, const Answer &answer) const
{
    evkeyvalq *headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", answer.type.constData());
    evhttp_add_header(headers, "Cache-Control", answer.cacheControl.constData());
    for (const Header &header : answer.headers)
        evhttp_add_header(headers, header.name.constData(), header.value.constData());
    const bool bodyless = answer.status == 304;
    if (!bodyless)
        evhttp_add_header(headers, "Content-Length", QByteArray::number(answer.body.size()).constData());
    evbuffer *body = evbuffer_new();
    if (!body) {
        evhttp_send_error(request, 500, nullptr);
        return;
    }
    // A HEAD's answer is its GET's, without the body.
    if (!bodyless && evhttp_request_get_command(request) != EVHTTP_REQ_HEAD)
        evbuffer_add(body, answer.body.constData(), size_t(answer.body.size()));
    evhttp_send_reply(request, answer.status, nullptr, body);
    evbuffer_free(body);
}

WebServer::WebServer(std::unique_ptr<Private> d_) : d(std::move(d_)) {}

WebServer::~WebServer() = default;

std::unique_ptr<WebServer> WebServer::start(const sys::ListenAddress &address,
                                            const WebConfig *config, const StatusBoard &board,
                                            QString &error, bool accepting,
                                            const ServerLimits &limits)
{
    if (const QString missing = missingAsset(); !missing.isEmpty()) {
        error = QStringLiteral("cannot serve the status page: %1 is missing from the program")
                    .arg(missing);
        return nullptr;
    }
    auto d = std::make_unique<Private>(address, config, board, limits);
    if (const QString why = d->start(); !why.isEmpty()) {
        error = QStringLiteral("cannot serve on %1: %2").arg(address.text(), why);
        return nullptr;
    }
    auto server = std::unique_ptr<WebServer>(new WebServer(std::move(d)));
    if (accepting)
        server->acceptConnections();
    return server;
}

void WebServer::acceptConnections()
{
    // The loop accepts, and answers; the listening socket queued the connections until now.
    if (!d->loop.joinable())
        d->loop = std::thread([p = d.get()] { event_base_loop(p->base, EVLOOP_NO_EXIT_ON_EMPTY); });
}

void WebServer::add(std::shared_ptr<prometheus::Collectable> metrics)
{
    const std::lock_guard<std::mutex> lock(d->metricsMutex);
    d->collectables.push_back(std::move(metrics));
}

int WebServer::port() const
{
    return d->port;
}

const sys::ListenAddress &WebServer::address() const
{
    return d->address;
}

bool WebServer::tls() const
{
    return d->tls != nullptr;
}

QString WebServer::metricsUrl() const
{
    return QStringLiteral("%1://%2/metrics")
        .arg(d->tls ? QStringLiteral("https") : QStringLiteral("http"), d->address.withPort(d->port));
}

std::vector<std::pair<std::string, std::string>> libraryVersions()
{
    return {{"libevent", event_get_version()}, {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)}};
}

} // namespace vt480::web
