// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct ssl_ctx_st;
struct ssl_st;

// vt480 serve's web face over TLS with a password, reached as a scraper reaches it: the
// server's certificate verified against a CA and its address (127.0.0.1), basic auth, and a
// connection of its own for each request, closed after the answer. Made with
// OpenSSL directly, so that any number of threads can use one client at once.
class HttpsClient
{
public:
    // What came back: status 0 when no HTTP answer came (refused, reset, timed out).
    struct Response
    {
        int status = 0;
        QByteArray body;
    };

    // One TLS connection to 127.0.0.1:port, for requests sent in pieces or not at all.
    class Session
    {
    public:
        Session(ssl_ctx_st *context, int port, int ioTimeoutS, int from = 1);
        ~Session();
        Session(const Session &) = delete;
        Session &operator=(const Session &) = delete;

        bool isOpen() const { return m_ssl != nullptr; } // the handshake succeeded
        int fd() const { return m_fd; }
        bool send(const QByteArray &bytes);
        // Everything until the server closes; empty when it failed.
        QByteArray readToEnd();
        // Whether the server has closed it: call when fd() is readable.
        bool closedByServer();

    private:
        int m_fd = -1;
        ssl_st *m_ssl = nullptr;
    };

    HttpsClient(const QString &caFile, const QByteArray &user, const QByteArray &password);
    ~HttpsClient();
    HttpsClient(const HttpsClient &) = delete;
    HttpsClient &operator=(const HttpsClient &) = delete;

    bool isValid() const { return m_context != nullptr; } // the CA was read

    // A GET of `path` with the credentials.
    Response get(int port, const QByteArray &path, int timeoutS = 10) const;
    // A connection with the handshake done and nothing sent, from 127.0.0.`from`.
    std::unique_ptr<Session> open(int port, int timeoutS = 10, int from = 1) const;
    // The start of a GET of `path` with the credentials, not ended by its blank line.
    QByteArray halfRequest(const QByteArray &path) const;

private:
    QByteArray request(const QByteArray &path) const;

    ssl_ctx_st *m_context = nullptr;
    QByteArray m_authorization;
};

// The bcrypt hash ($2b$, `cost`) of `password` with a random salt, as basic_auth_users in a
// web configuration holds it; empty when libcrypt cannot make one.
QByteArray bcryptHash(const QByteArray &password, int cost);
