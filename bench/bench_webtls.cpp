// SPDX-License-Identifier: MIT
// vt480 serve with --web-config: what TLS and basic authentication cost a scraper.
//   1. 20 scrapes a second over plain HTTP, then over TLS with a password (a new connection
//      and handshake each): failed scrapes (goal 0), scrape latency median and p99 from the
//      time each was due (goal with TLS and a password: p99 within 10 ms).
//   2. The bcrypt check of a password (cost 10) with the cache of verified credentials and
//      without it (goal: a remembered check under 1 % of a bcrypt check).
//   3. A wrong password for a configured user and for a user that does not exist, with users
//      of bcrypt cost 4, 10 and 12 (the unknown one checked at the highest): the median times
//      (goal: the unknown user within 20 % of the slowest configured user).
//   4. 40 connections (kept open, from 127.0.0.2) flood wrong passwords; a scraper's first correct password,
//      on a new connection, is answered 200 within 1 s (goal), 503s retried; the same with 40
//      flooders that open a new connection for every guess from another host, 127.0.0.2
//      (goal), and from the scraper's own address (no goal); and after a restart, 64 hosts
//      guessing on a new connection each time (goal within 1 s).
//   5. Through the server (users of cost 4 and 12): a wrong password of the cheap user and of an
//      unknown one, each from a host of its own (goal: medians within 20 %).
//   6. One host guessing as fast as it is answered: guesses checked a second past the 5 free
//      ones (goal: 1 at most), the rest told 429.
// usage: bench_webtls [seconds]   (each load step; 20 by default, 5 at least)
#include "basicauth.h"
#include "benchstats.h"
#include "exporter.h"
#include "meter.h"
#include "serveprocess.h"
#include "simmeter.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int scrapeTimeoutS = 10; // Prometheus's default scrape time-out

const QString program = QStringLiteral(VT480_PATH);
constexpr int scrapesPerSecond = 20;
constexpr double tlsP99GoalMs = 10;
constexpr double firstCorrectGoalMs = 1000;
constexpr int flooders = 40;
// Cost 10, as htpasswd -nBC 10 makes: the bcrypt hash of meter-pw.
const char *const passwordHash = "$2b$10$kY3/QRNZHGus/h.AYMpevePvItWxgpMhJsyktdBFwzUIksItE5Zm.";
const char *const credentials = "YWRtaW46bWV0ZXItcHc="; // base64 of admin:meter-pw

// One scrape of /metrics, over TLS when `tls` is set; whether it answered 200 with samples.
bool scrape(int port, SSL_CTX *tls)
{
    const int fd = connectLoopback(port, 0, scrapeTimeoutS);
    if (fd < 0)
        return false;
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Authorization: Basic " + credentials + "\r\nConnection: close\r\n\r\n";
    std::string response;
    char buffer[16384];
    if (tls) {
        SSL *ssl = SSL_new(tls);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) > 0) {
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                response.append(buffer, size_t(n));
        }
        SSL_free(ssl);
        ERR_clear_error();
    } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            response.append(buffer, size_t(n));
    }
    close(fd);
    return response.rfind("HTTP/1.1 200", 0) == 0 && response.find("vt480_up{") != std::string::npos;
}

struct Load
{
    int scrapes = 0;
    int failed = 0;
    std::vector<double> latencyMs;
};

// 20 scrapes a second on a fixed schedule; latency from the time each was due.
Load scrapeLoad(int port, SSL_CTX *tls, int seconds)
{
    Load r;
    const auto start = Clock::now();
    const auto step = std::chrono::microseconds(1000000 / scrapesPerSecond);
    for (int i = 0; i < seconds * scrapesPerSecond; ++i) {
        const auto due = start + i * step;
        std::this_thread::sleep_until(due);
        const bool ok = scrape(port, tls);
        ++r.scrapes;
        r.failed += ok ? 0 : 1;
        r.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    return r;
}

// Starts vt480 serve on `port` with `args` added and runs the load against it; its figures.
bool loadStep(const char *title, const QString &port, const QStringList &args, SSL_CTX *tls,
              int seconds, double *p99)
{
    ServeProcess exporter;
    const ServingAddress address = exporter.launchServing(
        program,
        QStringList{"serve", "--listen", "127.0.0.1:0", "--port", port, "--id", "1,2,7"} + args,
        60000);
    if (!address.isValid()) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", exporter.errors().constData());
        return false;
    }
    // The first passes, so that every scrape has samples.
    const auto ready = Clock::now() + std::chrono::seconds(30);
    while (!scrape(address.port, tls) && Clock::now() < ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Load r = scrapeLoad(address.port, tls, seconds);
    const Stats s = stats(r.latencyMs);
    *p99 = percentile(r.latencyMs, 0.99);
    std::printf("%s\n  scrapes %d, failed %d   goal 0: %s\n", title, r.scrapes, r.failed,
                verdict(r.failed == 0));
    std::printf("  scrape latency from the due time: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                s.median, *p99, s.max);
    return true;
}

// A socket connected to 127.0.0.1:port from another loopback address (127.0.0.2), so that
// the server sees another host; -1 when it cannot connect.
int connectFrom(int port, const char *from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{scrapeTimeoutS, 0};
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A TLS connection to 127.0.0.1:port (from `from` when given), verified; null when the
// handshake fails.
std::unique_ptr<SSL, decltype(&SSL_free)> tlsConnect(int port, SSL_CTX *tls, const char *from = nullptr)
{
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    const int fd = from ? connectFrom(port, from) : connectLoopback(port, 0, scrapeTimeoutS);
    if (fd < 0)
        return ssl;
    ssl.reset(SSL_new(tls));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    // The descriptor goes with the SSL object.
    BIO *bio = BIO_new_socket(fd, BIO_CLOSE);
    SSL_set_bio(ssl.get(), bio, bio);
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        ssl.reset();
    }
    return ssl;
}

// One GET of /metrics as `userColonPassword` on an open connection, kept open; the status, 0
// when none came.
int askOnce(SSL *ssl, const QByteArray &userColonPassword)
{
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                               userColonPassword.toBase64() + "\r\n\r\n";
    if (SSL_write(ssl, request.constData(), int(request.size())) <= 0)
        return 0;
    QByteArray got;
    char buffer[16384];
    int end = -1;
    while ((end = got.indexOf("\r\n\r\n")) < 0) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        got.append(buffer, n);
    }
    const int at = got.toLower().indexOf("content-length:");
    const int length = at < 0 ? 0 : got.mid(at + 15, got.indexOf('\r', at) - at - 15).trimmed().toInt();
    while (got.size() < end + 4 + length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        got.append(buffer, n);
    }
    return got.mid(9, 3).toInt();
}

// Step 4: a new serve, flooded with wrong passwords by `flooders` threads, each on a
// connection kept open or a new one for every guess, from the scraper's address or (`from`)
// another; then the first correct password's time to a 200 (retrying after a 503, on a new
// connection). -1 when it was not answered in 20 s.
double floodStep(const QString &port, const QString &config, SSL_CTX *tls, bool reconnect,
                 const std::vector<std::string> &from = {}, int count = flooders)
{
    ServeProcess exporter;
    const ServingAddress address =
        exporter.launchServing(program,
                               {"serve", "--listen", "127.0.0.1:0", "--port", port, "--id", "1,2,7",
                                "--web-config", config},
                               60000);
    if (!address.isValid()) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", exporter.errors().constData());
        return -2;
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> refused{0}, busy{0};
    std::vector<std::thread> crowd;
    crowd.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const char *host = from.empty() ? nullptr : from[std::size_t(i) % from.size()].c_str();
        crowd.emplace_back([&, host] {
            auto ssl = tlsConnect(address.port, tls, host);
            while (flooding) {
                if (!ssl || reconnect)
                    ssl = tlsConnect(address.port, tls, host);
                const int status = ssl ? askOnce(ssl.get(), "admin:guess") : 0;
                (status == 401 ? refused : busy) += status == 503 || status == 401 || status == 429;
                if (status == 0)
                    ssl.reset();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the flood in full swing
    const int before = refused + busy;
    const auto start = Clock::now();
    int status = 0;
    int tries = 0;
    while (status != 200 && Clock::now() - start < std::chrono::seconds(20)) {
        auto ssl = tlsConnect(address.port, tls);
        status = ssl ? askOnce(ssl.get(), "admin:meter-pw") : 0;
        ++tries;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int during = refused + busy - before;
    flooding = false;
    for (std::thread &t : crowd)
        t.join();
    std::printf("  %d flooders, %s%s: %d wrong passwords answered (%.0f/s while the scraper "
                "waited; %d of all answered 503 or 429), the scraper's first correct password "
                "answered %d after %.1f ms and %d tries\n",
                count, reconnect ? "a new connection for every guess" : "connections kept open",
                from.empty() ? "" : from.size() == 1 ? ", from another host" : ", from 64 other hosts",
                refused + busy, seconds > 0 ? during / seconds : 0, busy.load(), status, ms, tries);
    return status == 200 ? ms : -1;
}

// The mean time of one check of the right password, `n` times.
double checkMs(const vt480::web::BasicAuth &auth, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!auth.check("admin", "meter-pw"))
            return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// A real bcrypt hash of `password` at `cost`, as htpasswd -nBC makes one.
std::string bcryptHash(const char *password, int cost)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt))
        return {};
    const char *hash = crypt_rn(password, salt, &data, int(sizeof data));
    return hash ? hash : std::string();
}

// The median time of `n` checks of a wrong password as `user`.
double wrongPasswordMs(const vt480::web::BasicAuth &auth, const std::string &user, int n)
{
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        if (auth.check(user, "not-the-password"))
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return stats(ms).median;
}

// Step 3; false when a hash could not be made.
bool unknownUserTiming()
{
    std::map<std::string, std::string> users;
    for (int cost : {4, 10, 12}) {
        const std::string hash = bcryptHash("pw", cost);
        if (hash.empty())
            return false;
        users["cost" + std::to_string(cost)] = hash;
    }
    const vt480::web::BasicAuth auth(users, 0);
    constexpr int n = 7;
    double slowest = 0;
    for (const auto &user : users) {
        const double ms = wrongPasswordMs(auth, user.first, n);
        slowest = std::max(slowest, ms);
        std::printf("wrong password, user of %s: median %.1f ms\n", user.first.c_str(), ms);
    }
    const double unknown = wrongPasswordMs(auth, "nobody", n);
    std::printf("wrong password, unknown user: median %.1f ms, %.2fx the slowest user   goal "
                "within 20 %%: %s\n",
                unknown, unknown / slowest,
                verdict(unknown > 0 && std::abs(unknown / slowest - 1) <= 0.2));
    return true;
}

// A serve with `config`, for `run` to use at the port it serves on; false when it did not start.
bool withServe(const QString &port, const QString &config, const std::function<void(int)> &run)
{
    ServeProcess exporter;
    const ServingAddress address =
        exporter.launchServing(program,
                               {"serve", "--listen", "127.0.0.1:0", "--port", port, "--id", "1,2,7",
                                "--web-config", config},
                               60000);
    if (!address.isValid()) {
        std::fprintf(stderr, "vt480 serve did not start: %s\n", exporter.errors().constData());
        return false;
    }
    run(address.port);
    return true;
}

// The time of one request as `userColonPassword` from `from`, its handshake left out; -1 when it
// was not answered `status`.
double answerMs(int port, SSL_CTX *tls, const char *from, const QByteArray &userColonPassword, int status)
{
    const auto ssl = tlsConnect(port, tls, from);
    if (!ssl)
        return -1;
    const auto start = Clock::now();
    const int got = askOnce(ssl.get(), userColonPassword);
    return got == status ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// Step 5: through the server, users of cost 4 and 12: the median answer to a wrong password of
// the cheap user and of an unknown one, each from a host of its own (none slowed down).
bool servedTiming(const QString &port, const QString &dir, SSL_CTX *tls)
{
    const std::string cheap = bcryptHash("pw", 4), dear = bcryptHash("pw", 12);
    QFile config(QDir(dir).filePath(QStringLiteral("users.yml")));
    if (cheap.empty() || dear.empty() || !config.open(QIODevice::WriteOnly))
        return false;
    config.write(QByteArray("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                            "basic_auth_users:\n  cheap: ") + cheap.c_str() + "\n  dear: " + dear.c_str() + "\n");
    config.close();
    return withServe(port, config.fileName(), [&](int at) {
        answerMs(at, tls, "127.0.0.99", "dear:pw", 200); // the server learns what cost 12 takes
        std::vector<double> cheapMs, unknownMs;
        for (int i = 0; i < 7; ++i) {
            const std::string a = "127.0.0." + std::to_string(100 + i), b = "127.0.0." + std::to_string(120 + i);
            cheapMs.push_back(answerMs(at, tls, a.c_str(), "cheap:wrong", 401));
            unknownMs.push_back(answerMs(at, tls, b.c_str(), "nobody:wrong", 401));
        }
        const double c = stats(cheapMs).median, u = stats(unknownMs).median;
        std::printf("served: wrong password, user of cost 4: median %.1f ms; unknown user (checked at "
                    "cost 12): median %.1f ms   goal within 20 %%: %s\n",
                    c, u, verdict(c > 0 && u > 0 && std::abs(c / u - 1) <= 0.2));
    });
}

// Step 6: one host guessing as fast as it is answered, a new connection for each guess, for
// `seconds`: the guesses checked (401) and those told to wait (429), a second.
bool guessRate(const QString &port, const QString &config, SSL_CTX *tls, int seconds)
{
    return withServe(port, config, [&](int at) {
        int checked = 0, slowed = 0;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            const auto ssl = tlsConnect(at, tls, "127.0.0.3");
            const int status = ssl ? askOnce(ssl.get(), "admin:guess") : 0;
            checked += status == 401;
            slowed += status == 429;
        }
        const double rate = double(std::max(0, checked - 5)) / seconds;
        std::printf("one host guessing for %d s: %d guesses checked, %d told 429 (%.1f/s); checked "
                    "a second after the 5 free: %.2f   goal <= 1: %s\n",
                    seconds, checked, slowed, double(slowed) / seconds, rate, verdict(rate <= 1));
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 20);
    QTemporaryDir dir;
    const TestCa ca(dir.path());
    if (!ca.makeCa(QStringLiteral("ca")) ||
        !ca.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("IP:127.0.0.1")))
        return 2;
    QFile config(dir.filePath(QStringLiteral("web.yml")));
    if (!config.open(QIODevice::WriteOnly))
        return 2;
    config.write(QByteArray("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                            "basic_auth_users:\n  admin: ") + passwordHash + "\n");
    config.close();

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(tls.get(), QFile::encodeName(ca.pem(QStringLiteral("ca"))).constData(),
                                  nullptr);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);

    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter({1, 2, 7}));
    if (!sim)
        return 2;
    std::printf("bench_webtls: %d scrapes a second for %d s a step, three meters\n",
                scrapesPerSecond, seconds);
    double plainP99 = 0, tlsP99 = 0;
    if (!loadStep("plain HTTP:", sim->devicePath(), {}, nullptr, seconds, &plainP99) ||
        !loadStep("TLS and basic auth:", sim->devicePath(), {"--web-config", config.fileName()},
                  tls.get(), seconds, &tlsP99))
        return 2;
    std::printf("  TLS and basic auth p99 %.2f ms against plain %.2f ms   goal within %.0f ms: %s\n",
                tlsP99, plainP99, tlsP99GoalMs, verdict(tlsP99 <= tlsP99GoalMs));

    const std::map<std::string, std::string> users{{"admin", passwordHash}};
    const vt480::web::BasicAuth cached(users);
    const vt480::web::BasicAuth uncached(users, 0);
    const double bcryptMs = checkMs(uncached, 10);
    const bool first = cached.check("admin", "meter-pw"); // the one bcrypt check, remembered
    const double cachedMs = first ? checkMs(cached, 200) : -1;
    std::printf("password check: bcrypt (cost 10) %.2f ms, remembered %.4f ms (%zu bcrypt run for "
                "201 checks)   goal under 1 %% of bcrypt: %s\n",
                bcryptMs, cachedMs, cached.bcryptRuns(), verdict(cachedMs >= 0 && cachedMs < bcryptMs / 100));
    if (!unknownUserTiming())
        return 2;
    std::printf("%d connections flood wrong passwords (cost 10):\n", flooders);
    // From another host: the scraper's own would be slowed down by the failures with it.
    const double keptOpen =
        floodStep(sim->devicePath(), config.fileName(), tls.get(), false, {"127.0.0.2"});
    const double reconnecting = floodStep(sim->devicePath(), config.fileName(), tls.get(), true);
    const double otherHost =
        floodStep(sim->devicePath(), config.fileName(), tls.get(), true, {"127.0.0.2"});
    std::vector<std::string> hosts;
    hosts.reserve(64);
    for (int i = 0; i < 64; ++i)
        hosts.push_back("127.0.0." + std::to_string(10 + i));
    const double afterRestart =
        floodStep(sim->devicePath(), config.fileName(), tls.get(), true, hosts, 64);
    if (keptOpen < -1 || reconnecting < -1 || otherHost < -1)
        return 2;
    std::printf("  first correct password, flooders on open connections: %.1f ms   goal <= %.0f "
                "ms: %s\n",
                keptOpen, firstCorrectGoalMs, verdict(keptOpen >= 0 && keptOpen <= firstCorrectGoalMs));
    std::printf("  first correct password, flooders reconnecting from another host: %.1f ms   "
                "goal <= %.0f ms: %s\n",
                otherHost, firstCorrectGoalMs, verdict(otherHost >= 0 && otherHost <= firstCorrectGoalMs));
    std::printf("  first correct password, flooders reconnecting from the scraper's own address: "
                "%.1f ms (no goal)\n",
                reconnecting);
    std::printf("  first correct password after a restart, 64 hosts guessing: %.1f ms   goal <= "
                "%.0f ms: %s\n",
                afterRestart, firstCorrectGoalMs,
                verdict(afterRestart >= 0 && afterRestart <= firstCorrectGoalMs));
    if (!servedTiming(sim->devicePath(), dir.path(), tls.get()) ||
        !guessRate(sim->devicePath(), config.fileName(), tls.get(), seconds))
        return 2;
    return missedGoals() ? 1 : 0;
}
