// SPDX-License-Identifier: MIT
// vt480 serve --web-config: TLS and basic authentication. The credential check in process; then
// the program with a CA, server and client certificates made by openssl: curl refused in each
// way that must be refused, TLS and passwords each alone, the default minimum TLS version, each
// kind of client certificate check, the other keys of the exporters' web configuration (cipher
// suites, curves, versions, allowed names, inline PEM) each as a client sees it, a file with
// every key, a real Prometheus scraping over HTTPS with a client certificate and a password,
// and the configuration files that must stop serve before it listens.
#include "peers.h"
#include "basicauth.h"

#include "childprocess.h"
#include "exporter.h"
#include "meter.h"
#include "prometheus.h"
#include "simmeter.h"
#include "testca.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <map>
#include <memory>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int startTimeoutMs = 60000;

// Bcrypt hashes (cost 4, to keep the tests quick) of "meter-pw" and "scrape-pw".
const char *const meterPwHash = "$2y$04$xpACLpJQD42azaprE0q/Rurh3QK3lCLgza1XC1RuiNYNM0nPCZ8PS";
const char *const scrapePwHash = "$2b$04$5x1N2sDte.KHWRGalNNstuA/Tud3ynRH2c4qIAXME4O6XWvoPOGka";

// The configuration of the served exporter: TLS with verified client certificates, two users.
const QByteArray servedConfig = QByteArray("tls_server_config:\n"
                                           "  cert_file: server.pem\n"
                                           "  key_file: server.key\n"
                                           "  client_auth_type: RequireAndVerifyClientCert\n"
                                           "  client_ca_file: ca.pem\n"
                                           "  min_version: TLS13\n"
                                           "basic_auth_users:\n"
                                           "  admin: ") +
                                meterPwHash + "\n  prometheus: '" + scrapePwHash + "'\n";
// TLS alone: the server's certificate and key, nothing more.
const QByteArray serverTls =
    "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";

QByteArray basic(const QByteArray &userColonPassword)
{
    return "Basic " + userColonPassword.toBase64();
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A PEM text as a YAML block's lines.
QByteArray indented(const QByteArray &pem)
{
    QByteArray out;
    for (const QByteArray &line : pem.trimmed().split('\n'))
        out += "    " + line + "\n";
    return out;
}

// What curl got: the HTTP status (0: no HTTP answer at all), the headers and the body; its
// exit code and its error message.
struct CurlResult
{
    int status = 0;
    QByteArray response;
    int exitCode = -1;
    QByteArray error;

    // Whether the server's TLS refused the connection: in the handshake (35), or, with TLS 1.3,
    // just after it as curl sends or reads (55, 56). Not a failure of curl's own, such as a key
    // it cannot load (58).
    bool refusedByTls() const
    {
        return status == 0 && (exitCode == 35 || exitCode == 55 || exitCode == 56);
    }
    // Its exit code and message, for a failure.
    QByteArray said() const { return QByteArray::number(exitCode) + ": " + error; }
};

} // namespace

class TestWebTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void credentials_data();
    void credentials();
    void unknownUserCostsTheHighest_data();
    void unknownUserCostsTheHighest();
    void verifiedCredentialsRemembered();
    void refused_data();
    void refused();
    void everyPathAsksForCredentials();
    void eitherAlone_data();
    void eitherAlone();
    void defaultMinimumVersion_data();
    void defaultMinimumVersion();
    void tls12Suites_data();
    void tls12Suites();
    void clientAuthTypes_data();
    void clientAuthTypes();
    void toolkitKeys_data();
    void toolkitKeys();
    void everyToolkitKey();
    void prometheusScrapes();
    void withoutDevelopmentNames();
    void badConfig_data();
    void badConfig();
    void emptyConfigIsSaid();
    void rateLimit_data();
    void rateLimit();
    void policyReplaced();
    void oversizedConfigRefused();

private:
    CurlResult curl(const ServingAddress &at, const QStringList &args,
                    const QString &path = QStringLiteral("/metrics"));
    QString file(const QString &name) const { return QDir(m_dir.path()).filePath(name); }
    // A vt480 serve with this web configuration (in the certificates' folder) and no meter,
    // started at its first use and kept for the cases after it; invalid when it did not start.
    ServingAddress served(const QByteArray &config);

    struct Served
    {
        std::unique_ptr<ChildProcess> process;
        ServingAddress address;
    };

    QTemporaryDir m_dir;
    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<SimMeter> m_sim;
    ChildProcess m_exporter;
    QByteArray m_errors;
    ServingAddress m_address;
    QString m_curl;
    std::map<QByteArray, Served> m_served; // by configuration
};

void TestWebTls::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    VT480_REQUIRE_PEER(TestCa::openssl(), "openssl", "openssl");
    m_curl = peers::find(QStringLiteral("curl"));
    QVERIFY(m_dir.isValid());
    m_ca = std::make_unique<TestCa>(m_dir.path());
    QVERIFY(m_ca->makeCa(QStringLiteral("ca")));
    QVERIFY(m_ca->makeCa(QStringLiteral("other-ca")));
    QVERIFY(m_ca->issue(QStringLiteral("ca"), QStringLiteral("server"),
                        QStringLiteral("DNS:localhost,IP:127.0.0.1")));
    QVERIFY(m_ca->issue(QStringLiteral("ca"), QStringLiteral("client")));
    QVERIFY(m_ca->issue(QStringLiteral("other-ca"), QStringLiteral("stranger")));
    QVERIFY(m_ca->issue(QStringLiteral("ca"), QStringLiteral("named"),
                        QStringLiteral("DNS:scraper.example,IP:10.1.2.3,email:ops@example.org")));
    QVERIFY(m_ca->issue(QStringLiteral("other-ca"), QStringLiteral("named-stranger"),
                        QStringLiteral("DNS:scraper.example")));
    QVERIFY(writeFile(file(QStringLiteral("web.yml")), servedConfig));
    for (const auto &[name, mode] : {std::pair{"open.key", 0644}, std::pair{"group.key", 0660}}) {
        const QString key = file(QLatin1String(name));
        QVERIFY(QFile::copy(file(QStringLiteral("server.key")), key));
        QCOMPARE(::chmod(QFile::encodeName(key).constData(), mode_t(mode)), 0);
    }
    QVERIFY(QFile::link(file(QStringLiteral("open.key")), file(QStringLiteral("linked.key"))));

    m_sim = startMeter();
    QVERIFY(m_sim);
    // Started elsewhere than the configuration's folder: its paths are taken from that folder.
    m_exporter.setWorkingDirectory(QDir::rootPath());
    m_exporter.start(program, {"serve", "--listen", "127.0.0.1:0", "--port", m_sim->devicePath(),
                               "--interval", "0.2", "--web-config", file(QStringLiteral("web.yml"))});
    QVERIFY(m_exporter.waitForStarted(startTimeoutMs));
    m_address = waitForServing(m_exporter, m_errors, startTimeoutMs);
    QVERIFY2(m_address.isValid(), m_errors.constData());
    QVERIFY(m_address.tls);
    connect(&m_exporter, &QProcess::readyReadStandardError, this,
            [this] { m_errors += m_exporter.readAllStandardError(); });
}

void TestWebTls::cleanupTestCase()
{
    m_served.clear();
    if (m_exporter.state() == QProcess::Running)
        QVERIFY(m_exporter.end(startTimeoutMs));
    // Nothing secret in what it said.
    QVERIFY2(!m_errors.contains("meter-pw") && !m_errors.contains("$2"), m_errors.constData());
}

void TestWebTls::credentials_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("right, $2y$") << basic("admin:meter-pw") << true;
    QTest::newRow("right, $2b$") << basic("prometheus:scrape-pw") << true;
    QTest::newRow("scheme in lower case") << "basic " + QByteArray("admin:meter-pw").toBase64() << true;
    QTest::newRow("colon in the password") << basic("admin:meter-pw:") << false;
    QTest::newRow("wrong password") << basic("admin:meter-px") << false;
    QTest::newRow("the other user's password") << basic("admin:scrape-pw") << false;
    QTest::newRow("unknown user") << basic("root:meter-pw") << false;
    QTest::newRow("empty") << basic(":") << false;
    QTest::newRow("no colon") << basic("adminmeter-pw") << false;
    QTest::newRow("right, then more after a NUL") << basic(QByteArray("admin:meter-pw\0x", 16)) << false;
    QTest::newRow("not base64") << QByteArray("Basic admin:meter-pw") << false;
    QTest::newRow("other scheme") << "Bearer " + QByteArray("admin:meter-pw").toBase64() << false;
    QTest::newRow("none") << QByteArray() << false;
}

void TestWebTls::credentials()
{
    QFETCH(QByteArray, authorization);
    QFETCH(bool, allowed);
    const vt480::web::BasicAuth auth({{"admin", meterPwHash}, {"prometheus", scrapePwHash}});
    QCOMPARE(auth.allows(authorization.isNull() ? nullptr : authorization.constData()), allowed);
}

void TestWebTls::unknownUserCostsTheHighest_data()
{
    QTest::addColumn<QList<int>>("costs"); // of the users' hashes
    QTest::addColumn<int>("unknownCost");
    QTest::newRow("4") << QList<int>{4} << 4;
    QTest::newRow("10") << QList<int>{10} << 10;
    QTest::newRow("12") << QList<int>{12} << 12;
    QTest::newRow("4 and 12") << QList<int>{4, 12} << 12;
}

// A user that is not configured is checked at the highest cost there is, so that a wrong name
// takes as long as a wrong password of the slowest user (bench_webtls times it).
void TestWebTls::unknownUserCostsTheHighest()
{
    QFETCH(QList<int>, costs);
    QFETCH(int, unknownCost);
    std::map<std::string, std::string> users;
    for (int cost : costs)
        users["user" + std::to_string(cost)] =
            QStringLiteral("$2y$%1$").arg(cost, 2, 10, QLatin1Char('0')).toStdString() +
            std::string(53, 'a');
    const vt480::web::BasicAuth auth(users);
    QCOMPARE(auth.unknownUserCost(), unknownCost);
}

void TestWebTls::verifiedCredentialsRemembered()
{
    const vt480::web::BasicAuth auth({{"admin", meterPwHash}, {"prometheus", scrapePwHash}}, 1);
    for (int i = 0; i < 5; ++i)
        QVERIFY(auth.check("admin", "meter-pw"));
    QCOMPARE(auth.bcryptRuns(), std::size_t(1));
    // A wrong password of a remembered user is checked, and refused, every time.
    QVERIFY(!auth.check("admin", "meter-px"));
    QVERIFY(!auth.check("admin", "meter-px"));
    QCOMPARE(auth.bcryptRuns(), std::size_t(3));
    // Bounded: a second user's credentials push the first one's out.
    QVERIFY(auth.check("prometheus", "scrape-pw"));
    QVERIFY(auth.check("admin", "meter-pw"));
    QCOMPARE(auth.bcryptRuns(), std::size_t(5));
}

CurlResult TestWebTls::curl(const ServingAddress &at, const QStringList &args, const QString &path)
{
    // -w after -i: the status code on a line of its own at the end, 000 with no HTTP answer.
    const ProcessRun run = runProcess(
        m_curl,
        QStringList{"-sS", "-i", "--max-time", "30", "--cacert", m_ca->pem(QStringLiteral("ca")),
                    "-w", "\n%{http_code}"} +
            args + QStringList{at.url(path).toString()},
        {}, startTimeoutMs);
    CurlResult r;
    const int end = run.out.lastIndexOf('\n');
    r.status = run.out.mid(end + 1).toInt();
    r.response = run.out.left(qMax(end, 0));
    r.exitCode = run.exitCode;
    r.error = run.err;
    return r;
}

ServingAddress TestWebTls::served(const QByteArray &config)
{
    Served &s = m_served[config];
    if (s.process)
        return s.address;
    const QString path = file(QStringLiteral("served-%1.yml").arg(m_served.size()));
    s.process = std::make_unique<ChildProcess>();
    QByteArray err;
    // Private, as a file that may hold a key must be.
    if (writeFile(path, config) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)) {
        // A port that is not there is waited for: the web side serves all the same.
        s.process->start(program, {"serve", "--listen", "127.0.0.1:0", "--port",
                                   file("no-such-port"), "--web-config", path});
        if (s.process->waitForStarted(startTimeoutMs))
            s.address = waitForServing(*s.process, err, startTimeoutMs);
    }
    if (!s.address.isValid())
        qWarning("vt480 serve did not start: %s", err.constData());
    // Read on, so that its messages never fill the pipe.
    QProcess *p = s.process.get();
    connect(p, &QProcess::readyReadStandardError, p, [p] { p->readAllStandardError(); });
    return s.address;
}

void TestWebTls::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    const QStringList client{"--cert", file("client.pem"), "--key", file("client.key")};
    const QStringList user{"-u", "prometheus:scrape-pw"};
    QTest::newRow("all given") << client + user << 200;
    QTest::newRow("no credentials") << client << 401;
    QTest::newRow("wrong password") << client + QStringList{"-u", "prometheus:scrape-px"} << 401;
    QTest::newRow("no client certificate") << user << 0;
    QTest::newRow("client certificate of another CA")
        << QStringList{"--cert", file("stranger.pem"), "--key", file("stranger.key")} + user << 0;
    QTest::newRow("older TLS than the minimum") << client + user + QStringList{"--tls-max", "1.2"} << 0;
}

void TestWebTls::refused()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const CurlResult r = curl(m_address, args);
    QCOMPARE(r.status, status);
    QCOMPARE(r.response.contains("vt480_port_up"), status == 200);
    if (status == 0)
        QVERIFY2(r.refusedByTls(), r.said().constData());
}

void TestWebTls::everyPathAsksForCredentials()
{
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const QStringList client{"--cert", file("client.pem"), "--key", file("client.key")};
    for (const char *path : {"/", "/metrics", "/readings.json", "/history.json", "/exchanges.json",
                             "/status.js", "/lib/chart.js", "/nothing-here"}) {
        for (const QStringList &how : {QStringList(), QStringList{"-I"}, QStringList{"-X", "POST"}}) {
            const CurlResult r = curl(m_address, client + how, QLatin1String(path));
            QVERIFY2(r.status == 401, qPrintable(QStringLiteral("%1 %2: %3")
                                                     .arg(how.join(QLatin1Char(' ')), path)
                                                     .arg(r.status)));
            QVERIFY2(r.response.contains("\r\nWWW-Authenticate: Basic realm=\"vt480\""), path);
            for (const auto &[name, value] : securityHeaders)
                QVERIFY2(r.response.contains("\r\n" + name + ": " + value + "\r\n"),
                         name.constData());
            const QByteArray body = r.response.mid(r.response.indexOf("\r\n\r\n") + 4);
            QVERIFY2(body.isEmpty() || body == "unauthorized\n", body.constData());
        }
    }
    // Plain HTTP to the TLS port: no HTTP answer at all.
    const ProcessRun plain =
        runProcess(m_curl, {"-s", "--max-time", "30", "-w", "%{http_code}", "-u", "prometheus:scrape-pw",
                            m_address.url(QStringLiteral("/metrics")).toString().replace("https:", "http:")},
                   {}, startTimeoutMs);
    QCOMPARE(plain.out, QByteArray("000"));
}

void TestWebTls::eitherAlone_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    const QByteArray users = QByteArray("basic_auth_users:\n  prometheus: ") + scrapePwHash + "\n";
    QTest::newRow("users over plain HTTP, no credentials") << users << QStringList() << 401;
    QTest::newRow("users over plain HTTP, wrong password")
        << users << QStringList{"-u", "prometheus:scrape-px"} << 401;
    QTest::newRow("users over plain HTTP, right password")
        << users << QStringList{"-u", "prometheus:scrape-pw"} << 200;
    QTest::newRow("TLS without users, no credentials") << serverTls << QStringList() << 200;
}

void TestWebTls::eitherAlone()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const ServingAddress at = served(config);
    QVERIFY(at.isValid());
    QCOMPARE(at.tls, config.startsWith("tls_server_config:"));
    const CurlResult r = curl(at, args);
    QVERIFY2(r.status == status, r.said().constData());
    QCOMPARE(r.response.contains("vt480_port_up"), status == 200);
    QCOMPARE(r.response.contains("\r\nWWW-Authenticate: Basic"), status == 401);
}

void TestWebTls::defaultMinimumVersion_data()
{
    QTest::addColumn<QString>("tlsMax"); // the newest version curl may use
    QTest::addColumn<bool>("accepted");
    QTest::newRow("TLS 1.1") << "1.1" << false;
    QTest::newRow("TLS 1.2") << "1.2" << true;
}

void TestWebTls::defaultMinimumVersion()
{
    QFETCH(QString, tlsMax);
    QFETCH(bool, accepted);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const ServingAddress at = served(serverTls); // no min_version
    QVERIFY(at.isValid());
    const CurlResult r = curl(at, {"--tls-max", tlsMax});
    if (accepted) {
        QVERIFY2(r.status == 200, r.said().constData());
        return;
    }
    // Refused for its version (the server's protocol_version alert), not for anything else
    // that OpenSSL may refuse in an old version.
    QCOMPARE(r.exitCode, 35);
    QVERIFY2(r.error.contains("alert protocol version"), r.error.constData());
}

void TestWebTls::tls12Suites_data()
{
    QTest::addColumn<QString>("suites"); // as openssl s_client -cipher takes them
    QTest::addColumn<bool>("accepted");
    QTest::newRow("ECDHE, AES-GCM") << "ECDHE-ECDSA-AES128-GCM-SHA256" << true;
    QTest::newRow("ECDHE, AES-256-GCM") << "ECDHE-ECDSA-AES256-GCM-SHA384" << true;
    QTest::newRow("ECDHE, ChaCha20-Poly1305") << "ECDHE-ECDSA-CHACHA20-POLY1305" << true;
    QTest::newRow("ECDHE, CBC with SHA-1") << "ECDHE-ECDSA-AES128-SHA" << false;
    QTest::newRow("ECDHE, CBC with SHA-384") << "ECDHE-ECDSA-AES256-SHA384" << false;
    QTest::newRow("no forward secrecy, AES-GCM") << "AES128-GCM-SHA256:AES256-GCM-SHA384" << false;
    QTest::newRow("no forward secrecy, CBC") << "AES128-SHA:AES256-SHA256" << false;
}

// TLS 1.2 by default: only ECDHE with AEAD ciphers, whatever suites the client offers.
void TestWebTls::tls12Suites()
{
    QFETCH(QString, suites);
    QFETCH(bool, accepted);
    const ServingAddress at = served(serverTls);
    QVERIFY(at.isValid());
    QProcess client;
    client.start(TestCa::openssl(), {"s_client", "-connect", at.hostPort(), "-tls1_2", "-cipher",
                                     suites, "-servername", "localhost"});
    QVERIFY(client.waitForStarted());
    client.closeWriteChannel(); // ends once the handshake is over, or refused
    QVERIFY(client.waitForFinished(60000));
    const QByteArray said = client.readAllStandardOutput() + client.readAllStandardError();
    QCOMPARE(client.exitCode() == 0 && said.contains("Cipher is "), accepted);
    if (!accepted)
        QVERIFY2(said.contains("handshake failure") || said.contains("no cipher"), said.constData());
}

void TestWebTls::clientAuthTypes_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("client"); // its certificate: none, ours or a stranger's
    QTest::addColumn<bool>("accepted");
    const auto add = [](const char *type, bool none, bool ours, bool stranger) {
        QTest::addRow("%s, no certificate", type) << type << "" << none;
        QTest::addRow("%s, of our CA", type) << type << "client" << ours;
        QTest::addRow("%s, of another CA", type) << type << "stranger" << stranger;
    };
    add("NoClientCert", true, true, true);
    add("RequestClientCert", true, true, true);
    add("RequireAnyClientCert", false, true, true);
    add("VerifyClientCertIfGiven", true, true, false);
    add("RequireAndVerifyClientCert", false, true, false);
    // Without client_ca_file, the system's CAs verify, as the toolkit's Go does: the test's
    // own CA is not among them.
    add("VerifyClientCertIfGiven, the system's CAs", true, false, false);
    add("RequireAndVerifyClientCert, the system's CAs", false, false, false);
}

void TestWebTls::clientAuthTypes()
{
    QFETCH(QString, type);
    QFETCH(QString, client);
    QFETCH(bool, accepted);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const QString systemCas = QStringLiteral(", the system's CAs");
    QByteArray config = serverTls + "  client_auth_type: " + QString(type).remove(systemCas).toUtf8() + "\n";
    if (type.contains(QLatin1String("Verify")) && !type.endsWith(systemCas))
        config += "  client_ca_file: ca.pem\n";
    const ServingAddress at = served(config);
    QVERIFY(at.isValid());
    const CurlResult r = curl(at, client.isEmpty() ? QStringList()
                                                   : QStringList{"--cert", m_ca->pem(client),
                                                                 "--key", m_ca->key(client)});
    if (accepted)
        QVERIFY2(r.status == 200, r.said().constData());
    else
        QVERIFY2(r.refusedByTls(), r.said().constData());
}

void TestWebTls::toolkitKeys_data()
{
    QTest::addColumn<QByteArray>("config"); // after serverTls
    QTest::addColumn<QStringList>("args");  // of curl, beside -v
    QTest::addColumn<QByteArray>("said");   // in what curl says; empty: refused in TLS
    const QStringList tls12{"--tls-max", "1.2"};
    const auto ciphers = [&](const char *list) { return tls12 + QStringList{"--ciphers", list}; };
    const QByteArray one = "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n";
    QTest::newRow("cipher suite listed") << one << ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
                                         << QByteArray("TLSv1.2 / ECDHE-ECDSA-AES128-GCM-SHA256");
    QTest::newRow("cipher suite not listed") << one << ciphers("ECDHE-ECDSA-AES256-GCM-SHA384") << QByteArray();
    QTest::newRow("cipher suites leave TLS 1.3 alone") << one << QStringList() << QByteArray("TLSv1.3 / ");
    QTest::newRow("TLS 1.3 suites alone: no TLS 1.2")
        << QByteArray("  cipher_suites: [TLS_AES_256_GCM_SHA384]\n") << tls12 << QByteArray();
    const QByteArray two = "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
                           "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n";
    const QStringList chachaFirst = ciphers("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256");
    QTest::newRow("server's order by default") << two << chachaFirst << QByteArray("/ ECDHE-ECDSA-AES128-GCM-SHA256");
    QTest::newRow("server's order") << two + "  prefer_server_cipher_suites: true\n" << chachaFirst
                                    << QByteArray("/ ECDHE-ECDSA-AES128-GCM-SHA256");
    QTest::newRow("client's order") << two + "  prefer_server_cipher_suites: false\n" << chachaFirst
                                    << QByteArray("/ ECDHE-ECDSA-CHACHA20-POLY1305");
    const QByteArray p384 = "  curve_preferences: [CurveP384]\n";
    QTest::newRow("curve listed") << p384 << QStringList{"--curves", "P-384"} << QByteArray("TLSv1.3");
    QTest::newRow("curve not listed") << p384 << QStringList{"--curves", "X25519:P-256"} << QByteArray();
    QTest::newRow("curve not listed, TLS 1.2") << p384 << tls12 + QStringList{"--curves", "P-256"} << QByteArray();
    const QByteArray x25519 = "  curve_preferences: [X25519, CurveP521]\n";
    QTest::newRow("X25519 listed") << x25519 << QStringList{"--curves", "X25519"} << QByteArray("TLSv1.3");
    QTest::newRow("P-256 not listed") << x25519 << QStringList{"--curves", "P-256"} << QByteArray();
    const QByteArray max12 = "  max_version: TLS12\n";
    QTest::newRow("max version: the newest that is left") << max12 << QStringList() << QByteArray("TLSv1.2 / ");
    QTest::newRow("max version: newer refused") << max12 << QStringList{"--tlsv1.3"} << QByteArray();
    const QByteArray sans = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                            "  client_allowed_sans:\n";
    const auto cert = [this](const char *name) {
        return QStringList{"--cert", m_ca->pem(QLatin1String(name)), "--key", m_ca->key(QLatin1String(name))};
    };
    QTest::newRow("allowed by DNS name") << sans + "    - other.example\n    - scraper.example\n"
                                         << cert("named") << QByteArray("HTTP/1.1 200");
    QTest::newRow("allowed by address") << sans + "    - 10.1.2.3\n" << cert("named") << QByteArray("HTTP/1.1 200");
    QTest::newRow("allowed by e-mail") << sans + "    - ops@example.org\n" << cert("named") << QByteArray("HTTP/1.1 200");
    QTest::newRow("names not allowed") << sans + "    - other.example\n    - 10.1.2.4\n" << cert("named") << QByteArray();
    QTest::newRow("no names at all") << sans + "    - scraper.example\n" << cert("client") << QByteArray();
    QTest::newRow("allowed name, other CA") << sans + "    - scraper.example\n" << cert("named-stranger") << QByteArray();
    QTest::newRow("no certificate") << sans + "    - scraper.example\n" << QStringList() << QByteArray();
}

void TestWebTls::toolkitKeys()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, said);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const ServingAddress at = served(serverTls + config);
    QVERIFY(at.isValid());
    const CurlResult r = curl(at, QStringList{"-v"} + args);
    if (said.isEmpty()) {
        QVERIFY2(r.refusedByTls(), r.said().constData());
        return;
    }
    QVERIFY2(r.status == 200, r.said().constData());
    QVERIFY2(r.error.contains(said), r.error.constData());
}

// A file as the other exporters of a host take it, with every key of theirs (the PEM texts
// inline in place of their files): serve starts, applies it, and says once what it does not.
void TestWebTls::everyToolkitKey()
{
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const QByteArray config =
        "tls_server_config:\n"
        "  cert: |\n" + indented(readAll(file("server.pem"))) +
        "  key: |\n" + indented(readAll(file("server.key"))) +
        "  client_ca: |\n" + indented(readAll(file("ca.pem"))) +
        "  client_auth_type: RequireAndVerifyClientCert\n"
        "  client_allowed_sans: [scraper.example]\n"
        "  min_version: TLS12\n"
        "  max_version: TLS13\n"
        "  cipher_suites:\n"
        "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
        "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
        "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n" // that HTTP/2 requires
        "    - TLS_AES_256_GCM_SHA384\n"
        "  prefer_server_cipher_suites: true\n"
        "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
        "http_server_config:\n"
        "  http2: true\n"
        "basic_auth_users:\n"
        "  prometheus: " + QByteArray(scrapePwHash) + "\n"
        "rate_limit:\n"
        "  interval: 100ms\n"
        "  burst: 20\n";
    const QString path = file(QStringLiteral("every-key.yml"));
    QVERIFY(writeFile(path, config));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    ChildProcess serve;
    serve.start(program, {"serve", "--port", m_sim->devicePath(), "--listen", "127.0.0.1:0",
                          "--web-config", path});
    QByteArray err;
    const ServingAddress at = waitForServing(serve, err, startTimeoutMs);
    QVERIFY2(at.isValid() && at.tls, err.constData());
    const QStringList named{"--cert", m_ca->pem("named"), "--key", m_ca->key("named"),
                            "-u", "prometheus:scrape-pw"};
    CurlResult r = curl(at, QStringList{"-v", "--tls-max", "1.2"} + named);
    QVERIFY2(r.status == 200, r.said().constData());
    QVERIFY2(r.error.contains("TLSv1.2 / ECDHE-ECDSA-AES256-GCM-SHA384"), r.error.constData());
    r = curl(at, QStringList{"-u", "prometheus:scrape-pw", "--cert", m_ca->pem("client"), "--key",
                             m_ca->key("client")});
    QVERIFY2(r.refusedByTls(), r.said().constData());
    QVERIFY(serve.end(startTimeoutMs));
    err += serve.readAllStandardError();
    const QByteArray warning = "vt480 serve: warning: " + path.toUtf8() + ": ";
    QCOMPARE(err.count(warning + "http_server_config: http2 is not applied; this server speaks "
                                 "HTTP/1.1 alone\n"),
             1);
    QCOMPARE(err.count("warning:"), 1);
}

// HTTPS with a password where no development package is installed: vt480 serve in a mount
// namespace of its own whose library folder shows every file but the unversioned names
// (libssl.so, libcrypto.so, libevent*.so and every other *.so), which only -dev packages make.
void TestWebTls::withoutDevelopmentNames()
{
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const QString unshare = peers::find(QStringLiteral("unshare"));
    VT480_REQUIRE_PEER(unshare, "unshare", "util-linux");
    // $1: a folder for the view, then the program and its arguments. The folder of libssl.so.3
    // (as the program finds it) is bound elsewhere, and a folder of links to all but its *.so
    // files is bound over it.
    const char *hide = R"sh(set -e
w=$1; shift
lib=$(dirname "$(readlink -f "$(ldd "$1" | awk '/libssl[.]so/ { print $3 }')")")
mount --make-rprivate /
mkdir -p "$w/orig" "$w/view"
mount --bind "$lib" "$w/orig"
for f in "$w"/orig/*; do
    n=${f##*/}
    case $n in *.so) ;; *) ln -s "$f" "$w/view/$n" ;; esac
done
mount --bind "$w/view" "$lib"
for n in libssl.so libcrypto.so libevent.so libevent_openssl.so; do
    [ ! -e "$lib/$n" ] || { echo "$lib/$n is still there" >&2; exit 3; }
done
exec "$@"
)sh";
    QTemporaryDir view;
    QVERIFY(view.isValid());
    const QString config = file(QStringLiteral("hidden.yml"));
    QVERIFY(writeFile(config, serverTls + "basic_auth_users:\n  prometheus: " + scrapePwHash + "\n"));
    ChildProcess serve;
    // -r: a user namespace too, so that no more than the test's own rights are needed.
    serve.start(unshare, {"-r", "-m", "sh", "-c", QString::fromLatin1(hide), "sh", view.path(),
                          program, "serve", "--listen", "127.0.0.1:0", "--port",
                          file("no-such-port"), "--web-config", config});
    QVERIFY(serve.waitForStarted(startTimeoutMs));
    QByteArray err;
    const ServingAddress at = waitForServing(serve, err, startTimeoutMs);
    QVERIFY2(at.isValid(), err.constData());
    const CurlResult r = curl(at, {"-u", "prometheus:scrape-pw"});
    QVERIFY2(r.status == 200, r.said().constData());
    QVERIFY(r.response.contains("vt480_port_up"));
}

void TestWebTls::prometheusScrapes()
{
    VT480_REQUIRE_PEER(PrometheusServer::program(), "prometheus", "prometheus");
    QTemporaryDir dir;
    PrometheusServer prometheus;
    QVERIFY(prometheus.start(m_address, dir.path(),
                             "    scheme: https\n"
                             "    tls_config:\n"
                             "      ca_file: " + m_ca->pem("ca").toUtf8() + "\n"
                             "      cert_file: " + m_ca->pem("client").toUtf8() + "\n"
                             "      key_file: " + m_ca->key("client").toUtf8() + "\n"
                             "    basic_auth:\n"
                             "      username: prometheus\n"
                             "      password: scrape-pw\n"));
    // Scraped: a scrape may fail on a loaded machine (its time-out is a second, and the
    // password's hash takes its time), so the last error is what a failure shows.
    QJsonObject target;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            target = prometheus.target();
            return target.value(QStringLiteral("health")).toString() == QLatin1String("up");
        }(),
        qPrintable(target.value(QStringLiteral("lastError")).toString()), startTimeoutMs);
    QCOMPARE(target.value(QStringLiteral("scrapeUrl")).toString(), m_address.metricsUrl().toString());
    QTRY_COMPARE_WITH_TIMEOUT(prometheus.query(QStringLiteral("vt480_up == 1")).size(), 1,
                              startTimeoutMs);
}

void TestWebTls::badConfig_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("said"); // after "FILE:"
    const QByteArray tls = "tls_server_config:\n  cert_file: server.pem\n";
    QTest::newRow("key missing") << tls << "1: tls_server_config: key_file missing";
    QTest::newRow("cert missing") << QByteArray("tls_server_config:\n  key_file: server.key\n")
                                  << "1: tls_server_config: cert_file missing";
    QTest::newRow("unknown field") << tls + "  key_file: server.key\n  keyfile: server.key\n"
                                   << "4: tls_server_config: unknown field keyfile";
    QTest::newRow("unknown section") << QByteArray("web_server_config:\n  http2: false\n")
                                     << "1: the file: unknown field web_server_config";
    QTest::newRow("unknown HTTP field") << QByteArray("http_server_config:\n  http3: true\n")
                                        << "2: http_server_config: unknown field http3";
    QTest::newRow("http2 not a flag") << QByteArray("http_server_config:\n  http2: maybe\n")
                                      << "2: http2: give true or false";
    const QByteArray pair = tls + "  key_file: server.key\n";
    QTest::newRow("unknown cipher suite")
        << pair + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n    - AES128-GCM\n"
        << "6: cipher_suites: suite AES128-GCM: give one of TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, ";
    QTest::newRow("insecure cipher suite") << pair + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]\n"
                                           << "4: cipher_suites: suite TLS_RSA_WITH_AES_128_CBC_SHA: give one of";
    // The certificates of the test have EC keys.
    QTest::newRow("cipher suites not for the key") << pair + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"
                                                   << "4: cipher_suites: none of its TLS 1.2 suites is for the "
                                                      "certificate's EC key";
    QTest::newRow("cipher suites not a list") << pair + "  cipher_suites: TLS_AES_128_GCM_SHA256\n"
                                              << "4: cipher_suites: give a list";
    QTest::newRow("TLS 1.3 suites alone below TLS 1.3")
        << pair + "  max_version: TLS12\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n"
        << "5: tls_server_config: cipher_suites names no suite below TLS 1.3, and max_version is older";
    QTest::newRow("unknown curve") << pair + "  curve_preferences: [X25519, P-256]\n"
                                   << "4: curve_preferences: curve P-256: give one of CurveP256, "
                                      "CurveP384, CurveP521, X25519";
    QTest::newRow("max below min") << pair + "  min_version: TLS13\n  max_version: TLS12\n"
                                   << "5: tls_server_config: max_version TLS12 is older than min_version";
    QTest::newRow("max version") << pair + "  max_version: 1.3\n"
                                 << "4: max_version 1.3: give one of TLS10, TLS11, TLS12, TLS13";
    QTest::newRow("server preference not a flag") << pair + "  prefer_server_cipher_suites: server\n"
                                                  << "4: prefer_server_cipher_suites: give true or false";
    // Names in a certificate that was not verified, or none at all, prove nothing.
    for (const char *type : {"RequireAnyClientCert", "VerifyClientCertIfGiven", "RequestClientCert"})
        QTest::addRow("allowed names with %s", type)
            << pair + "  client_auth_type: " + type + "\n  client_ca_file: ca.pem\n"
                      "  client_allowed_sans: [scraper.example]\n"
            << "6: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert";
    QTest::newRow("cert and cert_file") << pair + "  cert: x\n"
                                        << "4: tls_server_config: cert_file and cert both given; give one";
    QTest::newRow("inline cert not PEM") << QByteArray("tls_server_config:\n  key_file: server.key\n  cert: x\n")
                                         << "3: cert: not a PEM certificate";
    QTest::newRow("inline client CA not PEM")
        << pair + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca: not a CA\n"
        << "5: client_ca: not a PEM certificate";
    QTest::newRow("inline key in a file others can read")
        << tls + "  key: |\n" + indented(readAll(file("server.key"))) 
        << "3: key (inline) in " + file("bad.yml") + ": mode 0644 lets others read or change the "
                                                     "private key; chmod o-rwx,g-w " + file("bad.yml");
    QTest::newRow("rate limit interval") << QByteArray("rate_limit:\n  interval: soon\n")
                                         << "2: rate_limit: interval soon: give a duration";
    QTest::newRow("rate limit burst") << QByteArray("rate_limit:\n  burst: -1\n")
                                      << "2: rate_limit: burst: give a whole number";
    QTest::newRow("field twice") << tls + "  key_file: server.key\n  cert_file: client.pem\n"
                                 << "4: tls_server_config: cert_file given twice";
    QTest::newRow("unreadable certificate")
        << QByteArray("tls_server_config:\n  key_file: server.key\n  cert_file: none.pem\n")
        << "3: cannot read cert_file " + file("none.pem") + ": No such file or directory";
    QTest::newRow("key for a certificate") << QByteArray("tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n")
                                           << "2: cert_file " + file("server.key") + ": not a PEM certificate";
    QTest::newRow("key of another certificate") << tls + "  key_file: client.key\n"
                                                << "3: key_file " + file("client.key") + " is not the key of cert_file";
    QTest::newRow("client auth type") << tls + "  key_file: server.key\n  client_auth_type: Required\n"
                                      << "4: client_auth_type Required: give one of NoClientCert, "
                                         "RequestClientCert, RequireAnyClientCert, "
                                         "RequireClientCert, VerifyClientCertIfGiven, "
                                         "RequireAndVerifyClientCert";
    QTest::newRow("min version") << tls + "  key_file: server.key\n  min_version: TLS1.2\n"
                                 << "4: min_version TLS1.2: give one of TLS10, TLS11, TLS12, TLS13";
    QTest::newRow("hash form") << QByteArray("\nbasic_auth_users:\n  admin: $1$salt$hash\n")
                               << "3: basic_auth_users: the password of admin is not a bcrypt hash";
    QTest::newRow("plain password") << QByteArray("basic_auth_users:\n  admin: meter-pw\n")
                                    << "2: basic_auth_users: the password of admin is not a bcrypt hash";
    // A blank left out after the colon: the hash would be taken as part of the name.
    QTest::newRow("user without a blank") << QByteArray("basic_auth_users: {admin:") + meterPwHash + "}\n"
                                          << "1: basic_auth_users: a ':' in the user name admin:...; "
                                             "write the name, ':', a blank, then the hash";
    QTest::newRow("hash as a field") << QByteArray("'") + meterPwHash + "': admin\n"
                                     << "1: the file: unknown field (a bcrypt hash) (known: "
                                        "tls_server_config, http_server_config, basic_auth_users, "
                                        "rate_limit)";
    QTest::newRow("users as a list") << QByteArray("basic_auth_users:\n  - admin\n")
                                     << "1: basic_auth_users: give user: bcrypt hash pairs";
    QTest::newRow("bad YAML") << QByteArray("basic_auth_users:\n  admin: [x\n  other: y\n")
                              << "3: not YAML";
    QTest::newRow("users all commented out")
        << QByteArray("basic_auth_users:\n#  admin: ") + meterPwHash + "\n"
        << "1: basic_auth_users: no users (all commented out?); give user: bcrypt hash pairs, "
           "or leave basic_auth_users out for no passwords";
    QTest::newRow("no users") << QByteArray("basic_auth_users: {}\n")
                              << "1: basic_auth_users: no users (all commented out?)";
    // open.key is server.key that every user may read; linked.key leads to it.
    QTest::newRow("key others can read") << tls + "  key_file: open.key\n"
                                         << "3: key_file " + file("open.key") +
                                                ": mode 0644 lets others read or change the "
                                                "private key; chmod o-rwx,g-w " + file("open.key");
    QTest::newRow("link to such a key") << tls + "  key_file: linked.key\n"
                                        << "3: key_file " + file("linked.key") + ": mode 0644";
    QTest::newRow("key a group may change") << tls + "  key_file: group.key\n"
                                            << "3: cannot read key_file " + file("group.key") + ": mode 0660 lets others change it";
}

void TestWebTls::badConfig()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, said);
    const QString path = file(QStringLiteral("bad.yml"));
    QVERIFY(writeFile(path, config));
    // Checked before the port is looked at: this one does not exist.
    const ProcessRun r = runProcess(program, {"serve", "--port", file("no-such-port"), "--listen",
                                              "127.0.0.1:0", "--web-config", path},
                                    {}, startTimeoutMs);
    QCOMPARE(r.exitCode, 2);
    const QByteArray expected = ("vt480 serve: " + path + ":" + said).toUtf8();
    QVERIFY2(r.err.startsWith(expected), r.err.constData());
    QVERIFY2(!r.err.contains("serving"), "stopped before it listened");
    QVERIFY2(!r.err.contains("meter-pw") && !r.err.contains("$1$") && !r.err.contains(meterPwHash),
             "nothing secret");
}

// A file that sets only headers is taken, but with a warning that the pages are open (one
// that sets nothing is refused, as tst_toolkitrules shows).
void TestWebTls::emptyConfigIsSaid()
{
    const QString path = file(QStringLiteral("empty.yml"));
    QVERIFY(writeFile(path, "# basic_auth_users:\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n"));
    ChildProcess serve;
    serve.start(program, {"serve", "--port", m_sim->devicePath(), "--listen", "127.0.0.1:0",
                          "--web-config", path});
    QByteArray err;
    QVERIFY(waitForServing(serve, err, startTimeoutMs).isValid());
    QVERIFY(serve.end(startTimeoutMs));
    err += serve.readAllStandardError();
    QVERIFY2(err.contains(("vt480 serve: warning: " + path +
                           " sets neither TLS nor users: HTTP is plain and open to all who "
                           "reach 127.0.0.1:0\n")
                              .toUtf8()),
             err.constData());
}

void TestWebTls::rateLimit_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("served");     // of ten quick requests, the first ones
    QTest::addColumn<int>("retryAfter"); // the least Retry-After of the others, in seconds
    QTest::newRow("one a second, no burst: none") << QByteArray("rate_limit:\n  interval: 1s\n  burst: 0\n") << 0 << 1;
    QTest::newRow("interval 0: no limit") << QByteArray("rate_limit:\n  interval: 0\n  burst: 0\n") << 10 << 0;
    QTest::newRow("one an hour, burst of 3") << QByteArray("rate_limit:\n  interval: 1h\n  burst: 3\n") << 3 << 3500;
    QTest::newRow("with users, checked before them")
        << QByteArray("rate_limit:\n  interval: 1h\n  burst: 2\nbasic_auth_users:\n  admin: ") + meterPwHash + "\n"
        << 2 << 3500;
}

// The toolkit's limit, for every client together: 429 past it, with when to try again.
void TestWebTls::rateLimit()
{
    QFETCH(QByteArray, config);
    QFETCH(int, served);
    QFETCH(int, retryAfter);
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const ServingAddress at = this->served(config);
    QVERIFY(at.isValid());
    const QStringList user{"-u", "admin:meter-pw"};
    for (int i = 0; i < 10; ++i) {
        const CurlResult r = curl(at, config.contains("basic_auth") ? user : QStringList());
        if (i < served) {
            QVERIFY2(r.status == 200, r.said().constData());
            continue;
        }
        QVERIFY2(r.status == 429, r.response.constData());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\nretry-after: (\\d+)\\r"), QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromLatin1(r.response));
        QVERIFY2(m.hasMatch(), r.response.constData());
        QVERIFY2(m.captured(1).toInt() >= retryAfter && m.captured(1).toInt() <= 3600, r.response.constData());
    }
}

// A Content-Security-Policy of the file's replaces the server's own, once.
void TestWebTls::policyReplaced()
{
    VT480_REQUIRE_PEER(m_curl, "curl", "curl");
    const ServingAddress at = served("http_server_config:\n  headers:\n    Content-Security-Policy: \"default-src 'self'\"\n");
    QVERIFY(at.isValid());
    const CurlResult r = curl(at, {}, QStringLiteral("/"));
    QVERIFY2(r.status == 200, r.said().constData());
    const QByteArray headers = r.response.toLower();
    QCOMPARE(headers.count("content-security-policy:"), 1);
    QVERIFY2(headers.contains("\r\ncontent-security-policy: default-src 'self'\r\n"), r.response.constData());
    QVERIFY(headers.contains("\r\nreferrer-policy: no-referrer\r\n"));
}

// A file of over 1 MB is no web configuration: refused before it is read whole.
void TestWebTls::oversizedConfigRefused()
{
    const QString path = file(QStringLiteral("huge.yml"));
    QVERIFY(writeFile(path, QByteArray(1024 * 1024 + 1, '#')));
    const ProcessRun r = runProcess(program, {"serve", "--port", file("no-such-port"), "--listen",
                                              "127.0.0.1:0", "--web-config", path},
                                    {}, startTimeoutMs);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, ("vt480 serve: cannot read --web-config " + path +
                     ": over 1 MB, more than such a file holds\n")
                        .toUtf8());
}

QTEST_GUILESS_MAIN(TestWebTls)
#include "tst_webtls.moc"
