// SPDX-License-Identifier: MIT
#include "webconfig.h"

#include "basicauth.h"
#include "smallfile.h"
#include "tlsdefaults.h"
#include "filetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vt480::web {

namespace {

// A mistake in the file: where, and what.
struct ConfigError
{
    int line; // 1-based; 0: none
    QString text;
};

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// A value as the file names it.
template <class T>
struct Named
{
    const char *name;
    T value;
};

const std::array<Named<ClientAuth>, 6> clientAuthNames{{
    {"NoClientCert", ClientAuth::None},
    {"RequestClientCert", ClientAuth::Request},
    {"RequireAnyClientCert", ClientAuth::RequireAny},
    {"RequireClientCert", ClientAuth::RequireAny}, // the toolkit's older name of the same
    {"VerifyClientCertIfGiven", ClientAuth::VerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerify},
}};

const std::array<Named<int>, 4> versionNames{{
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
}};

// Go's names of the cipher suites that the exporters take (its secure ones), and OpenSSL's. The
// TLS 1.3 suites are named but cannot be chosen, there as here: they stay on, empty here.
const std::array<Named<const char *>, 13> cipherSuiteNames{{
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
}};

// Go's names of the curves, and OpenSSL's groups.
const std::array<Named<const char *>, 4> curveNames{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// A field as the file gives it: its key (for the line) and its value.
struct Field
{
    YAML::Node key;
    YAML::Node value;
};
using Fields = std::map<std::string, Field>;

int lineOf(const YAML::Node &node)
{
    return node.Mark().is_null() ? 0 : node.Mark().line + 1;
}

[[noreturn]] void fail(const YAML::Node &at, const QString &text)
{
    throw ConfigError{lineOf(at), text};
}

QString joined(const QStringList &names)
{
    return names.join(QStringLiteral(", "));
}

// The fields of a map, each one of `known` and given once.
Fields fieldsOf(const YAML::Node &map, const YAML::Node &at, const QString &where,
                const QStringList &known)
{
    if (!map.IsMap())
        fail(at, QStringLiteral("%1: give its fields (%2)").arg(where, joined(known)));
    Fields fields;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string name = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (!known.contains(QString::fromStdString(name)))
            fail(it->first, QStringLiteral("%1: unknown field %2 (known: %3)")
                                .arg(where, QString::fromStdString(name), joined(known)));
        if (fields.count(name))
            fail(it->first, QStringLiteral("%1: %2 given twice").arg(where, QString::fromStdString(name)));
        // Emplaced, not assigned: assigning to a YAML::Node can write into the node it refers to.
        fields.emplace(name, Field{it->first, it->second});
    }
    return fields;
}

QString text(const Field &field, const QString &name)
{
    if (!field.value.IsScalar() || field.value.Scalar().empty())
        fail(field.key, QStringLiteral("%1: give a text").arg(name));
    return QString::fromStdString(field.value.Scalar());
}

// The earliest reason OpenSSL gave, and its queue emptied.
QString opensslReason()
{
    const unsigned long first = ERR_peek_error();
    const char *reason = first ? ERR_reason_error_string(first) : nullptr;
    ERR_clear_error();
    return reason ? QString::fromLatin1(reason) : QStringLiteral("not in a form OpenSSL reads");
}

int noPassphrase(char *, int, int, void *)
{
    return 0; // an encrypted key is refused, never asked for on the terminal
}

int acceptAnyCertificate(int, X509_STORE_CTX *)
{
    return 1; // asked for (and maybe required), not verified
}

// client_allowed_sans: the names of which a client certificate must carry one, as DNS name,
// e-mail or URI, or as IP address (compared as addresses, whichever way they are written).
class AllowedSans
{
public:
    void add(const std::string &san)
    {
        std::array<unsigned char, 16> address{};
        if (inet_pton(AF_INET, san.c_str(), address.data()) == 1)
            m_addresses.emplace_back(address.begin(), address.begin() + 4);
        else if (inet_pton(AF_INET6, san.c_str(), address.data()) == 1)
            m_addresses.emplace_back(address.begin(), address.end());
        else
            m_names.push_back(san);
    }
    bool empty() const { return m_names.empty() && m_addresses.empty(); }

    bool allows(X509 *cert) const
    {
        auto *sans = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        bool found = false;
        for (int i = 0; sans && !found && i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(sans, i);
            int type = 0;
            const auto *value = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
            if (!value)
                continue;
            const std::string bytes(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                    std::size_t(ASN1_STRING_length(value)));
            if (type == GEN_IPADD) {
                const std::vector<unsigned char> address(bytes.begin(), bytes.end());
                found = std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
            } else if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
                found = std::find(m_names.begin(), m_names.end(), bytes) != m_names.end();
            }
        }
        GENERAL_NAMES_free(sans);
        return found;
    }

    // Where the context keeps its list, which it frees with itself.
    static int index()
    {
        static const int at = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release);
        return at;
    }

    // The context's check of a client certificate: the chain as OpenSSL verifies it, then the
    // names of the certificate itself.
    static int verify(X509_STORE_CTX *store, void *arg)
    {
        if (X509_verify_cert(store) != 1)
            return 0;
        X509 *cert = X509_STORE_CTX_get0_cert(store);
        if (cert && static_cast<const AllowedSans *>(arg)->allows(cert))
            return 1;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

private:
    static void release(void *, void *held, CRYPTO_EX_DATA *, int, long, void *)
    {
        delete static_cast<AllowedSans *>(held); // NOLINT(cppcoreguidelines-owning-memory)
    }

    std::vector<std::string> m_names;
    std::vector<std::vector<unsigned char>> m_addresses;
};

// http_server_config: the exporter toolkit's headers: its five names, X-Frame-Options and
// X-Content-Type-Options only at the values it allows. A Content-Security-Policy replaces the
// server's own, as the toolkit lets a file set it; Referrer-Policy cannot be given (refused as
// unknown), so that the file cannot loosen it.
WebConfig::Headers httpHeaders(const Field &headersField)
{
    WebConfig::Headers headers;
    if (headersField.value.IsNull())
        return headers;
    const QString where = QStringLiteral("http_server_config");
    struct Allowed
    {
        const char *name;
        QStringList values; // empty: any
    };
    const std::array<Allowed, 5> allowed{{
        {"Content-Security-Policy", {}},
        {"Strict-Transport-Security", {}},
        {"X-Content-Type-Options", {QStringLiteral("nosniff")}},
        {"X-Frame-Options", {QStringLiteral("deny"), QStringLiteral("sameorigin")}},
        {"X-XSS-Protection", {}},
    }};
    QStringList names;
    for (const Allowed &a : allowed)
        names << QLatin1String(a.name);
    const QString inHeaders = where + QStringLiteral(": headers");
    const Fields given = fieldsOf(headersField.value, headersField.key, inHeaders, names);
    for (const auto &[name, field] : given) {
        const QString value = text(field, QStringLiteral("%1: %2").arg(inHeaders, QString::fromStdString(name)));
        // A line break would end the header and start another of the file's choosing.
        for (const QChar c : value) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                fail(field.key, QStringLiteral("%1: %2: a control character in the value")
                                    .arg(inHeaders, QString::fromStdString(name)));
        }
        for (const Allowed &a : allowed) {
            if (name != a.name)
                continue;
            if (!a.values.isEmpty() && !a.values.contains(value, Qt::CaseInsensitive))
                fail(field.key, QStringLiteral("%1: %2: give %3")
                                    .arg(inHeaders, QString::fromStdString(name),
                                         a.values.join(QStringLiteral(" or "))));
        }
        if (name == "X-Content-Type-Options")
            continue; // the server sends it already, with the only value allowed
        headers.emplace_back(QByteArray::fromStdString(name), value.toUtf8());
    }
    return headers;
}

// The fields of tls_server_config.
const QStringList &tlsFields()
{
    static const QStringList fields{"cert_file", "key_file", "cert", "key", "client_auth_type",
                                    "client_ca_file", "client_ca", "client_allowed_sans",
                                    "min_version", "max_version", "cipher_suites",
                                    "prefer_server_cipher_suites", "curve_preferences"};
    return fields;
}

class Reader
{
public:
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

    // Relative paths from `folder`; `file`: the configuration's own file, empty for none, and
    // `fileMode` its permission bits as it was read.
    Reader(const QString &folder, QString file, unsigned fileMode)
        : m_dir(folder), m_file(std::move(file)), m_fileMode(fileMode)
    {
    }

    std::unique_ptr<BasicAuth> users(const Field &field) const
    {
        const QString where = QStringLiteral("basic_auth_users");
        // Users that were all commented out must not leave the pages open without a word.
        if (field.value.IsNull() || (field.value.IsMap() && field.value.size() == 0))
            fail(field.key, QStringLiteral("%1: no users (all commented out?); give user: bcrypt "
                                           "hash pairs, or leave %1 out for no passwords")
                                .arg(where));
        if (!field.value.IsMap())
            fail(field.key, QStringLiteral("%1: give user: bcrypt hash pairs").arg(where));
        std::map<std::string, std::string> users;
        for (auto it = field.value.begin(); it != field.value.end(); ++it) {
            if (!it->first.IsScalar() || it->first.Scalar().empty())
                fail(it->first, QStringLiteral("%1: give a user name").arg(where));
            const std::string user = it->first.Scalar();
            const QString name = QString::fromStdString(user);
            // Credentials end the user name at the first ':', so here it is a blank left out
            // after it, and what follows is the hash or the password: not repeated.
            if (const int colon = name.indexOf(QLatin1Char(':')); colon >= 0)
                fail(it->first, QStringLiteral("%1: a ':' in the user name %2:...; write the name, "
                                               "':', a blank, then the hash")
                                    .arg(where, name.left(colon)));
            if (users.count(user))
                fail(it->first, QStringLiteral("%1: %2 given twice").arg(where, name));
            // The hash is not echoed: it is as good as the password to someone who can test
            // guesses offline.
            if (!it->second.IsScalar() || !isBcryptHash(it->second.Scalar()))
                fail(it->first, QStringLiteral("%1: the password of %2 is not a bcrypt hash "
                                               "($2y$, $2b$ or $2a$, a cost of 04 to 31, 60 "
                                               "characters in all), such as htpasswd -nBC 10 "
                                               "%2 makes")
                                    .arg(where, name));
            users[user] = it->second.Scalar();
        }
        return std::make_unique<BasicAuth>(std::move(users));
    }

    // The TLS context of tls_server_config; null for none.
    SSL_CTX *tls(const Field &section) const
    {
        const QString where = QStringLiteral("tls_server_config");
        // Keys that were all commented out must not leave the pages in plain HTTP without a
        // word (the toolkit serves them so): this section is asked for on purpose.
        if (section.value.IsNull() || (section.value.IsMap() && section.value.size() == 0))
            fail(section.key, QStringLiteral("%1: empty (all commented out?); give cert_file and "
                                             "key_file, or leave tls_server_config out for plain "
                                             "HTTP")
                                  .arg(where));
        const Fields fields = fieldsOf(section.value, section.key, where, tlsFields());
        // Each of these comes from a file or inline, never both.
        for (const auto &[inline_, file] : {std::pair{"cert", "cert_file"}, std::pair{"key", "key_file"},
                                            std::pair{"client_ca", "client_ca_file"}}) {
            if (fields.count(inline_) && fields.count(file))
                fail(fields.at(inline_).key, QStringLiteral("%1: %2 and %3 both given; give one")
                                                 .arg(where, QLatin1String(file), QLatin1String(inline_)));
            if (!fields.count(inline_) && !fields.count(file) && QLatin1String(file) != QLatin1String("client_ca_file"))
                fail(section.key, QStringLiteral("%1: %2 missing (or %3, inline)")
                                      .arg(where, QLatin1String(file), QLatin1String(inline_)));
        }
        ClientAuth clientAuth = ClientAuth::None;
        if (const auto it = fields.find("client_auth_type"); it != fields.end())
            clientAuth = choice(it->second, QStringLiteral("client_auth_type"), clientAuthNames);
        const Field *ca = fields.count("client_ca_file") ? &fields.at("client_ca_file")
                          : fields.count("client_ca")    ? &fields.at("client_ca")
                                                         : nullptr;
        const bool verifies =
            clientAuth == ClientAuth::VerifyIfGiven || clientAuth == ClientAuth::RequireAndVerify;
        if (clientAuth == ClientAuth::None && ca)
            fail(ca->key, QStringLiteral("%1: %2 without a client_auth_type that asks for client "
                                         "certificates")
                              .arg(where, QString::fromStdString(ca->key.Scalar())));

        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
        if (!ctx)
            fail(section.key, QStringLiteral("%1: cannot set up TLS: %2").arg(where, opensslReason()));
        SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
        applyVersions(ctx.get(), fields);
        // TLS 1.2's default suites: forward secrecy and AEAD alone (cipher_suites may choose).
        if (SSL_CTX_set_cipher_list(ctx.get(), defaultTls12Ciphers) != 1)
            fail(section.key, QStringLiteral("%1: cannot set up TLS: %2").arg(where, opensslReason()));
        loadCertificateAndKey(ctx.get(), fields);
        if (ca)
            loadClientCas(ctx.get(), *ca);
        else if (verifies)
            systemCas(ctx.get(), section);
        int mode = SSL_VERIFY_NONE;
        if (clientAuth != ClientAuth::None)
            mode = SSL_VERIFY_PEER;
        if (clientAuth == ClientAuth::RequireAny || clientAuth == ClientAuth::RequireAndVerify)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx.get(), mode, verifies ? nullptr : acceptAnyCertificate);
        if (const auto it = fields.find("client_allowed_sans"); it != fields.end())
            applyAllowedSans(ctx.get(), it->second, clientAuth);
        applyCipherSuites(ctx.get(), fields);
        suitesFitKey(ctx.get(), fields);
        applyServerPreference(ctx.get(), fields);
        if (const auto it = fields.find("curve_preferences"); it != fields.end())
            applyCurves(ctx.get(), it->second);
        // Sessions resumed with a verified client must stay within this server.
        static const unsigned char sessionContext[] = "vt480 serve";
        SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
        return ctx.release();
    }

    // http_server_config: what this server cannot apply is taken and said in `notices`.
    // http_server_config: its headers, and http2 said in `notices` as not applied.
    void httpServer(const Field &section, QStringList &notices, WebConfig::Headers &headers) const
    {
        if (section.value.IsNull())
            return;
        const Fields fields = fieldsOf(section.value, section.key,
                                       QStringLiteral("http_server_config"), {"headers", "http2"});
        if (const auto it = fields.find("http2"); it != fields.end() && flag(it->second, QStringLiteral("http2")))
            notices << QStringLiteral("http_server_config: http2 is not applied; this server "
                                      "speaks HTTP/1.1 alone");
        if (const auto it = fields.find("headers"); it != fields.end())
            headers = httpHeaders(it->second);
    }

    // rate_limit: the bucket's interval (Go's duration form; 0: no limit) and burst (0 by
    // default, as in the toolkit: then every request is refused). Null: no limit.
    static std::optional<WebConfig::RateLimitSettings> rateLimit(const Field &section)
    {
        if (section.value.IsNull())
            return std::nullopt;
        const QString where = QStringLiteral("rate_limit");
        const Fields fields = fieldsOf(section.value, section.key, where, {"interval", "burst"});
        WebConfig::RateLimitSettings limit;
        if (const auto it = fields.find("interval"); it != fields.end()) {
            const QString given = text(it->second, QStringLiteral("rate_limit: interval"));
            const std::optional<std::chrono::nanoseconds> interval = goDuration(given);
            if (!interval)
                fail(it->second.key, QStringLiteral("%1: interval %2: give a duration such as "
                                                    "100ms or 1s, or 0 for no limit")
                                         .arg(where, given));
            limit.interval = *interval;
        }
        if (const auto it = fields.find("burst"); it != fields.end()) {
            bool ok = false;
            limit.burst = text(it->second, QStringLiteral("rate_limit: burst")).toInt(&ok);
            if (!ok || limit.burst < 0)
                fail(it->second.key, QStringLiteral("%1: burst: give a whole number of requests").arg(where));
        }
        if (limit.interval.count() == 0)
            return std::nullopt;
        return limit;
    }

    // As the toolkit's Go server does, with HTTP/2 on (as it is unless http_server_config says
    // http2: false), TLS 1.2 cipher_suites must hold the suite HTTP/2 requires: a file that
    // other exporters refuse is refused here too, although answers here are HTTP/1.1.
    static void http2Suites(const Fields &root)
    {
        const auto tls = root.find("tls_server_config");
        if (tls == root.end())
            return;
        const Fields fields = fieldsOf(tls->second.value, tls->second.key, QStringLiteral("tls_server_config"), tlsFields());
        const auto suites = fields.find("cipher_suites");
        // TLS 1.3 suites alone make TLS 1.3 the minimum here (see applyVersions).
        if (suites == fields.end() || tls12Suites(suites->second).isEmpty())
            return;
        if (const auto min = fields.find("min_version");
            min != fields.end() && choice(min->second, QStringLiteral("min_version"), versionNames) >= TLS1_3_VERSION)
            return;
        if (const auto http = root.find("http_server_config"); http != root.end() && !http->second.value.IsNull()) {
            const Fields server = fieldsOf(http->second.value, http->second.key,
                                           QStringLiteral("http_server_config"), {"headers", "http2"});
            if (const auto h2 = server.find("http2"); h2 != server.end() && !flag(h2->second, QStringLiteral("http2")))
                return;
        }
        for (const YAML::Node &item : items(suites->second, QStringLiteral("cipher_suites"))) {
            const std::string suite = item.IsScalar() ? item.Scalar() : std::string();
            if (suite == "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" ||
                suite == "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256")
                return;
        }
        fail(suites->second.key, QStringLiteral("cipher_suites: HTTP/2 (on unless http_server_config "
                                                "sets http2: false) needs "
                                                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or "
                                                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 among them, "
                                                "as other exporters require"));
    }

    // A duration as Go writes one ("1s", "100ms", "1m30s", "0"); none when it is not one or
    // would not fit.
    static std::optional<std::chrono::nanoseconds> goDuration(const QString &given)
    {
        static const QRegularExpression whole(
            QStringLiteral("^(0|([0-9]+(\\.[0-9]+)?(ns|us|µs|ms|s|m|h))+)$"));
        static const QRegularExpression part(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)(ns|us|µs|ms|s|m|h)"));
        if (!whole.match(given).hasMatch())
            return std::nullopt;
        const std::map<QString, double> unit{{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6},
                                             {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
        double nanoseconds = 0;
        for (auto it = part.globalMatch(given); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            nanoseconds += m.captured(1).toDouble() * unit.at(m.captured(2));
        }
        // A year is far beyond any useful interval, and well within the type.
        if (nanoseconds > 365 * 24 * 3600e9)
            return std::nullopt;
        return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }

private:
    // min_version and max_version; with no TLS 1.2 cipher suite left, nothing below TLS 1.3.
    static void applyVersions(SSL_CTX *ctx, const Fields &fields)
    {
        int minVersion = TLS1_2_VERSION;
        if (const auto it = fields.find("min_version"); it != fields.end())
            minVersion = choice(it->second, QStringLiteral("min_version"), versionNames);
        int maxVersion = TLS1_3_VERSION;
        const auto max = fields.find("max_version");
        if (max != fields.end())
            maxVersion = choice(max->second, QStringLiteral("max_version"), versionNames);
        if (maxVersion < minVersion)
            fail(max->second.key, QStringLiteral("tls_server_config: max_version %1 is older than "
                                                 "min_version")
                                      .arg(QString::fromStdString(max->second.value.Scalar())));
        if (const auto it = fields.find("cipher_suites"); it != fields.end() && onlyTls13(it->second)) {
            if (maxVersion < TLS1_3_VERSION)
                fail(it->second.key, QStringLiteral("tls_server_config: cipher_suites names no "
                                                    "suite below TLS 1.3, and max_version is "
                                                    "older: no client could connect"));
            minVersion = TLS1_3_VERSION;
        }
        SSL_CTX_set_min_proto_version(ctx, minVersion);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }

    // The OpenSSL names of cipher_suites' TLS 1.2 suites, in the file's order; each known.
    static QStringList tls12Suites(const Field &field)
    {
        const QString name = QStringLiteral("cipher_suites");
        QStringList suites;
        for (const YAML::Node &item : items(field, name)) {
            const char *suite = choice(Field{item, item}, QStringLiteral("%1: suite").arg(name),
                                       cipherSuiteNames);
            if (*suite && !suites.contains(QLatin1String(suite)))
                suites << QLatin1String(suite);
        }
        return suites;
    }

    static bool onlyTls13(const Field &field)
    {
        return !items(field, QStringLiteral("cipher_suites")).empty() && tls12Suites(field).isEmpty();
    }

    static void applyCipherSuites(SSL_CTX *ctx, const Fields &fields)
    {
        const auto it = fields.find("cipher_suites");
        if (it == fields.end())
            return;
        const QStringList suites = tls12Suites(it->second);
        if (suites.isEmpty())
            return; // empty: the default list; TLS 1.3 alone: set in applyVersions
        if (SSL_CTX_set_cipher_list(ctx, suites.join(QLatin1Char(':')).toLatin1().constData()) != 1)
            fail(it->second.key, QStringLiteral("cipher_suites: OpenSSL takes none of them (%1)")
                                     .arg(opensslReason()));
    }

    // TLS 1.2 suites that the certificate's key cannot sign for would leave TLS 1.2 clients
    // no way in, with serve looking well: refused here.
    static void suitesFitKey(SSL_CTX *ctx, const Fields &fields)
    {
        const auto it = fields.find("cipher_suites");
        if (it == fields.end() || tls12Suites(it->second).isEmpty() ||
            SSL_CTX_get_min_proto_version(ctx) >= TLS1_3_VERSION)
            return;
        const EVP_PKEY *key = X509_get0_pubkey(SSL_CTX_get0_certificate(ctx));
        const int type = key ? EVP_PKEY_get_base_id(key) : NID_undef;
        const int wanted = type == EVP_PKEY_EC ? NID_auth_ecdsa : type == EVP_PKEY_RSA ? NID_auth_rsa : NID_undef;
        if (wanted == NID_undef)
            return; // another kind of key: OpenSSL's choice
        const STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)) == wanted)
                return;
        }
        const bool ec = wanted == NID_auth_ecdsa;
        fail(it->second.key, QStringLiteral("cipher_suites: none of its TLS 1.2 suites is for the "
                                            "certificate's %1 key, so no TLS 1.2 client could "
                                            "connect; name TLS_ECDHE_%2_WITH_... suites, or set "
                                            "min_version: TLS13")
                                 .arg(ec ? QStringLiteral("EC") : QStringLiteral("RSA"),
                                      ec ? QStringLiteral("ECDSA") : QStringLiteral("RSA")));
    }

    // The server's order of cipher suites, or the client's (prefer_server_cipher_suites: false).
    static void applyServerPreference(SSL_CTX *ctx, const Fields &fields)
    {
        bool server = true;
        if (const auto it = fields.find("prefer_server_cipher_suites"); it != fields.end())
            server = flag(it->second, QStringLiteral("prefer_server_cipher_suites"));
        if (server)
            SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        else
            SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    static void applyCurves(SSL_CTX *ctx, const Field &field)
    {
        const QString name = QStringLiteral("curve_preferences");
        QStringList groups;
        for (const YAML::Node &item : items(field, name))
            groups << QLatin1String(choice(Field{item, item}, QStringLiteral("%1: curve").arg(name), curveNames));
        if (groups.isEmpty())
            return; // the default curves
        groups.removeDuplicates();
        if (SSL_CTX_set1_groups_list(ctx, groups.join(QLatin1Char(':')).toLatin1().constData()) != 1)
            fail(field.key, QStringLiteral("%1: OpenSSL takes none of them (%2)").arg(name, opensslReason()));
    }

    // client_allowed_sans: a client certificate that names none of them is refused in the
    // handshake. Only certificates that were verified are asked: a name in one that was not
    // could be anyone's.
    static void applyAllowedSans(SSL_CTX *ctx, const Field &field, ClientAuth clientAuth)
    {
        const QString name = QStringLiteral("client_allowed_sans");
        if (clientAuth != ClientAuth::RequireAndVerify)
            fail(field.key, QStringLiteral("%1 needs client_auth_type RequireAndVerifyClientCert: "
                                           "with any other, a client could connect with no "
                                           "certificate or with names nobody verified")
                                .arg(name));
        auto sans = std::make_unique<AllowedSans>();
        for (const YAML::Node &item : items(field, name)) {
            const QString san = text(Field{item, item}, name);
            sans->add(san.toStdString());
        }
        if (sans->empty())
            return; // none listed: every verified client, as with the key left out
        AllowedSans *held = sans.release();
        if (SSL_CTX_set_ex_data(ctx, AllowedSans::index(), held) != 1) {
            delete held; // NOLINT(cppcoreguidelines-owning-memory): not taken by the context
            fail(field.key, QStringLiteral("%1: cannot set up TLS: %2").arg(name, opensslReason()));
        }
        SSL_CTX_set_cert_verify_callback(ctx, AllowedSans::verify, held);
    }

    // The certificate (chain) and its key, from files or inline, and matched.
    void loadCertificateAndKey(SSL_CTX *ctx, const Fields &fields) const
    {
        QString certName;
        if (const auto it = fields.find("cert_file"); it != fields.end()) {
            const Pem cert = fileOf(it->second, QStringLiteral("cert_file"));
            certName = QStringLiteral("cert_file %1").arg(cert.path);
            useChain(ctx, it->second, cert.bio, certName);
        } else {
            const Field &cert = fields.at("cert");
            certName = QStringLiteral("cert");
            useChain(ctx, cert, memoryOf(cert, certName), certName);
        }
        const Field *key = nullptr;
        QString keyName;
        std::optional<Pem> keyFile;
        if (const auto it = fields.find("key_file"); it != fields.end()) {
            key = &it->second;
            keyFile = fileOf(*key, QStringLiteral("key_file"));
            keyName = QStringLiteral("key_file %1").arg(keyFile->path);
            keyIsPrivate(*key, keyFile->mode, keyFile->path, keyName);
        } else {
            key = &fields.at("key");
            keyName = QStringLiteral("key");
            // The key is in the file itself, so the file is kept as a key file is.
            if (!m_file.isEmpty())
                keyIsPrivate(*key, m_fileMode, m_file, QStringLiteral("key (inline) in %1").arg(m_file));
        }
        const Bio bio = keyFile ? std::move(keyFile->bio) : memoryOf(*key, keyName);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
        const bool used = pkey && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1;
        const auto notItsKey = [&] {
            ERR_clear_error();
            fail(key->key, QStringLiteral("%1 is not the key of %2").arg(keyName, certName));
        };
        if (!used) {
            if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH)
                notItsKey();
            fail(key->key, QStringLiteral("%1: not a PEM private key without a passphrase (%2)")
                               .arg(keyName, opensslReason()));
        }
        if (SSL_CTX_check_private_key(ctx) != 1)
            notItsKey();
    }

    // Without client_ca_file, client certificates are verified against the system's CAs, as
    // the toolkit's do (Go's roots when none are given); no names of CAs are sent to clients.
    static void systemCas(SSL_CTX *ctx, const Field &section)
    {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            fail(section.key, QStringLiteral("tls_server_config: cannot load the system's CAs to "
                                             "verify client certificates with (%1); give "
                                             "client_ca_file")
                                  .arg(opensslReason()));
    }

    // The CAs of client certificates, from client_ca_file or client_ca.
    void loadClientCas(SSL_CTX *ctx, const Field &ca) const
    {
        std::optional<Pem> file;
        if (ca.key.Scalar() == "client_ca_file")
            file = fileOf(ca, QStringLiteral("client_ca_file"));
        const QString name = file ? QStringLiteral("client_ca_file %1").arg(file->path)
                                  : QStringLiteral("client_ca");
        const Bio bio = file ? std::move(file->bio) : memoryOf(ca, name);
        int count = 0;
        while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            const bool taken = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1 &&
                               SSL_CTX_add_client_CA(ctx, cert) == 1;
            X509_free(cert); // both hold their own reference
            if (!taken)
                fail(ca.key, QStringLiteral("%1: cannot take a certificate (%2)").arg(name, opensslReason()));
            ++count;
        }
        endOfPem(ca, name, count);
    }

    // The certificate, then the chain after it.
    static void useChain(SSL_CTX *ctx, const Field &cert, const Bio &bio, const QString &name)
    {
        int count = 0;
        while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            const bool taken = count == 0 ? SSL_CTX_use_certificate(ctx, x) == 1
                                          : SSL_CTX_add0_chain_cert(ctx, x) == 1;
            if (count == 0 || !taken)
                X509_free(x); // use_certificate holds its own; add0 took it when it succeeded
            if (!taken)
                fail(cert.key, QStringLiteral("%1: not a PEM certificate (%2)").arg(name, opensslReason()));
            ++count;
        }
        endOfPem(cert, name, count);
    }

    // After the last certificate of a PEM text: at least one, and nothing but its end.
    static void endOfPem(const Field &field, const QString &name, int count)
    {
        const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
        const QString why = opensslReason(); // and the queue emptied
        if (count == 0 || !ended)
            fail(field.key, QStringLiteral("%1: not a PEM certificate (%2)").arg(name, why));
    }

    // The text of an inline PEM field, to be read by OpenSSL.
    static Bio memoryOf(const Field &field, const QString &name)
    {
        if (!field.value.IsScalar() || field.value.Scalar().empty())
            fail(field.key, QStringLiteral("%1: give the PEM text").arg(name));
        const std::string &pem = field.value.Scalar();
        Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        if (!bio)
            fail(field.key, QStringLiteral("%1: cannot read it (%2)").arg(name, opensslReason()));
        return bio;
    }

    // The items of a list field; null or an empty list: none.
    static std::vector<YAML::Node> items(const Field &field, const QString &name)
    {
        std::vector<YAML::Node> out;
        if (field.value.IsNull())
            return out;
        if (!field.value.IsSequence())
            fail(field.key, QStringLiteral("%1: give a list").arg(name));
        for (auto it = field.value.begin(); it != field.value.end(); ++it)
            out.push_back(*it);
        return out;
    }

    static bool flag(const Field &field, const QString &name)
    {
        bool value = false;
        if (!field.value.IsScalar() || !YAML::convert<bool>::decode(field.value, value))
            fail(field.key, QStringLiteral("%1: give true or false").arg(name));
        return value;
    }

    template <class T, std::size_t n>
    static T choice(const Field &field, const QString &name, const std::array<Named<T>, n> &names)
    {
        const QString given = text(field, name);
        QStringList all;
        for (const Named<T> &named : names) {
            if (given == QLatin1String(named.name))
                return named.value;
            all << QLatin1String(named.name);
        }
        fail(field.key, QStringLiteral("%1 %2: give one of %3").arg(name, given, joined(all)));
    }

    // A private key that others may read or change is refused, as ssh refuses one; a group
    // may read it (Debian's ssl-cert). Through a symbolic link, the file it leads to counts.
    // `mode`: the key file's, as it was read.
    static void keyIsPrivate(const Field &field, unsigned mode, const QString &path,
                             const QString &what)
    {
        constexpr unsigned others = S_IROTH | S_IWOTH | S_IWGRP;
        if (mode & others)
            fail(field.key, QStringLiteral("%1: mode %2 lets others read or change the "
                                           "private key; chmod o-rwx,g-w %3")
                                .arg(what, sys::SmallFile::modeText(mode), path));
    }

    // A file field's file, from the configuration's folder: read once (SmallFile's rules),
    // and OpenSSL reads it from what was read, never from the path again.
    struct Pem
    {
        QString path;
        QByteArray content; // what bio reads
        unsigned mode = 0;
        Bio bio{nullptr, BIO_free};
    };
    Pem fileOf(const Field &field, const QString &name) const
    {
        Pem pem;
        pem.path = QDir::cleanPath(m_dir.absoluteFilePath(text(field, name)));
        QString why;
        std::optional<sys::SmallFile> file = sys::SmallFile::read(pem.path, &why);
        if (!file)
            fail(field.key, QStringLiteral("cannot read %1 %2: %3").arg(name, pem.path, why));
        pem.content = std::move(file->content);
        pem.mode = file->mode;
        pem.bio.reset(BIO_new_mem_buf(pem.content.constData(), int(pem.content.size())));
        if (!pem.bio)
            fail(field.key, QStringLiteral("%1 %2: cannot read it (%3)").arg(name, pem.path, opensslReason()));
        return pem;
    }

    QDir m_dir;
    QString m_file;
    unsigned m_fileMode = 0;
};

} // namespace

void WebConfig::FreeTls::operator()(ssl_ctx_st *ctx) const
{
    SSL_CTX_free(ctx);
}

WebConfig::WebConfig() = default;
WebConfig::~WebConfig() = default;

std::unique_ptr<WebConfig> WebConfig::load(const QString &path, QString &error)
{
    QString why;
    const std::optional<sys::SmallFile> file = sys::SmallFile::read(path, &why);
    if (!file) {
        error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return nullptr;
    }
    return load(path, *file, error);
}

std::unique_ptr<WebConfig> WebConfig::load(const QString &path, const sys::SmallFile &file,
                                           QString &error)
{
    return read(file.content, path, QFileInfo(path).absolutePath(), path, file.mode, error);
}

std::unique_ptr<WebConfig> WebConfig::parse(const QByteArray &content, const QString &name,
                                            const QString &folder, QString &error)
{
    return read(content, name, folder, QString(), 0, error);
}

std::unique_ptr<WebConfig> WebConfig::read(const QByteArray &content, const QString &name,
                                           const QString &folder, const QString &file,
                                           unsigned fileMode, QString &error)
{
    try {
        const YAML::Node root = YAML::Load(content.toStdString());
        std::unique_ptr<WebConfig> config(new WebConfig);
        // A web configuration is named to secure the pages: one that sets nothing (all
        // commented out, or the wrong file) fails closed. To serve in the open, name none.
        const bool nothing = root.IsNull() || (root.IsMap() && root.size() == 0);
        if (nothing)
            throw ConfigError{1, QStringLiteral("sets nothing (all commented out?); give "
                                                "tls_server_config or basic_auth_users, or name "
                                                "no web configuration to serve plain HTTP open "
                                                "to all")};
        const Fields fields = fieldsOf(root, root, QStringLiteral("the file"),
                                       {"tls_server_config", "http_server_config",
                                        "basic_auth_users", "rate_limit"});
        const Reader reader(folder, file, fileMode);
        if (const auto it = fields.find("tls_server_config"); it != fields.end()) {
            config->m_tls.reset(reader.tls(it->second));
            Reader::http2Suites(fields);
        }
        if (const auto it = fields.find("http_server_config"); it != fields.end())
            reader.httpServer(it->second, config->m_notices, config->m_headers);
        if (const auto it = fields.find("basic_auth_users"); it != fields.end())
            config->m_auth = reader.users(it->second);
        if (const auto it = fields.find("rate_limit"); it != fields.end())
            config->m_rateLimit = Reader::rateLimit(it->second);
        return config;
    } catch (const YAML::Exception &e) {
        error = sys::yamlFault(content, name, e.mark.is_null() ? 1 : e.mark.line + 1,
                               QString::fromStdString(e.msg));
    } catch (const ConfigError &e) {
        error = e.line > 0 ? QStringLiteral("%1:%2: %3").arg(name).arg(e.line).arg(e.text)
                           : QStringLiteral("%1: %2").arg(name, e.text);
    }
    // Names and paths from the file are repeated: a hash given in one of them is not.
    error = sys::boundedText(withoutHashes(error));
    return nullptr;
}

} // namespace vt480::web
