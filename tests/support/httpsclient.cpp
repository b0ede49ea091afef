// SPDX-License-Identifier: MIT
#include "httpsclient.h"

#include "exporter.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <crypt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// The body of a chunked answer, its chunks joined; empty when it is cut short.
QByteArray unchunked(const QByteArray &chunked)
{
    QByteArray body;
    int at = 0;
    while (true) {
        const int lineEnd = chunked.indexOf("\r\n", at);
        if (lineEnd < 0)
            return {};
        bool ok = false;
        const int size = chunked.mid(at, lineEnd - at).split(';').first().trimmed().toInt(&ok, 16);
        if (!ok || lineEnd + 2 + size > chunked.size())
            return {};
        if (size == 0)
            return body;
        body += chunked.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2; // the chunk's own CRLF
    }
}

HttpsClient::Response parseResponse(const QByteArray &raw)
{
    HttpsClient::Response r;
    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.") || headerEnd < 0)
        return r;
    const QByteArray head = raw.left(headerEnd);
    const QByteArray body = raw.mid(headerEnd + 4);
    r.status = head.mid(9, 3).toInt();
    r.body = head.toLower().contains("\r\ntransfer-encoding: chunked") ? unchunked(body) : body;
    return r;
}

} // namespace

HttpsClient::Session::Session(ssl_ctx_st *context, int port, int ioTimeoutS, int from)
    : m_fd(connectLoopback(port, 0, ioTimeoutS, from))
{
    if (m_fd < 0)
        return;
    SSL *ssl = SSL_new(context);
    if (!ssl)
        return;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, m_fd);
    if (SSL_connect(ssl) == 1)
        m_ssl = ssl;
    else
        SSL_free(ssl);
    ERR_clear_error();
}

HttpsClient::Session::~Session()
{
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_fd >= 0)
        close(m_fd);
    ERR_clear_error(); // the thread's error queue, which a refused handshake filled
}

bool HttpsClient::Session::send(const QByteArray &bytes)
{
    return m_ssl && SSL_write(m_ssl, bytes.constData(), int(bytes.size())) == bytes.size();
}

QByteArray HttpsClient::Session::readToEnd()
{
    QByteArray all;
    if (!m_ssl)
        return all;
    char buffer[16384];
    int n;
    while ((n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
        all.append(buffer, n);
    // A close without TLS's close_notify still ends an answer that says how long it is.
    return all;
}

bool HttpsClient::Session::closedByServer()
{
    char c;
    if (!m_ssl)
        return ::recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
    const int n = SSL_read(m_ssl, &c, 1);
    if (n > 0)
        return false;
    const int error = SSL_get_error(m_ssl, n);
    ERR_clear_error();
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

HttpsClient::HttpsClient(const QString &caFile, const QByteArray &user, const QByteArray &password)
    : m_authorization("Basic " + (user + ':' + password).toBase64())
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return;
    if (SSL_CTX_load_verify_locations(context, QFile::encodeName(caFile).constData(), nullptr) != 1) {
        SSL_CTX_free(context);
        ERR_clear_error();
        return;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    m_context = context;
}

HttpsClient::~HttpsClient()
{
    if (m_context)
        SSL_CTX_free(m_context);
}

QByteArray HttpsClient::halfRequest(const QByteArray &path) const
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + m_authorization +
           "\r\n";
}

QByteArray HttpsClient::request(const QByteArray &path) const
{
    return halfRequest(path) + "Connection: close\r\n\r\n";
}

HttpsClient::Response HttpsClient::get(int port, const QByteArray &path, int timeoutS) const
{
    const std::unique_ptr<Session> session = open(port, timeoutS);
    if (!session || !session->send(request(path)))
        return {};
    return parseResponse(session->readToEnd());
}

std::unique_ptr<HttpsClient::Session> HttpsClient::open(int port, int timeoutS, int from) const
{
    if (!m_context)
        return nullptr;
    return std::make_unique<Session>(m_context, port, timeoutS, from);
}

QByteArray bcryptHash(const QByteArray &password, int cost)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
        return {};
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_rn(password.constData(), salt, &data, int(sizeof data));
    return hash && hash[0] != '*' ? QByteArray(hash) : QByteArray();
}
