// SPDX-License-Identifier: MIT
#include "webpages.h"

#include <CivetServer.h>

#include <cstring>

namespace vt480::web {

namespace {

int beginRequest(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    if (!request || !request->local_uri || std::strcmp(request->local_uri, "/") != 0)
        return 0;
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0)
        return 0;
    static const QByteArray page = landingPage();
    mg_send_http_ok(connection, "text/html; charset=utf-8", page.size());
    if (!head)
        mg_write(connection, page.constData(), size_t(page.size()));
    return 200;
}

} // namespace

QByteArray landingPage()
{
    return QByteArrayLiteral("<!DOCTYPE html>\n"
                             "<html lang=\"en\">\n"
                             "<head><meta charset=\"utf-8\"><title>vt480 exporter</title></head>\n"
                             "<body>\n"
                             "<h1>vt480 exporter</h1>\n"
                             "<p>Readings of the VT480 meters on this line, for Prometheus.</p>\n"
                             "<p><a href=\"/metrics\">Metrics</a></p>\n"
                             "</body>\n"
                             "</html>\n");
}

const CivetCallbacks *callbacks()
{
    static const CivetCallbacks all = [] {
        CivetCallbacks c;
        c.begin_request = beginRequest;
        return c;
    }();
    return &all;
}

} // namespace vt480::web
