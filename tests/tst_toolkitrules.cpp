// SPDX-License-Identifier: MIT
// The exporter toolkit's web configurations, as its own tests take them, through
// `vt480 serve --check-config`: each accepted or refused as the toolkit does (its documented
// cases: TLS from files and inline, the cipher and curve lists, versions, the client
// certificate types, allowed names, users with and without TLS, the rate limit, the headers),
// but for the rules that are stricter here on purpose: a file that sets nothing, an empty
// section that names security, and a private key that others may read are refused.
#include "childprocess.h"
#include "peers.h"
#include "testca.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString program = QStringLiteral(VT480_PATH);
constexpr int timeoutMs = 60000;

// Bcrypt (cost 4) of "meter-pw".
const QByteArray hash = "$2y$04$xpACLpJQD42azaprE0q/Rurh3QK3lCLgza1XC1RuiNYNM0nPCZ8PS";

enum class Outcome { Accepted, Refused, RefusedHereOnly };

} // namespace
Q_DECLARE_METATYPE(Outcome)

class TestToolkitRules : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void checkConfig_data();
    void checkConfig();

private:
    QString file(const QString &name) const { return QDir(m_dir.path()).filePath(name); }
    bool write(const QString &name, const QByteArray &text, QFile::Permissions mode) const;

    QTemporaryDir m_dir;
};

bool TestToolkitRules::write(const QString &name, const QByteArray &text, QFile::Permissions mode) const
{
    QFile f(file(name));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size() &&
           f.setPermissions(mode);
}

void TestToolkitRules::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    VT480_REQUIRE_PEER(TestCa::openssl(), "openssl", "openssl");
    QVERIFY(m_dir.isValid());
    const TestCa ca(m_dir.path());
    QVERIFY(ca.makeCa(QStringLiteral("ca")));
    QVERIFY(ca.issue(QStringLiteral("ca"), QStringLiteral("ec"), QStringLiteral("DNS:localhost")));
    // The toolkit's own server has an RSA key, which its lists of RSA suites are for.
    const ProcessRun rsa = runProcess(
        TestCa::openssl(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=localhost", "-keyout", file("rsa.key"), "-out", file("rsa.pem")},
        {}, timeoutMs);
    QVERIFY2(rsa.exitCode == 0, rsa.err.constData());
    QVERIFY(QFile::setPermissions(file("rsa.key"), QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QFile::copy(file("rsa.key"), file("open.key")));
    QVERIFY(QFile::setPermissions(file("open.key"), QFile::ReadOwner | QFile::WriteOwner |
                                                        QFile::ReadGroup | QFile::ReadOther));
    // The site file that names each web configuration, as an administrator checks it.
    QVERIFY(write(QStringLiteral("serve.yml"),
                  "web-config: web.yml\nlines:\n  - port: /dev/ttyNone\n    name: hall\n",
                  QFile::ReadOwner | QFile::WriteOwner));
}

void TestToolkitRules::checkConfig_data()
{
    QTest::addColumn<QByteArray>("web");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("said"); // refused: what follows "web.yml:"

    const QByteArray rsa = "tls_server_config:\n  cert_file: rsa.pem\n  key_file: rsa.key\n";
    const QByteArray ifGiven = rsa + "  client_auth_type: VerifyClientCertIfGiven\n";
    const auto accepted = [](const char *name, const QByteArray &web) {
        QTest::newRow(name) << web << Outcome::Accepted << QString();
    };
    const auto refused = [](const char *name, const QByteArray &web, const char *said) {
        QTest::newRow(name) << web << Outcome::Refused << QString::fromUtf8(said);
    };
    const auto stricter = [](const char *name, const QByteArray &web, const char *said) {
        QTest::newRow(name) << web << Outcome::RefusedHereOnly << QString::fromUtf8(said);
    };

    accepted("TLS, client certificates verified by the system's CAs if given", ifGiven);
    accepted("TLS, certificate verified by the system's CAs required",
             rsa + "  client_auth_type: RequireAndVerifyClientCert\n");
    QByteArray inlined = "tls_server_config:\n  cert: |\n";
    {
        QFile cert(file("rsa.pem"));
        QFile key(file("rsa.key"));
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        for (const QByteArray &line : cert.readAll().trimmed().split('\n'))
            inlined += "    " + line + "\n";
        inlined += "  key: |\n";
        for (const QByteArray &line : key.readAll().trimmed().split('\n'))
            inlined += "    " + line + "\n";
    }
    accepted("certificate and key inline", inlined);
    accepted("every cipher suite",
             ifGiven + "  cipher_suites:\n"
                       "    - TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\n    - TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA\n"
                       "    - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n    - TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA\n"
                       "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
                       "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
                       "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
                       "    - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256\n");
    const QByteArray two = ifGiven + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
                                     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n  min_version: TLS12\n"
                                     "  max_version: TLS12\n";
    accepted("two cipher suites, TLS 1.2", two);
    accepted("two cipher suites, the client's order", two + "  prefer_server_cipher_suites: false\n");
    accepted("every curve", ifGiven + "  curve_preferences: [CurveP256, CurveP384, CurveP521, X25519]\n");
    accepted("one curve, TLS 1.3", ifGiven + "  min_version: TLS13\n  curve_preferences: [CurveP521]\n");
    const QByteArray noHttp2Suite = ifGiven + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n"
                                              "  max_version: TLS12\n";
    accepted("a suite HTTP/2 cannot use, http2 off", noHttp2Suite + "http_server_config:\n  http2: false\n");
    refused("a suite HTTP/2 cannot use, http2 on", noHttp2Suite,
            "5: cipher_suites: HTTP/2 (on unless http_server_config sets http2: false) needs");
    accepted("the toolkit's five headers",
             "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
             "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
             "    X-Content-Type-Options: nosniff\n    X-XSS-Protection: 1\n"
             "    Content-Security-Policy: \"default-src 'self'\"\n");
    refused("X-Content-Type-Options other than nosniff",
            "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n", "3: http_server_config: headers: X-Content-Type-Options: give nosniff");
    refused("X-Frame-Options other than deny or sameorigin",
            "http_server_config:\n  headers:\n    X-Frame-Options: allow\n", "3: http_server_config: headers: X-Frame-Options: give deny or sameorigin");
    refused("a header that cannot be set", "http_server_config:\n  headers:\n    Content-Type: text/html\n",
            "3: http_server_config: headers: unknown field Content-Type");
    accepted("any client certificate required", rsa + "  client_auth_type: RequireAnyClientCert\n");
    accepted("any client certificate required, the older name", rsa + "  client_auth_type: RequireClientCert\n");
    const QByteArray verified = rsa + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n";
    accepted("client certificates verified by a CA", verified);
    accepted("allowed names", verified + "  client_allowed_sans: [alpha.example, scraper, omega.example]\n");
    accepted("allowed names none of which the client has", verified + "  client_allowed_sans: [nobody]\n");
    accepted("users over TLS", rsa + "basic_auth_users:\n  prometheus: " + hash + "\n  grafana: " + hash + "\n");
    accepted("users over plain HTTP", "basic_auth_users:\n  scraper: " + hash + "\n");
    accepted("a rate limit that is off", "rate_limit:\n  interval: 0\n  burst: 0\n");
    accepted("a rate limit of one a second", "rate_limit:\n  interval: 1s\n  burst: 0\n");

    refused("not a map", "Zq8vLm2rTx0pWc5\nYb7nKd3sHg1fJe9\n", "1: the file: give its fields");
    refused("an unknown key", "tls_server_config:\n  cert_filse: rsa.pem\n", "2: tls_server_config: unknown field cert_filse");
    refused("cert_file empty", "tls_server_config:\n  cert_file: \"\"\n  key_file: rsa.key\n", "2: cert_file: give a text");
    refused("cert empty", "tls_server_config:\n  cert: \"\"\n  key_file: rsa.key\n", "2: cert: give the PEM text");
    refused("key_file empty", "tls_server_config:\n  cert_file: rsa.pem\n  key_file: \"\"\n", "3: key_file: give a text");
    refused("key empty", "tls_server_config:\n  cert_file: rsa.pem\n  key: \"\"\n", "3: key: give the PEM text");
    refused("cert_file and key_file empty", "tls_server_config:\n  cert_file: \"\"\n  key_file: \"\"\n", "2: cert_file: give a text");
    refused("cert_file not there", "tls_server_config:\n  cert_file: none.pem\n  key_file: rsa.key\n",
            "2: cannot read cert_file");
    refused("key_file not there", "tls_server_config:\n  cert_file: rsa.pem\n  key_file: none.key\n",
            "3: cannot read key_file");
    refused("neither there", "tls_server_config:\n  cert_file: none.pem\n  key_file: none.key\n",
            "2: cannot read cert_file");
    refused("client CAs without a client auth type", rsa + "  client_ca_file: ca.pem\n",
            "4: tls_server_config: client_ca_file without a client_auth_type");
    refused("client CAs not there", rsa + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: none.pem\n",
            "5: cannot read client_ca_file");
    refused("a password that is no bcrypt hash", rsa + "basic_auth_users:\n  meter: secret\n",
            "5: basic_auth_users: the password of meter is not a bcrypt hash");
    refused("an invented cipher suite", ifGiven + "  cipher_suites: [TLS_INVENTED_CIPHER]\n",
            "5: cipher_suites: suite TLS_INVENTED_CIPHER: give one of");
    refused("an invented curve", ifGiven + "  curve_preferences: [CurveInvented]\n",
            "5: curve_preferences: curve CurveInvented: give one of");
    refused("an unknown TLS version", ifGiven + "  min_version: TLS111\n", "5: min_version TLS111: give one of");

    // Stricter on purpose: what names security but sets none fails closed.
    stricter("a file that sets nothing", "", "1: sets nothing (all commented out?)");
    stricter("a file all commented out", "# tls_server_config:\n#   cert_file: rsa.pem\n",
             "1: sets nothing (all commented out?)");
    stricter("tls_server_config all commented out",
             "tls_server_config:\n#  cert_file: rsa.pem\n#  key_file: rsa.key\nbasic_auth_users:\n  prometheus: " + hash + "\n",
             "1: tls_server_config: empty (all commented out?); give cert_file and key_file, or "
             "leave tls_server_config out for plain HTTP");
    stricter("basic_auth_users all commented out", rsa + "basic_auth_users:\n#  prometheus: " + hash + "\n",
             "4: basic_auth_users: no users (all commented out?)");
    stricter("a private key that others may read", "tls_server_config:\n  cert_file: rsa.pem\n  key_file: open.key\n",
             "3: key_file");
}

void TestToolkitRules::checkConfig()
{
    QFETCH(QByteArray, web);
    QFETCH(Outcome, outcome);
    QFETCH(QString, said);
    // Private, as a file that may hold a key must be.
    QVERIFY(write(QStringLiteral("web.yml"), web, QFile::ReadOwner | QFile::WriteOwner));
    const ProcessRun r = runProcess(program, {"serve", "--check-config", file("serve.yml")}, {}, timeoutMs);
    if (outcome == Outcome::Accepted) {
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(r.out, ("vt480 serve: " + file("serve.yml") + ": can be served: 1 line: hall\n").toUtf8());
        return;
    }
    QCOMPARE(r.exitCode, 2);
    const QByteArray expected = ("vt480 serve: " + file("web.yml") + ":" + said).toUtf8();
    QVERIFY2(r.err.startsWith(expected), r.err.constData());
    QVERIFY2(!r.err.contains(hash), "no hash repeated");
}

QTEST_GUILESS_MAIN(TestToolkitRules)
#include "tst_toolkitrules.moc"
