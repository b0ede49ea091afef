// SPDX-License-Identifier: MIT
#include "basicauth.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <crypt.h>

namespace vt480::web {

namespace {

// Checked for a user that does not exist, at the highest cost among the users' hashes, so that
// a wrong name costs as long as any wrong password and does not tell which names exist.
std::string unknownUserHash(const std::map<std::string, std::string> &users)
{
    int cost = 4; // bcrypt's least
    for (const auto &user : users)
        cost = std::max(cost, bcryptCost(user.second));
    return QStringLiteral("$2b$%1$KTu/K/gjcRUHjUHcpUHy7.kawBxzTo7rJgkZZC2.CnYz5vI5qtiEi")
        .arg(cost, 2, 10, QLatin1Char('0'))
        .toStdString();
}

QByteArray credentialDigest(const std::string &peer, const std::string &user,
                            const std::string &hash, const std::string &password)
{
    // The lengths of the host and the user first, so that no other split of the same bytes
    // gives the same digest (the hash has a fixed length).
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(QByteArray::number(qulonglong(peer.size())) + ':' +
                   QByteArray::number(qulonglong(user.size())) + ':');
    for (const std::string *part : {&peer, &user, &hash, &password})
        digest.addData(QByteArray::fromRawData(part->data(), int(part->size())));
    return digest.result();
}

} // namespace

int bcryptCost(const std::string &hash)
{
    return hash.size() > 6 ? (hash[4] - '0') * 10 + (hash[5] - '0') : 0;
}

bool isBcryptHash(const std::string &hash)
{
    static const QRegularExpression form(
        QStringLiteral("^\\$2[aby]\\$(0[4-9]|[12][0-9]|3[01])\\$[./A-Za-z0-9]{53}$"));
    return form.match(QString::fromStdString(hash)).hasMatch();
}

QString withoutHashes(const QString &text)
{
    // Broader than isBcryptHash: a hash of another cost, or cut short, is no less secret.
    static const QRegularExpression form(QStringLiteral("\\$2[a-z]?\\$[0-9]+\\$[./A-Za-z0-9]*"));
    QString shown = text;
    return shown.replace(form, QStringLiteral("(a bcrypt hash)"));
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::size_t cacheSize)
    : m_users(std::move(users)), m_unknownUserHash(unknownUserHash(m_users)), m_cacheSize(cacheSize)
{
}

BasicAuth::~BasicAuth() = default;

bool BasicAuth::allows(const char *authorization) const
{
    const std::optional<Credentials> given = credentials(authorization);
    return given && check(given->user, given->password);
}

std::optional<BasicAuth::Credentials> BasicAuth::credentials(const char *authorization)
{
    if (!authorization)
        return std::nullopt;
    static const char scheme[] = "basic ";
    const std::size_t schemeLength = sizeof scheme - 1;
    if (std::strlen(authorization) <= schemeLength ||
        !std::equal(scheme, scheme + schemeLength, authorization,
                    [](char a, char b) { return a == (b | 0x20); }))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(authorization + schemeLength).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const int colon = decoded.decoded.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    return Credentials{decoded.decoded.left(colon).toStdString(),
                       decoded.decoded.mid(colon + 1).toStdString()};
}

const std::string &BasicAuth::hashOf(const std::string &user, bool *known) const
{
    const auto found = m_users.find(user);
    *known = found != m_users.end();
    return *known ? found->second : m_unknownUserHash;
}

int BasicAuth::costOf(const std::string &user) const
{
    bool known = false;
    return bcryptCost(hashOf(user, &known));
}

bool BasicAuth::remembered(const Credentials &credentials, const std::string &peer) const
{
    bool known = false;
    const std::string &hash = hashOf(credentials.user, &known);
    if (!known || m_cacheSize == 0)
        return false;
    const QByteArray digest = credentialDigest(peer, credentials.user, hash, credentials.password);
    const std::lock_guard<std::mutex> lock(m_cacheMutex);
    return std::find(m_verified.begin(), m_verified.end(), digest) != m_verified.end();
}

bool BasicAuth::check(const std::string &user, const std::string &password,
                      const std::string &peer) const
{
    if (password.find('\0') != std::string::npos)
        return false; // bcrypt would check only what comes before it
    bool known = false;
    const std::string &hash = hashOf(user, &known);
    const QByteArray digest = credentialDigest(peer, user, hash, password);
    if (known && m_cacheSize > 0) {
        const std::lock_guard<std::mutex> lock(m_cacheMutex);
        if (std::find(m_verified.begin(), m_verified.end(), digest) != m_verified.end())
            return true;
    }
    if (!bcryptMatches(hash, password) || !known)
        return false;
    if (m_cacheSize > 0) {
        const std::lock_guard<std::mutex> lock(m_cacheMutex);
        if (std::find(m_verified.begin(), m_verified.end(), digest) == m_verified.end()) {
            if (m_verified.size() >= m_cacheSize)
                m_verified.pop_front();
            m_verified.push_back(digest);
        }
    }
    return true;
}

bool BasicAuth::bcryptMatches(const std::string &hash, const std::string &password) const
{
    ++m_bcryptRuns;
    // crypt_rn's scratch space, 32 kB, one for each thread that checks.
    thread_local const std::unique_ptr<crypt_data> scratch = std::make_unique<crypt_data>();
    const char *computed =
        crypt_rn(password.c_str(), hash.c_str(), scratch.get(), int(sizeof(crypt_data)));
    // Compared in a time that does not depend on where they differ.
    return computed && std::strlen(computed) == hash.size() &&
           CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

std::size_t BasicAuth::bcryptRuns() const
{
    return m_bcryptRuns.load();
}

} // namespace vt480::web
