// SPDX-License-Identifier: MIT
#include "webpages.h"

#include "basicauth.h"
#include "statuspage.h"
#include "webconfig.h"

#include <CivetServer.h>

#include <QFile>

#include <array>
#include <atomic>
#include <cstring>

// Q_INIT_RESOURCE declares the bundle's registration function, which lives in the global
// namespace: keep this outside any namespace.
static void registerWebResources()
{
    Q_INIT_RESOURCE(web);
}

namespace vt480::web {

namespace {

std::atomic<const StatusBoard *> shown{nullptr};
std::atomic<const WebConfig *> applied{nullptr};

// Strict for every answer: the page loads only its own script, style and data.
const char *const securityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

enum class Source { Page, Readings, History, Library };

struct Route
{
    const char *path;
    Source source;
    const char *type;
    const char *resource; // for Source::Page
};

const std::array<Route, 6> routes{{
    {"/", Source::Page, "text/html; charset=utf-8", ":/web/index.html"},
    {"/status.js", Source::Page, "text/javascript; charset=utf-8", ":/web/status.js"},
    {"/status.css", Source::Page, "text/css; charset=utf-8", ":/web/status.css"},
    {"/lib/chart.js", Source::Library, "text/javascript; charset=utf-8", nullptr},
    {"/readings.json", Source::Readings, "application/json", nullptr},
    {"/history.json", Source::History, "application/json", nullptr},
}};

QByteArray resource(const char *name)
{
    static const bool registered = [] {
        registerWebResources();
        return true;
    }();
    Q_UNUSED(registered)
    QFile file(QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The compiled-in files, read once.
const QByteArray &pageBody(const Route &route)
{
    static const std::array<QByteArray, routes.size()> bodies = [] {
        std::array<QByteArray, routes.size()> all;
        for (size_t i = 0; i < routes.size(); ++i) {
            if (routes[i].resource)
                all[i] = resource(routes[i].resource);
        }
        return all;
    }();
    return bodies[size_t(&route - routes.data())];
}

// One more header of an answer, such as Allow for a 405.
struct Header
{
    const char *name = nullptr;
    const char *value = nullptr;
};

void send(mg_connection *connection, int status, const char *type, const QByteArray &body,
          bool head, const char *cacheControl, Header extra = {})
{
    mg_response_header_start(connection, status);
    mg_response_header_add(connection, "Content-Type", type, -1);
    mg_response_header_add(connection, "Content-Length", QByteArray::number(body.size()).constData(),
                           -1);
    mg_response_header_add(connection, "Cache-Control", cacheControl, -1);
    mg_response_header_add_lines(connection, securityHeaders);
    if (extra.name)
        mg_response_header_add(connection, extra.name, extra.value, -1);
    mg_response_header_send(connection);
    if (!head)
        mg_write(connection, body.constData(), size_t(body.size()));
}

// Whether the request may go on: true without users; otherwise a 401 is sent unless it
// carries a user's credentials. Before any path is looked at, so that all are alike.
bool authorized(mg_connection *connection, bool head)
{
    const WebConfig *config = applied.load();
    const BasicAuth *auth = config ? config->auth() : nullptr;
    if (!auth || auth->allows(mg_get_header(connection, "Authorization")))
        return true;
    send(connection, 401, "text/plain; charset=utf-8", "unauthorized\n", head, "no-store",
         {"WWW-Authenticate", R"(Basic realm="vt480", charset="UTF-8")"});
    return false;
}

int beginRequest(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    if (!request || !request->local_uri || !request->request_method)
        return 0;
    if (!authorized(connection, std::strcmp(request->request_method, "HEAD") == 0))
        return 401;
    const Route *route = nullptr;
    for (const Route &r : routes) {
        if (std::strcmp(request->local_uri, r.path) == 0)
            route = &r;
    }
    if (!route)
        return 0;
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0) {
        send(connection, 405, "text/plain; charset=utf-8", "read-only\n", false, "no-store",
             {"Allow", "GET, HEAD"});
        return 405;
    }
    const StatusBoard *board = shown.load();
    switch (route->source) {
    case Source::Page:
        // Checked when the server starts (missingAsset()); never an empty page with a 200.
        if (pageBody(*route).isEmpty()) {
            send(connection, 500, "text/plain; charset=utf-8", "missing from the program\n", head,
                 "no-store");
            return 500;
        }
        // Revalidated, so that a newer program's page is taken at once.
        send(connection, 200, route->type, pageBody(*route), head, "no-cache");
        return 200;
    case Source::Library:
        // From disk, with the web server's own caching headers (and a 404 when missing: the
        // page then shows its numbers without charts).
        mg_send_mime_file2(connection, VT480_CHARTJS, route->type, securityHeaders);
        return 200;
    case Source::Readings:
    case Source::History:
        if (!board) {
            send(connection, 503, "text/plain; charset=utf-8", "not polling\n", head, "no-store");
            return 503;
        }
        send(connection, 200, route->type,
             route->source == Source::Readings ? board->readingsJson() : board->historyJson(),
             head, "no-store");
        return 200;
    }
    return 0;
}

// The web server asks for its TLS context when it starts (*context null), and whether to free
// it when it stops: it is the applied configuration's, which frees it.
int externalTlsContext(void **context, void *)
{
    const WebConfig *config = applied.load();
    if (!config || !config->tls())
        return -1; // a TLS port without a configuration: refuse to start
    if (!*context)
        *context = config->tls();
    return 1;
}

} // namespace

AppliedConfig::AppliedConfig(const WebConfig &config)
{
    applied.store(&config);
}

AppliedConfig::~AppliedConfig()
{
    applied.store(nullptr);
}

ShownBoard::ShownBoard(const StatusBoard &board)
{
    shown.store(&board);
}

ShownBoard::~ShownBoard()
{
    shown.store(nullptr);
}

QString missingAsset()
{
    for (const Route &r : routes) {
        if (r.resource && pageBody(r).isEmpty())
            return QString::fromLatin1(r.resource).section(QLatin1Char('/'), -1);
    }
    return {};
}

const CivetCallbacks *callbacks()
{
    static const CivetCallbacks all = [] {
        CivetCallbacks c;
        c.begin_request = beginRequest;
        c.external_ssl_ctx = externalTlsContext;
        return c;
    }();
    return &all;
}

} // namespace vt480::web
