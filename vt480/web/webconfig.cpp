// SPDX-License-Identifier: MIT
// The web configuration: the file as a whole, its users, its HTTP headers and its rate limit;
// tls_server_config in tlsconfig.cpp.
#include "webconfig.h"

#include "basicauth.h"
#include "filetext.h"
#include "smallfile.h"
#include "tlsconfig.h"
#include "tlspem.h"
#include "webfields.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace vt480::web {

namespace {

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
    // In the order of their names, whatever the file's: the answers' headers do not follow
    // the file's order.
    const Fields fields = fieldReader().fields(headersField.value, headersField.key, inHeaders, names);
    std::map<QString, const Field *> given;
    for (const Field &field : fields)
        given.emplace(field.name, &field);
    for (const auto &[name, field] : given) {
        const QString value = text(*field, QStringLiteral("%1: %2").arg(inHeaders, name));
        // A line break would end the header and start another of the file's choosing.
        for (const QChar c : value) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                fail(field->key, QStringLiteral("%1: %2: a control character in the value")
                                     .arg(inHeaders, name));
        }
        for (const Allowed &a : allowed) {
            if (name != QLatin1String(a.name))
                continue;
            if (!a.values.isEmpty() && !a.values.contains(value, Qt::CaseInsensitive))
                fail(field->key, QStringLiteral("%1: %2: give %3")
                                     .arg(inHeaders, name, a.values.join(QStringLiteral(" or "))));
        }
        if (name == QLatin1String("X-Content-Type-Options"))
            continue; // the server sends it already, with the only value allowed
        headers.emplace_back(name.toUtf8(), value.toUtf8());
    }
    return headers;
}

std::unique_ptr<BasicAuth> users(const Field &field)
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

// A duration as Go writes one ("1s", "100ms", "1m30s", "0"); none when it is not one or
// would not fit.
std::optional<std::chrono::nanoseconds> goDuration(const QString &given)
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

// rate_limit: the bucket's interval (Go's duration form; 0: no limit) and burst (0 by
// default, as in the toolkit: then every request is refused). Null: no limit.
std::optional<WebConfig::RateLimitSettings> rateLimitOf(const Field &section)
{
    if (section.value.IsNull())
        return std::nullopt;
    const QString where = QStringLiteral("rate_limit");
    const Fields fields = fieldReader().fields(section.value, section.key, where, {"interval", "burst"});
    WebConfig::RateLimitSettings limit;
    if (const Field *it = fields.find("interval")) {
        const QString given = text(*it, QStringLiteral("rate_limit: interval"));
        const std::optional<std::chrono::nanoseconds> interval = goDuration(given);
        if (!interval)
            fail(it->key, QStringLiteral("%1: interval %2: give a duration such as "
                                                "100ms or 1s, or 0 for no limit")
                                     .arg(where, given));
        limit.interval = *interval;
    }
    if (const Field *it = fields.find("burst")) {
        bool ok = false;
        limit.burst = text(*it, QStringLiteral("rate_limit: burst")).toInt(&ok);
        if (!ok || limit.burst < 0)
            fail(it->key, QStringLiteral("%1: burst: give a whole number of requests").arg(where));
    }
    if (limit.interval.count() == 0)
        return std::nullopt;
    return limit;
}

// http_server_config: its headers, and http2 said in `notices` as not applied.
void httpServer(const Field &section, QStringList &notices, WebConfig::Headers &headers)
{
    if (section.value.IsNull())
        return;
    const Fields fields = fieldReader().fields(section.value, section.key,
                                   QStringLiteral("http_server_config"), {"headers", "http2"});
    if (const Field *it = fields.find("http2"); it && flag(*it, QStringLiteral("http2")))
        notices << QStringLiteral("http_server_config: http2 is not applied; this server "
                                  "speaks HTTP/1.1 alone");
    if (const Field *it = fields.find("headers"))
        headers = httpHeaders(*it);
}

} // namespace

void WebConfig::FreeTls::operator()(ssl_ctx_st *ctx) const
{
    SSL_CTX_free(ctx);
}

WebConfig::WebConfig() = default;
// Defined here, where BasicAuth is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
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
    std::unique_ptr<WebConfig> made(new WebConfig);
    const PemFiles pem(folder, file, fileMode);
    const auto reader = [&made, &pem](const YAML::Node &root) {
        // A web configuration is named to secure the pages: one that sets nothing (all
        // commented out, or the wrong file) fails closed. To serve in the open, name none.
        if (root.IsNull() || (root.IsMap() && root.size() == 0))
            fail(1, QStringLiteral("sets nothing (all commented out?); give tls_server_config or "
                                   "basic_auth_users, or name no web configuration to serve "
                                   "plain HTTP open to all"));
        const Fields fields = fieldReader().fields(root, root, QStringLiteral("the file"),
                                                   {"tls_server_config", "http_server_config",
                                                    "basic_auth_users", "rate_limit"});
        if (const Field *it = fields.find("tls_server_config")) {
            made->m_tls.reset(tlsContext(*it, pem));
            http2Suites(fields);
        }
        if (const Field *it = fields.find("http_server_config"))
            httpServer(*it, made->m_notices, made->m_headers);
        if (const Field *it = fields.find("basic_auth_users"))
            made->m_auth = users(*it);
        if (const Field *it = fields.find("rate_limit"))
            made->m_rateLimit = rateLimitOf(*it);
    };
    if (config::read(content, name, reader, error))
        return made;
    // Names and paths from the file are repeated: a hash given in one of them is not.
    error = sys::boundedText(withoutHashes(error));
    return nullptr;
}

} // namespace vt480::web

