// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace vt480::sys {
struct SmallFile;
}

namespace vt480::web {

class BasicAuth;

// The web configuration of vt480 serve --web-config: the YAML file that Prometheus exporters
// read (the exporter toolkit's form), with TLS and basic authentication.
//
//   tls_server_config:
//     cert_file: server.pem          # the certificate (chain), PEM
//     key_file: server.key           # its private key, PEM, without a passphrase
//     client_auth_type: NoClientCert # or RequestClientCert, RequireAnyClientCert,
//                                    # VerifyClientCertIfGiven, RequireAndVerifyClientCert
//     client_ca_file: clients.pem    # the CAs that client certificates are verified with
//     min_version: TLS12             # TLS10, TLS11, TLS12 (default) or TLS13
//     max_version: TLS13             # the same names; TLS13 by default
//     cipher_suites: [...]           # Go's names of the TLS 1.2 suites, in the server's order
//     prefer_server_cipher_suites: true   # false: the client's order
//     curve_preferences: [X25519, CurveP256]  # also CurveP384, CurveP521
//     client_allowed_sans: [...]     # DNS, IP, e-mail or URI names; one must be in the
//                                    # client's verified certificate
//     (cert, key and client_ca: the PEM text itself in place of the file's name)
//   http_server_config:
//     headers:                       # more headers on every answer, of the toolkit's five:
//       Content-Security-Policy: ...  # replaces the server's own policy
//       Strict-Transport-Security: max-age=31536000  # any value
//       X-Frame-Options: deny        # deny or sameorigin
//       X-XSS-Protection: "0"        # any value
//       X-Content-Type-Options: nosniff  # only nosniff, sent anyway
//     http2: true                    # taken; HTTP/2 is not served (a notice)
//   basic_auth_users:
//     prometheus: $2y$10$...         # user: bcrypt hash of the password
//   rate_limit: {interval: 1s, burst: 10}  # one more request each interval, up to burst at
//                                          # once, for all clients; 429 past it; interval 0: off
//
// Relative paths are taken from the file's folder. Stricter than the toolkit on purpose: a file
// that sets nothing, and a tls_server_config or basic_auth_users that is empty, are refused
// (fail closed), as is a private key that others may read. Everything is read and checked at once
// (the certificate and key loaded, and matched): a configuration is whole or not at all.
class WebConfig
{
public:
    // The configuration in `path`; null with `error` set ("FILE:LINE: what") when it cannot be
    // read or is wrong. What the error says holds no password or hash.
    static std::unique_ptr<WebConfig> load(const QString &path, QString &error);
    // The same from `file`, the configuration as it was read from `path` (so that a caller that
    // says its own words about a file that cannot be read still reads it once).
    static std::unique_ptr<WebConfig> load(const QString &path, const sys::SmallFile &file,
                                           QString &error);
    // The same from the file's `content`: `name` starts each error, relative paths are taken
    // from `folder`.
    static std::unique_ptr<WebConfig> parse(const QByteArray &content, const QString &name,
                                            const QString &folder, QString &error);
    ~WebConfig();
    WebConfig(const WebConfig &) = delete;
    WebConfig &operator=(const WebConfig &) = delete;

    // The TLS context to serve with, set up from tls_server_config; null: plain HTTP.
    ssl_ctx_st *tls() const { return m_tls.get(); }
    // The users; null: no authentication.
    const BasicAuth *auth() const { return m_auth.get(); }
    // What the file sets that this server takes but does not apply, to be said once at start.
    const QStringList &notices() const { return m_notices; }
    // http_server_config's headers, beside the web server's own security headers.
    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
    const Headers &headers() const { return m_headers; }
    // rate_limit; none: no limit.
    struct RateLimitSettings
    {
        std::chrono::nanoseconds interval{0};
        int burst = 0;
    };
    const std::optional<RateLimitSettings> &rateLimit() const { return m_rateLimit; }

private:
    struct FreeTls
    {
        void operator()(ssl_ctx_st *ctx) const;
    };

    WebConfig();
    // `file`: the configuration's own file, which must then be private if it holds the key;
    // `fileMode`: its permission bits as it was read.
    static std::unique_ptr<WebConfig> read(const QByteArray &content, const QString &name,
                                           const QString &folder, const QString &file,
                                           unsigned fileMode, QString &error);

    std::unique_ptr<ssl_ctx_st, FreeTls> m_tls;
    std::unique_ptr<BasicAuth> m_auth;
    QStringList m_notices;
    Headers m_headers;
    std::optional<RateLimitSettings> m_rateLimit;
};

} // namespace vt480::web
