// SPDX-License-Identifier: MIT
// The web server's requests, on the event loop's thread: each one's authentication (its check
// in the pool, a refusal held back), then its answer: a page, the metrics.
#include "webserverprivate.h"

#include <prometheus/text_serializer.h>

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vt480::web {

namespace {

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

} // namespace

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

} // namespace vt480::web
