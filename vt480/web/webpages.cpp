// SPDX-License-Identifier: MIT
#include "webpages.h"

#include "doctorjson.h"
#include "statuspage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <mutex>

// Q_INIT_RESOURCE declares the bundle's registration function, which lives in the global
// namespace: keep this outside any namespace.
static void registerWebResources()
{
    Q_INIT_RESOURCE(web);
}

namespace vt480::web {

namespace {

enum class Source { Page, Readings, History, Exchanges, Library };

struct Route
{
    const char *path;
    Source source;
    const char *type;
    const char *resource; // for Source::Page
};

const std::array<Route, 7> routes{{
    {"/", Source::Page, "text/html; charset=utf-8", ":/web/index.html"},
    {"/status.js", Source::Page, "text/javascript; charset=utf-8", ":/web/status.js"},
    {"/status.css", Source::Page, "text/css; charset=utf-8", ":/web/status.css"},
    {"/lib/chart.js", Source::Library, "text/javascript; charset=utf-8", nullptr},
    {"/readings.json", Source::Readings, "application/json", nullptr},
    {"/history.json", Source::History, "application/json", nullptr},
    {"/exchanges.json", Source::Exchanges, "application/json", nullptr},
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

// The charting library as it is on disk, with a validator of its size and time: read again
// when an upgrade of Debian's package changes it, and answered 304 while it has not.
struct Library
{
    QByteArray body;
    QByteArray etag; // empty while the file cannot be read
};

Library chartLibrary()
{
    static std::mutex mutex; // a leaf: nothing else is locked under it
    static Library cached;
    const QFileInfo info(QStringLiteral(VT480_CHARTJS));
    const QByteArray etag = info.exists()
                                ? '"' + QByteArray::number(info.size(), 16) + '-' +
                                      QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '"'
                                : QByteArray();
    const std::lock_guard<std::mutex> lock(mutex);
    if (etag != cached.etag) {
        QFile file(info.filePath());
        cached = file.open(QIODevice::ReadOnly) ? Library{file.readAll(), etag} : Library{};
    }
    return cached;
}

// The board's JSON; only /exchanges.json reads the query (?since=), the others ignore it.
Answer dataAnswer(Answer answer, Source source, const QByteArray &query, const StatusBoard &board)
{
    switch (source) {
    case Source::Readings:
        answer.body = board.readingsJson();
        break;
    case Source::History:
        answer.body = board.historyJson();
        break;
    default: {
        const auto since = doctorjson::sinceList(query, board.lineCount());
        if (!since)
            return plainAnswer(400, "since=SEQ or since=SEQ,SEQ,... (one a line) only");
        answer.body = board.exchangesJson(*since);
        break;
    }
    }
    return answer;
}

} // namespace

const std::array<std::pair<const char *, const char *>, 3> &securityHeaders()
{
    static const std::array<std::pair<const char *, const char *>, 3> all{{
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    }};
    return all;
}

Answer plainAnswer(int status, const char *text)
{
    Answer answer;
    answer.status = status;
    answer.body = QByteArray(text) + '\n';
    return answer;
}

Answer unauthorizedAnswer()
{
    Answer answer = plainAnswer(401, "unauthorized");
    answer.headers.push_back({"WWW-Authenticate", R"(Basic realm="vt480", charset="UTF-8")"});
    return answer;
}

Answer notAllowedAnswer()
{
    Answer answer = plainAnswer(405, "read-only");
    answer.headers.push_back({"Allow", "GET, HEAD"});
    return answer;
}

Answer pageAnswer(const PageRequest &request, const StatusBoard *board)
{
    const Route *route = nullptr;
    for (const Route &r : routes) {
        if (request.path == r.path)
            route = &r;
    }
    if (!route)
        return Answer{0, {}, {}, {}, {}};
    if (request.method != "GET" && request.method != "HEAD")
        return notAllowedAnswer();
    Answer answer;
    answer.type = route->type;
    switch (route->source) {
    case Source::Page:
        // Checked when the server starts (missingAsset()); never an empty page with a 200.
        if (pageBody(*route).isEmpty())
            return plainAnswer(500, "missing from the program");
        // Revalidated, so that a newer program's page is taken at once.
        answer.body = pageBody(*route);
        answer.cacheControl = "no-cache";
        return answer;
    case Source::Library: {
        // A 404 when missing: the page then shows its numbers without charts.
        const Library library = chartLibrary();
        if (library.etag.isEmpty())
            return plainAnswer(404, "not found");
        answer.cacheControl = "no-cache";
        answer.headers.push_back({"ETag", library.etag});
        if (request.ifNoneMatch == library.etag || request.ifNoneMatch == "*") {
            answer.status = 304;
            return answer;
        }
        answer.body = library.body;
        return answer;
    }
    case Source::Readings:
    case Source::History:
    case Source::Exchanges:
        if (!board)
            return plainAnswer(503, "not polling");
        return dataAnswer(answer, route->source, request.query, *board);
    }
    return plainAnswer(500, "no route");
}

QString missingAsset()
{
    for (const Route &r : routes) {
        if (r.resource && pageBody(r).isEmpty())
            return QString::fromLatin1(r.resource).section(QLatin1Char('/'), -1);
    }
    return {};
}

} // namespace vt480::web
