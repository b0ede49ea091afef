// SPDX-License-Identifier: MIT
// vt480 serve's web server in process, plain HTTP, reached with raw sockets as an attacker
// reaches it: the headers of every answer (the server's own errors too), HEAD, 405, 304, an
// Upgrade header, bodies refused before they are read, stalled and trickling connections,
// the password checks' bounded queue (503) and its order under a flood, IPv6, and the web
// configuration's extra headers. TLS is in tst_webtls.
#include "httpsclient.h"
#include "linestate.h"
#include "listenaddress.h"
#include "peers.h"
#include "statuspage.h"
#include "webconfig.h"
#include "webserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        while (clock.elapsed() < ms) {
            if (!fill(int(ms - clock.elapsed())))
                return true;
            m_buffer.clear();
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
    void connectionsWaitUntilAccepted();
    void badHeaders_data();
    void badHeaders();

private:
    // A server on 127.0.0.1 with a free port (or on `host`), with `config` (may be null).
    std::unique_ptr<WebServer> serve(const WebConfig *config, const QString &host = "127.0.0.1",
                                     bool accepting = true);
    static int portOf(const WebServer &server);
    std::unique_ptr<WebConfig> usersConfig(const QByteArray &hash);

    vt480::Site m_site; // no line: the answers' headers are what is looked at
    vt480::StatusBoard m_board{m_site};
    std::unique_ptr<WebConfig> m_users; // "prometheus", at cost 4
    std::unique_ptr<WebServer> m_open;
    std::unique_ptr<WebServer> m_closed;
};

std::unique_ptr<WebServer> TestWebServer::serve(const WebConfig *config, const QString &host,
                                                bool accepting)
{
    vt480::sys::ListenAddress address;
    address.host = host;
    address.ipv6 = host.contains(QLatin1Char(':'));
    QString error;
    auto server = WebServer::start(address, config, m_board, error, accepting);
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

// 300 connections trickle a body and others stall in every part of a request: every scrape
// meanwhile is answered, and the stalled ones are closed by the server's time-out.
void TestWebServer::stalledAndTricklingConnections()
{
    const int port = portOf(*m_closed);
    std::vector<std::unique_ptr<Raw>> trickling;
    for (int i = 0; i < 300; ++i) {
        trickling.push_back(std::make_unique<Raw>(port));
        QVERIFY(trickling.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    }
    const QByteArray stalls[] = {"", "GET /metrics HTTP/1.1\r\nHost", get("/metrics").chopped(2),
                                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"};
    std::vector<std::unique_ptr<Raw>> stalled;
    for (const QByteArray &part : stalls) {
        stalled.push_back(std::make_unique<Raw>(port));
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

// Connections whose passwords failed keep sending wrong ones; a connection's first check goes
// before theirs, so that a correct password is accepted and never told 503.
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
        flood.push_back(std::make_unique<Raw>(port));
        QVERIFY(flood.back()->send(wrong));
    }
    // Each has failed once (or been told 503): from now on each comes again.
    for (auto &f : flood) {
        const int status = f->read().status;
        QVERIFY2(status == 401 || status == 503, qPrintable(QString::number(status)));
        QVERIFY(f->send(wrong));
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        Raw scraper(port);
        QVERIFY(scraper.send(get("/metrics", basic("prometheus", "right-pw"))));
        QCOMPARE(scraper.read().status, 200);
        // The flood goes on meanwhile.
        for (auto &f : flood) {
            const Reply reply = f->read();
            QVERIFY(reply.status == 401 || reply.status == 503);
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
    const auto server = serve(nullptr, host);
    QVERIFY(server);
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
    QTest::newRow("a looser policy") << QByteArray("Content-Security-Policy: default-src *")
                                     << "unknown field Content-Security-Policy";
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

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
