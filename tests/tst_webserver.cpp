// SPDX-License-Identifier: MIT
// vt480 serve's web server in process, plain HTTP, reached with raw sockets as an attacker
// reaches it: the headers of every answer (the server's own errors too), HEAD, 405, 304, an
// Upgrade header, bodies refused before they are read, stalled and trickling connections,
// the password checks' bounded queue (503) and its order under a flood, IPv6, and the web
// configuration's extra headers. TLS is in tst_webtls.
#include "authdelay.h"
#include "basicauth.h"
#include "httpsclient.h"
#include "linestate.h"
#include "listenaddress.h"
#include "peers.h"
#include "ratelimit.h"
#include "statuspage.h"
#include "testca.h"
#include "webconfig.h"
#include "webserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using vt480::web::WebConfig;
using vt480::web::WebServer;

constexpr int waitMs = 30000; // for an answer, on a loaded machine under ASan

// As every answer must carry them.
const std::pair<QByteArray, QByteArray> securityHeaders[] = {
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
};

struct Reply
{
    int status = 0; // 0: none came
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    bool closed = false; // the server closed after it
};

// One raw TCP connection.
class Raw
{
public:
    // `from`: another IPv4 loopback address to connect from (127.0.0.2), so that the server sees
    // another host.
    explicit Raw(int port, bool ipv6 = false, const char *from = nullptr)
    {
        m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from && m_fd >= 0) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
        sockaddr_storage where{};
        socklen_t size = 0;
        if (ipv6) {
            auto &a = reinterpret_cast<sockaddr_in6 &>(where);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(quint16(port));
            a.sin6_addr = in6addr_loopback;
            size = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in &>(where);
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof a;
        }
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&where), size) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Raw()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool send(const QByteArray &bytes)
    {
        return m_fd >= 0 && ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
                                ssize_t(bytes.size());
    }
    // Whether the server closed the connection within `ms` (what it sent meanwhile is dropped).
    bool closedWithin(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        for (qint64 left = ms; left > 0; left = ms - clock.elapsed()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue; // silent so far, not closed
            char chunk[4096];
            if (::recv(m_fd, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }
    // The next answer; a HEAD's and a 304's have no body.
    Reply read(bool head = false)
    {
        Reply reply;
        QElapsedTimer clock;
        clock.start();
        int end = -1;
        while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (clock.elapsed() > waitMs || !fill(waitMs)) {
                reply.closed = true;
                return reply;
            }
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        reply.status = first.value(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                reply.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                     lines[i].mid(colon + 1).trimmed());
        }
        m_buffer.remove(0, end + 4);
        const int length = head || reply.status == 304
                               ? 0
                               : reply.headers.value("content-length", "0").toInt();
        while (m_buffer.size() < length) {
            if (clock.elapsed() > waitMs || !fill(waitMs))
                break;
        }
        reply.body = m_buffer.left(length);
        m_buffer.remove(0, length);
        if (reply.headers.value("connection").toLower() == "close")
            reply.closed = !fill(waitMs);
        return reply;
    }

private:
    // More bytes into the buffer: false once the peer closed (or after `ms` without any).
    bool fill(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, int(n));
        return true;
    }

    int m_fd = -1;
    QByteArray m_buffer;
};

QByteArray get(const QByteArray &path, const QByteArray &more = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

QByteArray basic(const QByteArray &user, const QByteArray &password)
{
    return "Authorization: Basic " + (user + ':' + password).toBase64() + "\r\n";
}

} // namespace

class TestWebServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void notModified();
    void refusedBeforeTheBody();
    void stalledAndTricklingConnections();
    void busyChecksAnswered503();
    void firstCheckGoesBeforeAFlood();
    void oneHostHoldsAFewPlaces();
    void ipv6_data();
    void ipv6();
    void configuredHeaders();
    void rateLimitBucket();
    void connectionsWaitUntilAccepted();
    void badHeaders_data();
    void badHeaders();
    void peerKeys_data();
    void peerKeys();
    void connectionsPerHost();
    void deadline_data();
    void deadline();
    void keptAliveRequestsEachHaveADeadline();
    void answersNotHeldBack();
    void descriptorsInReserve();
    void authDelaySteps_data();
    void authDelaySteps();
    void authDelayForgets();
    void checkCost_data();
    void checkCost();
    void rememberedByHost();
    void failedChecksTakeTheCostliestTime();
    void slowedHostTold429();

private:
    // A server on 127.0.0.1 with a free port (or on `host`), with `config` (may be null).
    std::unique_ptr<WebServer> serve(const WebConfig *config, const QString &host = "127.0.0.1",
                                     bool accepting = true,
                                     const vt480::web::ServerLimits &limits = {});
    static int portOf(const WebServer &server);
    std::unique_ptr<WebConfig> usersConfig(const QByteArray &hash);

    vt480::Site m_site; // no line: the answers' headers are what is looked at
    vt480::StatusBoard m_board{m_site};
    std::unique_ptr<WebConfig> m_users; // "prometheus", at cost 4
    std::unique_ptr<WebServer> m_open;
    std::unique_ptr<WebServer> m_closed;
    QTemporaryDir m_dir;
    std::unique_ptr<WebConfig> m_tls;       // the server's certificate, no users
    std::unique_ptr<HttpsClient> m_https;   // that trusts it
};

std::unique_ptr<WebServer> TestWebServer::serve(const WebConfig *config, const QString &host,
                                                bool accepting,
                                                const vt480::web::ServerLimits &limits)
{
    vt480::sys::ListenAddress address;
    address.host = host;
    address.ipv6 = host.contains(QLatin1Char(':'));
    QString error;
    auto server = WebServer::start(address, config, m_board, error, accepting, limits);
    if (!server)
        qWarning("%s", qPrintable(error));
    return server;
}

int TestWebServer::portOf(const WebServer &server)
{
    return server.metricsUrl().section(QLatin1Char(':'), -1).section(QLatin1Char('/'), 0, 0).toInt();
}

std::unique_ptr<WebConfig> TestWebServer::usersConfig(const QByteArray &hash)
{
    QString error;
    auto config = WebConfig::parse("basic_auth_users:\n  prometheus: '" + hash + "'\n",
                                   QStringLiteral("web.yml"), QDir::tempPath(), error);
    if (!config)
        qWarning("%s", qPrintable(error));
    return config;
}

void TestWebServer::initTestCase()
{
    m_users = usersConfig(bcryptHash("scrape-pw", 4));
    QVERIFY(m_users);
    m_open = serve(nullptr);
    m_closed = serve(m_users.get());
    QVERIFY(m_open && m_closed);
    const TestCa ca(m_dir.path());
    QVERIFY(ca.makeCa(QStringLiteral("ca")));
    QVERIFY(ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1")));
    QString error;
    m_tls = WebConfig::parse("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n",
                             QStringLiteral("web.yml"), m_dir.path(), error);
    QVERIFY2(m_tls, qPrintable(error));
    m_https = std::make_unique<HttpsClient>(ca.pem(QStringLiteral("ca")), "", "");
    QVERIFY(m_https->isValid());
}

void TestWebServer::answers_data()
{
    QTest::addColumn<bool>("users");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("head");
    const QByteArray ok = basic("prometheus", "scrape-pw");
    QTest::newRow("metrics") << false << get("/metrics") << 200 << false;
    QTest::newRow("metrics, HEAD") << false << QByteArray("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                                   << 200 << true;
    QTest::newRow("metrics, POST") << false
                                   << QByteArray("POST /metrics HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: 0\r\n\r\n")
                                   << 405 << false;
    QTest::newRow("page, HTTP/1.0 HEAD") << false << QByteArray("HEAD / HTTP/1.0\r\n\r\n") << 200 << true;
    QTest::newRow("page with Upgrade") << false
                                       << get("/", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                   "Sec-WebSocket-Version: 13\r\n")
                                       << 200 << false;
    QTest::newRow("no such path") << false << get("/nothing-here") << 404 << false;
    QTest::newRow("exchanges since") << false << get("/exchanges.json?since=12") << 200 << false;
    QTest::newRow("exchanges, since not a number")
        << false << get("/exchanges.json?since=12;rm") << 400 << false;
    QTest::newRow("exchanges, another parameter")
        << false << get("/exchanges.json?from=12") << 400 << false;
    QTest::newRow("exchanges, no credentials") << true << get("/exchanges.json") << 401 << false;
    QTest::newRow("not HTTP") << false << QByteArray("GARBAGE\r\n\r\n") << 400 << false;
    QTest::newRow("unknown method") << false << QByteArray("BREW / HTTP/1.1\r\nHost: x\r\n\r\n")
                                    << 501 << false;
    QTest::newRow("headers too long")
        << false << get("/", "X-Long: " + QByteArray(20000, 'a') + "\r\n") << 400 << false;
    QTest::newRow("no credentials") << true << get("/metrics") << 401 << false;
    QTest::newRow("no credentials, HEAD") << true << QByteArray("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")
                                          << 401 << true;
    QTest::newRow("no credentials, Upgrade")
        << true << get("/", "Upgrade: websocket\r\nConnection: Upgrade\r\n") << 401 << false;
    QTest::newRow("no credentials, POST elsewhere")
        << true << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc") << 401
        << false;
    QTest::newRow("wrong password") << true << get("/metrics", basic("prometheus", "guess")) << 401
                                    << false;
    QTest::newRow("unknown user") << true << get("/metrics", basic("root", "scrape-pw")) << 401 << false;
    QTest::newRow("credentials") << true << get("/metrics", ok) << 200 << false;
    QTest::newRow("credentials, POST") << true
                                       << QByteArray("POST /metrics HTTP/1.1\r\nHost: x\r\n" + ok +
                                                     "Content-Length: 0\r\n\r\n")
                                       << 405 << false;
}

// Every answer, the server's own refusals too, carries the security headers; HEAD has a GET's
// headers and no body; an Upgrade header changes nothing.
void TestWebServer::answers()
{
    QFETCH(bool, users);
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, head);
    Raw connection(portOf(users ? *m_closed : *m_open));
    QVERIFY(connection.send(request));
    const Reply reply = connection.read(head);
    QCOMPARE(reply.status, status);
    for (const auto &[name, value] : securityHeaders)
        QCOMPARE(reply.headers.value(name), value);
    if (status == 401)
        QVERIFY(reply.headers.value("www-authenticate").startsWith("Basic realm="));
    if (status == 405)
        QCOMPARE(reply.headers.value("allow"), QByteArray("GET, HEAD"));
    if (head) {
        QVERIFY(reply.body.isEmpty());
        QVERIFY(reply.headers.value("content-length").toInt() > 0);
        // Nothing after the headers: the next answer on the connection starts at once.
        if (request.contains("HTTP/1.1")) {
            QVERIFY(connection.send(request));
            QCOMPARE(connection.read(head).status, status);
        }
    }
    if (request.startsWith("GET /metrics") && status == 200)
        QVERIFY(reply.body.contains("exposer_scrapes_total"));
}

void TestWebServer::notModified()
{
    // The library is Debian's package's file, which the server reads from disk: only its
    // absence may keep this case from running (and fails it, as any missing peer does).
    QFile library(QStringLiteral(VT480_CHARTJS));
    VT480_REQUIRE_PEERS(library.exists() ? QByteArray()
                                         : peers::missingText(library.fileName(), "libjs-chart.js"));
    QVERIFY2(library.open(QIODevice::ReadOnly), qPrintable(library.errorString()));
    Raw connection(portOf(*m_open));
    QVERIFY(connection.send(get("/lib/chart.js")));
    const Reply first = connection.read();
    QCOMPARE(first.status, 200);
    QVERIFY(first.body == library.readAll());
    const QByteArray etag = first.headers.value("etag");
    QVERIFY(!etag.isEmpty());
    QVERIFY(connection.send(get("/lib/chart.js", "If-None-Match: " + etag + "\r\n")));
    const Reply again = connection.read();
    QCOMPARE(again.status, 304);
    QVERIFY(again.body.isEmpty());
    for (const auto &[name, value] : securityHeaders)
        QCOMPARE(again.headers.value(name), value);
}

// A body far beyond what any path takes is refused at once and its connection closed: the
// server never waits for it, with users or without.
void TestWebServer::refusedBeforeTheBody()
{
    for (WebServer *server : {m_open.get(), m_closed.get()}) {
        Raw connection(portOf(*server));
        QVERIFY(connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nx"));
        const Reply reply = connection.read();
        QCOMPARE(reply.status, 413);
        QVERIFY(reply.closed);
        for (const auto &[name, value] : securityHeaders)
            QCOMPARE(reply.headers.value(name), value);
    }
}

// 300 connections from one host trickle a body and others from another stall in every part of
// a request: every scrape from a third meanwhile is answered, and the stalled ones are closed
// by the server's time-out.
void TestWebServer::stalledAndTricklingConnections()
{
    const int port = portOf(*m_closed);
    std::vector<std::unique_ptr<Raw>> trickling;
    for (int i = 0; i < 300; ++i) {
        // Most are closed at once, beyond the host's share: not this test's to count.
        trickling.push_back(std::make_unique<Raw>(port, false, "127.0.0.2"));
        trickling.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    }
    const QByteArray stalls[] = {"", "GET /metrics HTTP/1.1\r\nHost", get("/metrics").chopped(2),
                                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"};
    std::vector<std::unique_ptr<Raw>> stalled;
    for (const QByteArray &part : stalls) {
        stalled.push_back(std::make_unique<Raw>(port, false, "127.0.0.3"));
        QVERIFY(stalled.back()->isOpen());
        if (!part.isEmpty())
            QVERIFY(stalled.back()->send(part));
    }
    for (int scrape = 0; scrape < 5; ++scrape) {
        for (auto &t : trickling)
            t->send("x"); // some may have been closed by now: not this test's to count
        Raw scraper(port);
        QVERIFY(scraper.send(get("/metrics", basic("prometheus", "scrape-pw"))));
        QCOMPARE(scraper.read().status, 200);
    }
    for (auto &s : stalled)
        QVERIFY(s->closedWithin(waitMs));
}

// With every checking thread busy and the queue full, the next check is answered 503 at once,
// with the usual headers; the admitted ones are answered in their turn.
void TestWebServer::busyChecksAnswered503()
{
    // Slow enough (about 0.4 s a check) that the queue is still full when the last arrives.
    const auto config = usersConfig(bcryptHash("slow-pw", 13));
    QVERIFY(config);
    const auto server = serve(config.get());
    QVERIFY(server);
    std::vector<std::unique_ptr<Raw>> crowd;
    constexpr int crowdSize = 14; // beyond the places of one host, and of the whole queue
    for (int i = 0; i < crowdSize; ++i) {
        crowd.push_back(std::make_unique<Raw>(portOf(*server)));
        QVERIFY(crowd.back()->send(get("/metrics", basic("prometheus", "wrong" + QByteArray::number(i)))));
    }
    QMap<int, int> statuses;
    for (auto &c : crowd) {
        const Reply reply = c->read();
        ++statuses[reply.status];
        for (const auto &[name, value] : securityHeaders)
            QCOMPARE(reply.headers.value(name), value);
        if (reply.status == 503)
            QCOMPARE(reply.headers.value("retry-after"), QByteArray("1"));
    }
    QVERIFY2(statuses.value(503) >= 1, qPrintable(QString::number(statuses.value(401))));
    QCOMPARE(statuses.value(401) + statuses.value(503), crowdSize);
}

// Connections from a host whose passwords failed keep sending wrong ones (told 401, 503 when
// the queue is full, or 429 once the host is slowed down); the check of a host without
// failures goes before theirs, so that a correct password is accepted and never told 503.
void TestWebServer::firstCheckGoesBeforeAFlood()
{
    const auto config = usersConfig(bcryptHash("right-pw", 10));
    QVERIFY(config);
    const auto server = serve(config.get());
    QVERIFY(server);
    const int port = portOf(*server);
    const QByteArray wrong = get("/metrics", basic("prometheus", "wrong-pw"));
    std::vector<std::unique_ptr<Raw>> flood;
    for (int i = 0; i < 20; ++i) {
        flood.push_back(std::make_unique<Raw>(port, false, "127.0.0.2"));
        QVERIFY(flood.back()->send(wrong));
    }
    const auto refused = [](int status) { return status == 401 || status == 503 || status == 429; };
    // The host has failed: from now on its checks come after others'.
    for (auto &f : flood) {
        const int status = f->read().status;
        QVERIFY2(refused(status), qPrintable(QString::number(status)));
        QVERIFY(f->send(wrong));
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        Raw scraper(port);
        QVERIFY(scraper.send(get("/metrics", basic("prometheus", "right-pw"))));
        QCOMPARE(scraper.read().status, 200);
        // The flood goes on meanwhile.
        for (auto &f : flood) {
            QVERIFY(refused(f->read().status));
            QVERIFY(f->send(wrong));
        }
    }
}

// A host that opens a new connection for every guess (each a first check) holds a few places
// of the queue at most: the others answered 503 at once, a scraper from another host is
// admitted and accepted.
void TestWebServer::oneHostHoldsAFewPlaces()
{
    // Slow enough (about 0.15 s a check) that the guesses still hold their places.
    const auto config = usersConfig(bcryptHash("right-pw", 12));
    QVERIFY(config);
    const auto server = serve(config.get());
    QVERIFY(server);
    const int port = portOf(*server);
    std::vector<std::unique_ptr<Raw>> guesses;
    for (int i = 0; i < 12; ++i) {
        guesses.push_back(std::make_unique<Raw>(port, false, "127.0.0.2"));
        QVERIFY(guesses.back()->isOpen());
        QVERIFY(guesses.back()->send(get("/metrics", basic("prometheus", "guess" + QByteArray::number(i)))));
    }
    // Answered 503 at once, beyond the host's few places: all have been taken in.
    QCOMPARE(guesses.back()->read().status, 503);
    Raw scraper(port);
    QVERIFY(scraper.send(get("/metrics", basic("prometheus", "right-pw"))));
    QCOMPARE(scraper.read().status, 200);
    for (size_t i = 0; i + 1 < guesses.size(); ++i) {
        const int status = guesses[i]->read().status;
        QVERIFY2(status == 401 || status == 503, qPrintable(QString::number(status)));
    }
}

void TestWebServer::ipv6_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("overIpv4"); // reached at 127.0.0.1 too
    QTest::newRow("[::1]") << "::1" << false;
    QTest::newRow("[::], IPv4 too") << "::" << true;
}

void TestWebServer::ipv6()
{
    QFETCH(QString, host);
    QFETCH(bool, overIpv4);
    // Only a machine without IPv6 at that address may skip this case: there, a plain socket
    // cannot listen on it either. Anywhere else, the server must start.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(host), 0))
        QSKIP(qPrintable("no IPv6 on this machine: " + probe.errorString()));
    probe.close();
    // Where the server takes IPv6 alone, nothing may answer at its port number on 127.0.0.1:
    // that port is held (bound, not listening) for the case, so that another program's server
    // that happens to have the same number cannot answer the connection.
    std::unique_ptr<WebServer> server;
    int heldIpv4 = -1;
    const auto releaseIpv4 = qScopeGuard([&heldIpv4] {
        if (heldIpv4 >= 0)
            ::close(heldIpv4);
    });
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
        server = serve(nullptr, host);
        QVERIFY(server);
        if (overIpv4)
            break;
        heldIpv4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(quint16(portOf(*server)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(heldIpv4, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
            ::close(heldIpv4); // taken by another: another port, with another server
            heldIpv4 = -1;
            server.reset();
        }
    }
    QVERIFY2(server, "no port free on both families");
    QVERIFY(server->metricsUrl().startsWith("http://[" + host + "]:"));
    for (const bool ipv6 : {true, false}) {
        Raw connection(portOf(*server), ipv6);
        QCOMPARE(connection.isOpen(), ipv6 || overIpv4);
        if (!connection.isOpen())
            continue;
        QVERIFY(connection.send(get("/metrics")));
        QCOMPARE(connection.read().status, 200);
    }
}

// http_server_config's headers come on every answer beside the security headers, on the
// server's own errors too; the security headers keep their values.
void TestWebServer::configuredHeaders()
{
    QString error;
    const auto config = WebConfig::parse("http_server_config:\n  headers:\n"
                                         "    Strict-Transport-Security: max-age=31536000\n"
                                         "    X-Frame-Options: deny\n"
                                         "    X-Content-Type-Options: nosniff\n",
                                         "web.yml", QDir::tempPath(), error);
    QVERIFY2(config, qPrintable(error));
    const auto server = serve(config.get());
    QVERIFY(server);
    for (const QByteArray &request : {get("/metrics"), QByteArray("GARBAGE\r\n\r\n")}) {
        Raw connection(portOf(*server));
        QVERIFY(connection.send(request));
        const Reply reply = connection.read();
        QVERIFY(reply.status == 200 || reply.status == 400);
        QCOMPARE(reply.headers.value("strict-transport-security"), QByteArray("max-age=31536000"));
        QCOMPARE(reply.headers.value("x-frame-options"), QByteArray("deny"));
        for (const auto &[name, value] : securityHeaders)
            QCOMPARE(reply.headers.value(name), value);
    }
}

// rate_limit's bucket on a clock of the test's: full at first, one token an interval, never
// more than the burst however long it rested.
void TestWebServer::rateLimitBucket()
{
    using namespace std::chrono_literals;
    using vt480::web::RateLimit;
    const RateLimit::Clock::time_point t0{};
    RateLimit limit(1s, 2, t0);
    QVERIFY(limit.take(t0));
    QVERIFY(limit.take(t0));
    QVERIFY(!limit.take(t0));
    QCOMPARE(limit.retryAfterSeconds(t0), 1);
    QVERIFY(!limit.take(t0 + 999ms));
    QVERIFY(limit.take(t0 + 1000ms));
    QVERIFY(!limit.take(t0 + 1500ms));
    QVERIFY(limit.take(t0 + 2000ms)); // the half interval waited counted
    const auto later = t0 + 1h;
    QVERIFY(limit.take(later));
    QVERIFY(limit.take(later));
    QVERIFY(!limit.take(later));

    RateLimit none(1s, 0, t0);
    QVERIFY(!none.take(t0));
    QVERIFY(!none.take(t0 + 1h));
    QCOMPARE(none.retryAfterSeconds(t0 + 1h), 1);

    RateLimit slow(90s, 1, t0);
    QVERIFY(slow.take(t0));
    QCOMPARE(slow.retryAfterSeconds(t0 + 500ms), 90); // rounded up: 89.5 s
}

// Started without accepting (as serve starts it, until its lines have started), the server
// listens: a connection made meanwhile waits in the queue, and is answered once it accepts.
void TestWebServer::connectionsWaitUntilAccepted()
{
    const auto server = serve(nullptr, "127.0.0.1", false);
    QVERIFY(server);
    Raw early(portOf(*server));
    QVERIFY(early.isOpen());
    QVERIFY(early.send(get("/metrics")));
    server->acceptConnections();
    server->acceptConnections(); // a second call changes nothing
    QCOMPARE(early.read().status, 200);
    Raw later(portOf(*server));
    QVERIFY(later.send(get("/metrics")));
    QCOMPARE(later.read().status, 200);
}

void TestWebServer::badHeaders_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("message");
    QTest::newRow("a referrer") << QByteArray("Referrer-Policy: unsafe-url")
                                << "unknown field Referrer-Policy";
    QTest::newRow("sniffing") << QByteArray("X-Content-Type-Options: sniff") << "give nosniff";
    QTest::newRow("framing allowed") << QByteArray("X-Frame-Options: allow-from https://x")
                                     << "give deny or sameorigin";
    QTest::newRow("another header after a line break")
        << QByteArray(R"(X-XSS-Protection: "0\r\nSet-Cookie: a=b")") << "a control character";
}

void TestWebServer::badHeaders()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!WebConfig::parse("http_server_config:\n  headers:\n    " + headers + "\n", "web.yml",
                              QDir::tempPath(), error));
    QVERIFY2(error.startsWith("web.yml:3: ") && error.contains(message), qPrintable(error));
}

void TestWebServer::peerKeys_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("IPv4") << QByteArray("192.0.2.7") << QByteArray("192.0.2.7");
    QTest::newRow("IPv4 through IPv6") << QByteArray("::ffff:192.0.2.7") << QByteArray("192.0.2.7");
    QTest::newRow("IPv6, by its /64") << QByteArray("2001:db8:1:2:3:4:5:6")
                                      << QByteArray("2001:db8:1:2::/64");
    QTest::newRow("IPv6, another of the same /64") << QByteArray("2001:db8:1:2:ffff::1")
                                                   << QByteArray("2001:db8:1:2::/64");
    QTest::newRow("IPv6 loopback") << QByteArray("::1") << QByteArray("::/64");
    QTest::newRow("not an address") << QByteArray("example.org") << QByteArray();
}

void TestWebServer::peerKeys()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, key);
    QCOMPARE(QByteArray::fromStdString(vt480::web::peerKey(address.constData())), key);
}

// A host holds its share of connections at most: the next is closed at once, unanswered, while
// another host is served; once one of the host's is closed, it may open another.
void TestWebServer::connectionsPerHost()
{
    vt480::web::ServerLimits limits;
    limits.connectionsPerPeer = 4;
    const auto server = serve(nullptr, "127.0.0.1", true, limits);
    QVERIFY(server);
    const int port = portOf(*server);
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < limits.connectionsPerPeer; ++i) {
        held.push_back(std::make_unique<Raw>(port, false, "127.0.0.2"));
        QVERIFY(held.back()->send("GET /metrics HTTP/1.1\r\n")); // and no more
    }
    // Each is served: the share is full.
    Raw probe(port, false, "127.0.0.2");
    QVERIFY(probe.send(get("/metrics")));
    const Reply refused = probe.read();
    QCOMPARE(refused.status, 0);
    QVERIFY(refused.closed);
    Raw other(port, false, "127.0.0.3");
    QVERIFY(other.send(get("/metrics")));
    QCOMPARE(other.read().status, 200);
    held.pop_back();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            Raw again(port, false, "127.0.0.2");
            return again.send(get("/metrics")) && again.read().status == 200;
        }(),
        waitMs);
}

namespace {

// A connection that bytes are trickled on.
struct Trickle
{
    std::function<bool(const QByteArray &)> send;
    std::function<bool(int ms)> closedWithin;
};

Trickle trickleOn(Raw &raw)
{
    return {[&raw](const QByteArray &bytes) { return raw.send(bytes); },
            [&raw](int ms) { return raw.closedWithin(ms); }};
}

Trickle trickleOn(HttpsClient::Session &session)
{
    return {[&session](const QByteArray &bytes) { return session.send(bytes); },
            // The peer's close, whatever it sent before (a TLS 1.3 session ticket) left unread.
            [&session](int ms) {
                pollfd p{session.fd(), POLLRDHUP, 0};
                return ::poll(&p, 1, ms) > 0;
            }};
}

// Sends `bytes` one at a time, `everyMs` apart (far more often than evhttp's time-out for a
// read); whether the server closed the connection before they ran out.
bool closedWhileTrickling(const Trickle &on, const QByteArray &bytes, int everyMs)
{
    for (const char byte : bytes) {
        if (!on.send(QByteArray(1, byte)) || on.closedWithin(everyMs))
            return true;
    }
    return false;
}

const QByteArray headersForEver = "GET /metrics HTTP/1.1\r\nX-Slow: " + QByteArray(300, 'a');

} // namespace

void TestWebServer::deadline_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("handshakeMs");
    QTest::addColumn<int>("requestMs");
    QTest::addColumn<QByteArray>("opening");  // sent at once (after the handshake)
    QTest::addColumn<QByteArray>("trickled"); // then a byte every 100 ms
    QTest::addColumn<bool>("closed");         // before the trickle ends; else answered 200
    const QByteArray body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n";
    // A ClientHello's record that announces 16 kB, its bytes trickled.
    const QByteArray hello = QByteArray("\x16\x03\x01\x40\x00", 5) + QByteArray(300, '\0');
    QTest::newRow("headers trickled") << false << 0 << 1000 << QByteArray() << headersForEver << true;
    QTest::newRow("a body trickled") << false << 0 << 1000 << body << QByteArray(300, 'x') << true;
    QTest::newRow("kept alive, the next request trickled")
        << false << 0 << 1000 << get("/metrics") << headersForEver << true;
    QTest::newRow("TLS, a ClientHello trickled") << true << 1000 << 60000 << QByteArray() << hello << true;
    QTest::newRow("TLS, the request trickled after the handshake")
        << true << 500 << 1500 << QByteArray() << headersForEver << true;
    QTest::newRow("TLS, past the handshake's deadline within the request's")
        << true << 300 << 20000 << QByteArray() << get("/metrics") << false;
}

// A request must come whole within its deadline from accept, however the client trickles it;
// a TLS handshake within its own. A kept-alive connection's next request has a deadline of its
// own. Shortened deadlines here; serve's are 10 s and 5 s.
void TestWebServer::deadline()
{
    QFETCH(bool, tls);
    QFETCH(int, handshakeMs);
    QFETCH(int, requestMs);
    QFETCH(QByteArray, opening);
    QFETCH(QByteArray, trickled);
    QFETCH(bool, closed);
    vt480::web::ServerLimits limits;
    limits.handshakeDeadline = std::chrono::milliseconds(handshakeMs);
    limits.requestDeadline = std::chrono::milliseconds(requestMs);
    const auto server = serve(tls ? m_tls.get() : nullptr, "127.0.0.1", true, limits);
    QVERIFY(server);
    const bool handshake = tls && !trickled.startsWith('\x16');
    std::unique_ptr<HttpsClient::Session> session;
    Raw raw(portOf(*server));
    if (handshake) {
        session = m_https->open(portOf(*server));
        QVERIFY(session && session->isOpen());
    }
    const Trickle on = session ? trickleOn(*session) : trickleOn(raw);
    if (!opening.isEmpty()) {
        QVERIFY(on.send(opening));
        if (opening.startsWith("GET"))
            QCOMPARE(raw.read().status, 200);
    }
    QCOMPARE(closedWhileTrickling(on, trickled, 100), closed);
    if (!closed)
        QVERIFY(session->readToEnd().startsWith("HTTP/1.1 200"));
}

// Each request on a kept-alive connection has a deadline of its own: a client that asks again
// and again, each request whole, is answered for longer than one deadline.
void TestWebServer::keptAliveRequestsEachHaveADeadline()
{
    vt480::web::ServerLimits limits;
    limits.requestDeadline = std::chrono::milliseconds(400);
    const auto server = serve(nullptr, "127.0.0.1", true, limits);
    QVERIFY(server);
    Raw connection(portOf(*server));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(3) * limits.requestDeadline.count()) {
        QVERIFY(connection.send(get("/metrics")));
        const Reply reply = connection.read();
        QCOMPARE(reply.status, 200);
        QVERIFY(!reply.closed);
        QVERIFY(!connection.closedWithin(100)); // a pause between scrapes
    }
}

namespace {

// The server's side of a connection of this process, as /proc/self/fd finds it: the socket whose
// local port is `serverPort` and whose peer is `client`'s local address; -1 when none.
int serverSideOf(int client, int serverPort)
{
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr *>(&mine), &size) != 0)
        return -1;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

} // namespace

// Answers go out without waiting for the client's acknowledgement of the last segment.
void TestWebServer::answersNotHeldBack()
{
    for (WebServer *server : {m_open.get(), m_closed.get()}) {
        Raw connection(portOf(*server));
        QVERIFY(connection.send(get("/metrics")));
        QVERIFY(connection.read().status != 0); // accepted and looked at
        const int fd = serverSideOf(connection.fd(), portOf(*server));
        QVERIFY(fd >= 0);
        int on = 0;
        socklen_t size = sizeof on;
        QCOMPARE(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        QCOMPARE(on, 1);
    }
}

namespace {

// As a child of the test, under a low limit of open files: a web server that leaves `reserve`
// descriptors to the rest of its process, its port on stdout, until stdin closes.
int serveAsChild(int reserve)
{
    vt480::Site site;
    vt480::StatusBoard board(site);
    vt480::sys::ListenAddress address;
    address.host = QStringLiteral("127.0.0.1");
    vt480::web::ServerLimits limits;
    limits.reservedDescriptors = reserve;
    QString error;
    const auto server = WebServer::start(address, nullptr, board, error, true, limits);
    if (!server)
        return 2;
    std::printf("%d\n", server->port());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

int openDescriptorsOf(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                   .size());
}

} // namespace

// Under a crowd from many hosts, the web server holds no more descriptors than its limit less
// the reserve it leaves to the rest of the process, and a newcomer from another host is still
// served (the oldest connection of the host that holds the most gives way).
void TestWebServer::descriptorsInReserve()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("no prlimit (util-linux) on this machine");
    constexpr int limit = 96;
    constexpr int reserve = 40;
    QProcess child;
    child.start(prlimit, {QStringLiteral("--nofile=%1:%1").arg(limit), "--",
                          QCoreApplication::applicationFilePath(), "--serve-child",
                          QString::number(reserve)});
    QVERIFY(child.waitForStarted(waitMs));
    const auto stop = qScopeGuard([&child] {
        child.closeWriteChannel();
        if (!child.waitForFinished(waitMs))
            child.kill();
        child.waitForFinished(waitMs);
    });
    QVERIFY(child.waitForReadyRead(waitMs));
    const int port = child.readLine().trimmed().toInt();
    QVERIFY(port > 0);
    std::vector<std::unique_ptr<Raw>> crowd;
    for (int host = 0; host < 8; ++host) {
        const QByteArray from = "127.0.0." + QByteArray::number(10 + host);
        for (int i = 0; i < 20; ++i) {
            crowd.push_back(std::make_unique<Raw>(port, false, from.constData()));
            crowd.back()->send("GET /metrics HTTP/1.1\r\n");
        }
    }
    Raw newcomer(port, false, "127.0.0.2");
    QVERIFY(newcomer.send(get("/metrics")));
    QCOMPARE(newcomer.read().status, 200);
    QVERIFY2(openDescriptorsOf(child.processId()) <= limit - reserve + 2,
             qPrintable(QString::number(openDescriptorsOf(child.processId()))));
}

void TestWebServer::authDelaySteps_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("waitMs"); // right after the last
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("four") << 4 << 0;
    QTest::newRow("five") << 5 << 1000;
    QTest::newRow("six") << 6 << 2000;
    QTest::newRow("eight") << 8 << 8000;
    QTest::newRow("nine") << 9 << 16000;
    QTest::newRow("ten, at the cap") << 10 << 30000;
    QTest::newRow("a thousand") << 1000 << 30000;
}

// A host's wait grows with its failures, doubling from 1 s after 5 up to 30 s; other hosts
// are not slowed.
void TestWebServer::authDelaySteps()
{
    QFETCH(int, failures);
    QFETCH(int, waitMs);
    vt480::web::AuthDelay delays;
    const auto at = vt480::web::AuthDelay::Clock::now();
    for (int i = 0; i < failures; ++i)
        delays.failed("192.0.2.1", at);
    QCOMPARE(delays.wait("192.0.2.1", at).count(), qint64(waitMs));
    QCOMPARE(delays.clean("192.0.2.1", at), failures == 0);
    QCOMPARE(delays.wait("192.0.2.2", at).count(), qint64(0));
    // The wait runs from the last failure.
    QCOMPARE(delays.wait("192.0.2.1", at + std::chrono::milliseconds(waitMs)).count(), qint64(0));
}

// A host quiet for long enough starts afresh; the table holds a bounded number of hosts, the
// one that failed longest ago going first.
void TestWebServer::authDelayForgets()
{
    vt480::web::AuthDelay::Steps steps;
    steps.hosts = 3;
    vt480::web::AuthDelay delays(steps);
    const auto at = vt480::web::AuthDelay::Clock::now();
    for (int i = 0; i < 6; ++i)
        delays.failed("old", at);
    QVERIFY(delays.clean("old", at + std::chrono::minutes(10)));
    for (int i = 0; i < 6; ++i)
        delays.failed("a", at + std::chrono::seconds(1));
    delays.failed("b", at + std::chrono::seconds(2));
    delays.failed("c", at + std::chrono::seconds(3)); // "old" gives way
    QCOMPARE(delays.hosts(), std::size_t(3));
    QVERIFY(delays.clean("old", at + std::chrono::seconds(3)));
    delays.failed("d", at + std::chrono::seconds(4)); // then "a", that failed first
    QCOMPARE(delays.hosts(), std::size_t(3));
    QVERIFY(delays.clean("a", at + std::chrono::seconds(4)));
    QVERIFY(!delays.clean("d", at + std::chrono::seconds(4)));
}

void TestWebServer::checkCost_data()
{
    QTest::addColumn<QList<int>>("costs");
    QTest::addColumn<QList<int>>("tookMs");
    QTest::addColumn<int>("highestMs"); // at cost 12
    QTest::newRow("none yet") << QList<int>{} << QList<int>{} << 0;
    QTest::newRow("cost 4, scaled") << QList<int>{4} << QList<int>{1} << 256;
    QTest::newRow("cost 12 itself") << QList<int>{12} << QList<int>{300} << 300;
    QTest::newRow("the highest's own, then a cheap one") << QList<int>{12, 4} << QList<int>{300, 1} << 300;
    QTest::newRow("a cheap one, then the highest's own") << QList<int>{4, 12} << QList<int>{1, 300} << 300;
    QTest::newRow("a slow one moves it a fifth of the way") << QList<int>{12, 12}
                                                            << QList<int>{300, 800} << 400;
}

void TestWebServer::checkCost()
{
    QFETCH(QList<int>, costs);
    QFETCH(QList<int>, tookMs);
    QFETCH(int, highestMs);
    vt480::web::CheckCost cost(12);
    for (int i = 0; i < costs.size(); ++i)
        cost.observe(costs[i], std::chrono::milliseconds(tookMs[i]));
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(cost.highest()).count(),
             qint64(highestMs));
}

// Credentials that passed are remembered for the host they came from only.
void TestWebServer::rememberedByHost()
{
    const vt480::web::BasicAuth auth({{"prometheus", bcryptHash("scrape-pw", 4).toStdString()}});
    const vt480::web::BasicAuth::Credentials right{"prometheus", "scrape-pw"};
    QVERIFY(auth.check(right.user, right.password, "192.0.2.1"));
    QVERIFY(auth.remembered(right, "192.0.2.1"));
    QVERIFY(!auth.remembered(right, "192.0.2.2"));
    QVERIFY(!auth.remembered({"prometheus", "guess"}, "192.0.2.1"));
}

// A wrong password for a user of cost 4 is answered no sooner than a check of the costliest
// user (cost 12, a few tenths of a second) takes, as the server learnt from its own checks.
void TestWebServer::failedChecksTakeTheCostliestTime()
{
    QString error;
    const auto config = WebConfig::parse("basic_auth_users:\n  cheap: '" + bcryptHash("pw", 4) +
                                             "'\n  dear: '" + bcryptHash("pw", 12) + "'\n",
                                         "web.yml", QDir::tempPath(), error);
    QVERIFY2(config, qPrintable(error));
    const auto server = serve(config.get());
    QVERIFY(server);
    const auto answeredInMs = [&](const QByteArray &user, const QByteArray &password, int status) {
        Raw connection(portOf(*server), false, "127.0.0.5");
        QElapsedTimer clock;
        clock.start();
        if (!connection.send(get("/metrics", basic(user, password))) || connection.read().status != status)
            return qint64(-1);
        return clock.elapsed();
    };
    const qint64 dear = answeredInMs("dear", "pw", 200);
    QVERIFY(dear > 0);
    const qint64 cheap = answeredInMs("cheap", "wrong", 401);
    // Without the wait it is about 1 ms. Half the costly answer, or 50 ms (a check at cost 12
    // takes longer on any machine), leaves room for a loaded machine's delays around it.
    QVERIFY2(cheap >= std::min<qint64>(dear / 2, 50),
             qPrintable(QStringLiteral("%1 ms, against %2").arg(cheap).arg(dear)));
}

// After five failures a host is told 429 with Retry-After, without a check, until its wait is
// over; its remembered credentials still pass at once, and another host is not slowed.
void TestWebServer::slowedHostTold429()
{
    const auto server = serve(m_users.get());
    QVERIFY(server);
    const int port = portOf(*server);
    const auto ask = [port](const char *from, const QByteArray &password) {
        Raw connection(port, false, from);
        connection.send(get("/metrics", basic("prometheus", password)));
        return connection.read();
    };
    QCOMPARE(ask("127.0.0.6", "scrape-pw").status, 200);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(ask("127.0.0.6", "guess").status, 401);
    const Reply slowed = ask("127.0.0.6", "guess");
    QCOMPARE(slowed.status, 429);
    QCOMPARE(slowed.headers.value("retry-after"), QByteArray("1"));
    QCOMPARE(ask("127.0.0.6", "scrape-pw").status, 200); // remembered from this host
    QCOMPARE(ask("127.0.0.7", "scrape-pw").status, 200);
    // Once the wait is over, the host is checked again, and waits longer after another failure.
    int status = 429;
    QElapsedTimer clock;
    clock.start();
    while (status == 429 && clock.elapsed() < waitMs) {
        QTest::qWait(50);
        status = ask("127.0.0.6", "guess").status;
    }
    QCOMPARE(status, 401);
    QCOMPARE(ask("127.0.0.6", "guess").headers.value("retry-after"), QByteArray("2"));
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--serve-child") == 0)
        return serveAsChild(std::atoi(argv[2]));
    // A write on a connection the server closed fails, and the test says so.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    TestWebServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webserver.moc"
