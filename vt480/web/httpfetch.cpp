// SPDX-License-Identifier: MIT
#include "httpfetch.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vt480::httpfetch {

namespace {

template <class T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using Base = std::unique_ptr<event_base, Deleter<event_base, event_base_free>>;
using Uri = std::unique_ptr<evhttp_uri, Deleter<evhttp_uri, evhttp_uri_free>>;
using Connection =
    std::unique_ptr<evhttp_connection, Deleter<evhttp_connection, evhttp_connection_free>>;
using SslContext = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

QString sslError(const char *what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(code ? text : "failed"));
}

// A context that checks the server's certificate against the CAs and the host's name.
SslContext clientContext(const Request &request, QString &error)
{
    SslContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = sslError("TLS set-up");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int loaded = request.caFile.isEmpty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get())
                           : SSL_CTX_load_verify_locations(
                                 ctx.get(), request.caFile.toLocal8Bit().constData(), nullptr);
    if (loaded != 1) {
        error = sslError(request.caFile.isEmpty() ? "the system's CAs"
                                                  : qPrintable(QStringLiteral("--ca %1").arg(request.caFile)));
        return nullptr;
    }
    return ctx;
}

struct Pending
{
    Answer answer;
    event_base *base = nullptr;
};

void done(evhttp_request *req, void *arg)
{
    auto *p = static_cast<Pending *>(arg);
    if (!req || evhttp_request_get_response_code(req) == 0) {
        const int code = req ? evhttp_request_get_response_code(req) : 0;
        p->answer.error = code == 0 ? QStringLiteral("no answer (connection failed, timed out, "
                                                     "refused the certificate, or over size)")
                                    : QString();
    } else {
        p->answer.status = evhttp_request_get_response_code(req);
        evbuffer *in = evhttp_request_get_input_buffer(req);
        const size_t n = evbuffer_get_length(in);
        p->answer.body.resize(int(n));
        evbuffer_remove(in, p->answer.body.data(), n);
    }
    event_base_loopexit(p->base, nullptr);
}

// Whether the host is this machine: "localhost", 127.0.0.0/8 or ::1 (in brackets or not).
bool loopback(QString host)
{
    if (host == QLatin1String("localhost"))
        return true;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The connection's bufferevent: plain, or TLS that checks the certificate and names the host
// (SNI). Null, with `error` set, when it cannot be set up.
bufferevent *transportFor(event_base *base, const Request &request, const char *host, bool https,
                          QString &error)
{
    bufferevent *bev = nullptr;
    if (https) {
        // The SSL object holds the context from here on; ours may go.
        const SslContext ctx = clientContext(request, error);
        if (!ctx)
            return nullptr;
        SSL *ssl = SSL_new(ctx.get());
        if (!ssl || SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1) {
            if (ssl)
                SSL_free(ssl);
            error = sslError("TLS set-up");
            return nullptr;
        }
        bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                             BEV_OPT_CLOSE_ON_FREE);
    } else {
        bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    }
    if (!bev)
        error = QStringLiteral("connection set-up failed");
    return bev;
}

void addHeaders(evhttp_request *req, const char *host, const Request &request)
{
    evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Host", host);
    evhttp_add_header(headers, "Accept", "application/json");
    if (!request.user.isEmpty()) {
        const QByteArray credentials =
            "Basic " + (request.user.toUtf8() + ':' + request.password).toBase64();
        evhttp_add_header(headers, "Authorization", credentials.constData());
    }
}

// The path and query that the request asks for.
QByteArray targetOf(const evhttp_uri *uri)
{
    const char *path = evhttp_uri_get_path(uri);
    const char *query = evhttp_uri_get_query(uri);
    QByteArray target = path && *path ? QByteArray(path) : QByteArray("/");
    if (query)
        target += '?' + QByteArray(query);
    return target;
}

// The connection's bounds: the whole answer within the time and the size asked, headers of
// 64 kB at most, and no second try.
void bound(evhttp_connection *conn, const Request &request)
{
    evhttp_connection_set_timeout(conn, request.timeoutS);
    evhttp_connection_set_max_body_size(conn, ev_ssize_t(request.maxBytes));
    evhttp_connection_set_max_headers_size(conn, ev_ssize_t(64) * 1024);
    evhttp_connection_set_retries(conn, 0);
}

// Why the server's certificate was refused; empty when it was not.
QString certificateRefusal(bufferevent *bev)
{
    const SSL *ssl = bufferevent_openssl_get_ssl(bev);
    const long verified = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verified == X509_V_OK)
        return {};
    return QStringLiteral("certificate verify failed: %1")
        .arg(QLatin1String(X509_verify_cert_error_string(verified)));
}

} // namespace

Answer get(const Request &request)
{
    Answer failed;
    const QByteArray url = request.url.toUtf8();
    const Uri uri(evhttp_uri_parse(url.constData()));
    const char *scheme = uri ? evhttp_uri_get_scheme(uri.get()) : nullptr;
    const char *host = uri ? evhttp_uri_get_host(uri.get()) : nullptr;
    const QString schemeText = QString::fromLatin1(scheme ? scheme : "");
    const bool https = schemeText == QLatin1String("https");
    if (!host || (!https && schemeText != QLatin1String("http"))) {
        failed.error = QStringLiteral("give an http:// or https:// address");
        return failed;
    }
    // A password in the clear would go to anyone on the path.
    if (!https && !request.user.isEmpty() && !loopback(QString::fromUtf8(host))) {
        failed.error = QStringLiteral("a password goes only over https, or to this host");
        return failed;
    }
    const int port = evhttp_uri_get_port(uri.get()) > 0 ? evhttp_uri_get_port(uri.get())
                                                          : (https ? 443 : 80);
    const Base base(event_base_new());
    if (!base) {
        failed.error = QStringLiteral("event loop set-up failed");
        return failed;
    }
    bufferevent *bev = transportFor(base.get(), request, host, https, failed.error);
    if (!bev)
        return failed;
    const Connection conn(
        evhttp_connection_base_bufferevent_new(base.get(), nullptr, bev, host, quint16(port)));
    if (!conn) {
        bufferevent_free(bev);
        failed.error = QStringLiteral("connection set-up failed");
        return failed;
    }
    bound(conn.get(), request);

    Pending pending;
    pending.base = base.get();
    evhttp_request *req = evhttp_request_new(done, &pending);
    if (!req) {
        failed.error = QStringLiteral("request set-up failed");
        return failed;
    }
    addHeaders(req, host, request);
    const QByteArray target = targetOf(uri.get());
    // The request belongs to the connection from here on, whatever becomes of it.
    if (evhttp_make_request(conn.get(), req, EVHTTP_REQ_GET, target.constData()) != 0) {
        failed.error = QStringLiteral("request failed");
        return failed;
    }
    event_base_dispatch(base.get());
    // A refused certificate is said as the verification put it, not as a lost connection.
    if (https && pending.answer.status == 0) {
        if (const QString refused = certificateRefusal(bev); !refused.isEmpty())
            pending.answer.error = refused;
    }
    return pending.answer;
}

} // namespace vt480::httpfetch
