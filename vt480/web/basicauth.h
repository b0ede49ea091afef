// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vt480::web {

// Whether `hash` has the form of a bcrypt hash that check() can verify.
bool isBcryptHash(const std::string &hash);
// The cost (04 to 31) of a hash of that form.
int bcryptCost(const std::string &hash);

// HTTP basic authentication against bcrypt hashes ($2y$, $2b$, $2a$), as the users of a web
// configuration give them. A bcrypt check costs tens of milliseconds by design, so each
// credential that passed is remembered (a digest of the user, the stored hash and the password,
// never the password) and a scrape every few seconds pays it once. Thread-safe: the web
// server asks remembered() on its event loop and runs check() on its pool of checking threads.
class BasicAuth
{
public:
    static constexpr std::size_t defaultCacheSize = 100;

    // users: name -> bcrypt hash, already checked for their form. cacheSize 0: no cache.
    explicit BasicAuth(std::map<std::string, std::string> users,
                       std::size_t cacheSize = defaultCacheSize);
    ~BasicAuth();
    BasicAuth(const BasicAuth &) = delete;
    BasicAuth &operator=(const BasicAuth &) = delete;

    struct Credentials
    {
        std::string user;
        std::string password;
    };
    // What an Authorization header's value ("Basic BASE64(user:password)"; null when the
    // request has none) gives; nothing when it is not of that form.
    static std::optional<Credentials> credentials(const char *authorization);

    // Whether an Authorization header's value names a user with the right password.
    bool allows(const char *authorization) const;
    // `peer`: the host that asks, as the web server counts hosts.
    bool check(const std::string &user, const std::string &password,
               const std::string &peer = {}) const;
    // Whether these credentials passed check() lately from `peer`: at once, without bcrypt.
    bool remembered(const Credentials &credentials, const std::string &peer = {}) const;
    // The bcrypt cost at which `user`'s password is checked.
    int costOf(const std::string &user) const;

    // How many bcrypt checks ran so far: what the cache saves.
    std::size_t bcryptRuns() const;
    // The cost at which a user that is not configured is checked: the highest of the users'.
    int unknownUserCost() const { return bcryptCost(m_unknownUserHash); }

private:
    bool bcryptMatches(const std::string &hash, const std::string &password) const;
    const std::string &hashOf(const std::string &user, bool *known) const;

    const std::map<std::string, std::string> m_users;
    const std::string m_unknownUserHash;
    const std::size_t m_cacheSize;
    mutable std::mutex m_cacheMutex; // a leaf: nothing else is locked under it
    mutable std::deque<QByteArray> m_verified; // oldest first
    // How many checks run at once is the caller's to bound (the web server's pool).
    mutable std::atomic<std::size_t> m_bcryptRuns{0};
};

// `text` with everything in the form of a bcrypt hash replaced by "(a bcrypt hash)": for a
// message that repeats what a file gave.
QString withoutHashes(const QString &text);

} // namespace vt480::web
