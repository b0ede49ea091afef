// SPDX-License-Identifier: MIT
// tls_server_config: the TLS context of the web configuration, in the exporter toolkit's names.
#include "tlsconfig.h"

#include "allowedsans.h"
#include "tlsdefaults.h"
#include "tlspem.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace vt480::web {

namespace {

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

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


int acceptAnyCertificate(int, X509_STORE_CTX *)
{
    return 1; // asked for (and maybe required), not verified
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

// The OpenSSL names of cipher_suites' TLS 1.2 suites, in the file's order; each known.
QStringList tls12Suites(const Field &field)
{
    const QString name = QStringLiteral("cipher_suites");
    QStringList suites;
    for (const YAML::Node &item : items(field, name)) {
        const char *suite = choice(Field{QString(), item, item}, QStringLiteral("%1: suite").arg(name),
                                   cipherSuiteNames);
        if (*suite && !suites.contains(QLatin1String(suite)))
            suites << QLatin1String(suite);
    }
    return suites;
}

bool onlyTls13(const Field &field)
{
    return !items(field, QStringLiteral("cipher_suites")).empty() && tls12Suites(field).isEmpty();
}

// min_version and max_version; with no TLS 1.2 cipher suite left, nothing below TLS 1.3.
void applyVersions(SSL_CTX *ctx, const Fields &fields)
{
    int minVersion = TLS1_2_VERSION;
    if (const Field *it = fields.find("min_version"))
        minVersion = choice(*it, QStringLiteral("min_version"), versionNames);
    int maxVersion = TLS1_3_VERSION;
    const Field *max = fields.find("max_version");
    if (max)
        maxVersion = choice(*max, QStringLiteral("max_version"), versionNames);
    if (maxVersion < minVersion)
        fail(max->key, QStringLiteral("tls_server_config: max_version %1 is older than "
                                             "min_version")
                                  .arg(QString::fromStdString(max->value.Scalar())));
    if (const Field *it = fields.find("cipher_suites"); it && onlyTls13(*it)) {
        if (maxVersion < TLS1_3_VERSION)
            fail(it->key, QStringLiteral("tls_server_config: cipher_suites names no "
                                                "suite below TLS 1.3, and max_version is "
                                                "older: no client could connect"));
        minVersion = TLS1_3_VERSION;
    }
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
}

void applyCipherSuites(SSL_CTX *ctx, const Fields &fields)
{
    const Field *it = fields.find("cipher_suites");
    if (!it)
        return;
    const QStringList suites = tls12Suites(*it);
    if (suites.isEmpty())
        return; // empty: the default list; TLS 1.3 alone: set in applyVersions
    if (SSL_CTX_set_cipher_list(ctx, suites.join(QLatin1Char(':')).toLatin1().constData()) != 1)
        fail(it->key, QStringLiteral("cipher_suites: OpenSSL takes none of them (%1)")
                                 .arg(opensslReason()));
}

// TLS 1.2 suites that the certificate's key cannot sign for would leave TLS 1.2 clients
// no way in, with serve looking well: refused here.
void suitesFitKey(SSL_CTX *ctx, const Fields &fields)
{
    const Field *it = fields.find("cipher_suites");
    if (!it || tls12Suites(*it).isEmpty() ||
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
    fail(it->key, QStringLiteral("cipher_suites: none of its TLS 1.2 suites is for the "
                                        "certificate's %1 key, so no TLS 1.2 client could "
                                        "connect; name TLS_ECDHE_%2_WITH_... suites, or set "
                                        "min_version: TLS13")
                             .arg(ec ? QStringLiteral("EC") : QStringLiteral("RSA"),
                                  ec ? QStringLiteral("ECDSA") : QStringLiteral("RSA")));
}

// The server's order of cipher suites, or the client's (prefer_server_cipher_suites: false).
void applyServerPreference(SSL_CTX *ctx, const Fields &fields)
{
    bool server = true;
    if (const Field *it = fields.find("prefer_server_cipher_suites"))
        server = flag(*it, QStringLiteral("prefer_server_cipher_suites"));
    if (server)
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    else
        SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

void applyCurves(SSL_CTX *ctx, const Field &field)
{
    const QString name = QStringLiteral("curve_preferences");
    QStringList groups;
    for (const YAML::Node &item : items(field, name))
        groups << QLatin1String(choice(Field{QString(), item, item}, QStringLiteral("%1: curve").arg(name), curveNames));
    if (groups.isEmpty())
        return; // the default curves
    groups.removeDuplicates();
    if (SSL_CTX_set1_groups_list(ctx, groups.join(QLatin1Char(':')).toLatin1().constData()) != 1)
        fail(field.key, QStringLiteral("%1: OpenSSL takes none of them (%2)").arg(name, opensslReason()));
}

// client_allowed_sans: a client certificate that names none of them is refused in the
// handshake. Only certificates that were verified are asked: a name in one that was not
// could be anyone's.
void applyAllowedSans(SSL_CTX *ctx, const Field &field, ClientAuth clientAuth)
{
    const QString name = QStringLiteral("client_allowed_sans");
    if (clientAuth != ClientAuth::RequireAndVerify)
        fail(field.key, QStringLiteral("%1 needs client_auth_type RequireAndVerifyClientCert: "
                                       "with any other, a client could connect with no "
                                       "certificate or with names nobody verified")
                            .arg(name));
    auto sans = std::make_unique<AllowedSans>();
    for (const YAML::Node &item : items(field, name)) {
        const QString san = text(Field{QString(), item, item}, name);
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


// Without client_ca_file, client certificates are verified against the system's CAs, as
// the toolkit's do (Go's roots when none are given); no names of CAs are sent to clients.
void systemCas(SSL_CTX *ctx, const Field &section)
{
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        fail(section.key, QStringLiteral("tls_server_config: cannot load the system's CAs to "
                                         "verify client certificates with (%1); give "
                                         "client_ca_file")
                              .arg(opensslReason()));
}

// The fields of tls_server_config, checked as a whole: each source from a file or inline, never
// both, and client CAs only where client certificates are asked for.
Fields tlsSection(const Field &section)
{
    const QString where = QStringLiteral("tls_server_config");
    // Keys that were all commented out must not leave the pages in plain HTTP without a
    // word (the toolkit serves them so): this section is asked for on purpose.
    if (section.value.IsNull() || (section.value.IsMap() && section.value.size() == 0))
        fail(section.key, QStringLiteral("%1: empty (all commented out?); give cert_file and "
                                         "key_file, or leave tls_server_config out for plain "
                                         "HTTP")
                              .arg(where));
    Fields fields = fieldReader().fields(section.value, section.key, where, tlsFields());
    for (const auto &[inline_, file] : {std::pair{"cert", "cert_file"}, std::pair{"key", "key_file"},
                                        std::pair{"client_ca", "client_ca_file"}}) {
        if (fields.has(inline_) && fields.has(file))
            fail(fields.at(inline_).key, QStringLiteral("%1: %2 and %3 both given; give one")
                                             .arg(where, QLatin1String(file), QLatin1String(inline_)));
        if (!fields.has(inline_) && !fields.has(file) && QLatin1String(file) != QLatin1String("client_ca_file"))
            fail(section.key, QStringLiteral("%1: %2 missing (or %3, inline)")
                                  .arg(where, QLatin1String(file), QLatin1String(inline_)));
    }
    return fields;
}

// Where the client CAs come from; null: none given.
const Field *clientCa(const Fields &fields)
{
    if (const Field *file = fields.find("client_ca_file"))
        return file;
    return fields.find("client_ca");
}

// What a handshake asks of a client's certificate.
void applyClientAuth(SSL_CTX *ctx, ClientAuth clientAuth)
{
    const bool verifies =
        clientAuth == ClientAuth::VerifyIfGiven || clientAuth == ClientAuth::RequireAndVerify;
    int mode = SSL_VERIFY_NONE;
    if (clientAuth != ClientAuth::None)
        mode = SSL_VERIFY_PEER;
    if (clientAuth == ClientAuth::RequireAny || clientAuth == ClientAuth::RequireAndVerify)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, verifies ? nullptr : acceptAnyCertificate);
}

} // namespace

SSL_CTX *tlsContext(const Field &section, const PemFiles &pem)
{
    const QString where = QStringLiteral("tls_server_config");
    const Fields fields = tlsSection(section);
    ClientAuth clientAuth = ClientAuth::None;
    if (const Field *it = fields.find("client_auth_type"))
        clientAuth = choice(*it, QStringLiteral("client_auth_type"), clientAuthNames);
    const Field *ca = clientCa(fields);
    const bool verifies =
        clientAuth == ClientAuth::VerifyIfGiven || clientAuth == ClientAuth::RequireAndVerify;
    if (clientAuth == ClientAuth::None && ca)
        fail(ca->key, QStringLiteral("%1: %2 without a client_auth_type that asks for client "
                                     "certificates")
                          .arg(where, ca->name));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    if (!ctx)
        fail(section.key, QStringLiteral("%1: cannot set up TLS: %2").arg(where, opensslReason()));
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
    applyVersions(ctx.get(), fields);
    // TLS 1.2's default suites: forward secrecy and AEAD alone (cipher_suites may choose).
    if (SSL_CTX_set_cipher_list(ctx.get(), defaultTls12Ciphers) != 1)
        fail(section.key, QStringLiteral("%1: cannot set up TLS: %2").arg(where, opensslReason()));
    pem.loadCertificateAndKey(ctx.get(), fields);
    if (ca)
        pem.loadClientCas(ctx.get(), *ca);
    else if (verifies)
        systemCas(ctx.get(), section);
    applyClientAuth(ctx.get(), clientAuth);
    if (const Field *it = fields.find("client_allowed_sans"))
        applyAllowedSans(ctx.get(), *it, clientAuth);
    applyCipherSuites(ctx.get(), fields);
    suitesFitKey(ctx.get(), fields);
    applyServerPreference(ctx.get(), fields);
    if (const Field *it = fields.find("curve_preferences"))
        applyCurves(ctx.get(), *it);
    // Sessions resumed with a verified client must stay within this server.
    static const unsigned char sessionContext[] = "vt480 serve";
    SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
    return ctx.release();
}

void http2Suites(const Fields &root)
{
    const Field *tls = root.find("tls_server_config");
    if (!tls)
        return;
    const Fields fields = fieldReader().fields(tls->value, tls->key, QStringLiteral("tls_server_config"), tlsFields());
    const Field *suites = fields.find("cipher_suites");
    // TLS 1.3 suites alone make TLS 1.3 the minimum here (see applyVersions).
    if (!suites || tls12Suites(*suites).isEmpty())
        return;
    if (const Field *min = fields.find("min_version");
        min && choice(*min, QStringLiteral("min_version"), versionNames) >= TLS1_3_VERSION)
        return;
    if (const Field *http = root.find("http_server_config"); http && !http->value.IsNull()) {
        const Fields server = fieldReader().fields(http->value, http->key,
                                       QStringLiteral("http_server_config"), {"headers", "http2"});
        if (const Field *h2 = server.find("http2"); h2 && !flag(*h2, QStringLiteral("http2")))
            return;
    }
    for (const YAML::Node &item : items(*suites, QStringLiteral("cipher_suites"))) {
        const std::string suite = item.IsScalar() ? item.Scalar() : std::string();
        if (suite == "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" ||
            suite == "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256")
            return;
    }
    fail(suites->key, QStringLiteral("cipher_suites: HTTP/2 (on unless http_server_config "
                                     "sets http2: false) needs "
                                     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or "
                                     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 among them, "
                                     "as other exporters require"));
}

} // namespace vt480::web
