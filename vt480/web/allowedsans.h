// SPDX-License-Identifier: MIT
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace vt480::web {

// client_allowed_sans: the names of which a client certificate must carry one, as DNS name,
// e-mail or URI, or as IP address (compared as addresses, whichever way they are written).
class AllowedSans
{
public:
    void add(const std::string &san);
    bool empty() const { return m_names.empty() && m_addresses.empty(); }
    bool allows(X509 *cert) const;

    // Where the context keeps its list, which it frees with itself.
    static int index();
    // The context's check of a client certificate: the chain as OpenSSL verifies it, then the
    // names of the certificate itself.
    static int verify(X509_STORE_CTX *store, void *arg);

private:
    static void release(void *, void *held, CRYPTO_EX_DATA *, int, long, void *);

    std::vector<std::string> m_names;
    std::vector<std::vector<unsigned char>> m_addresses;
};

} // namespace vt480::web
