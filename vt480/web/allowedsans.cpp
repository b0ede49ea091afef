// SPDX-License-Identifier: MIT
#include "allowedsans.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace vt480::web {

void AllowedSans::add(const std::string &san)
{
    std::array<unsigned char, 16> address{};
    if (inet_pton(AF_INET, san.c_str(), address.data()) == 1)
        m_addresses.emplace_back(address.begin(), address.begin() + 4);
    else if (inet_pton(AF_INET6, san.c_str(), address.data()) == 1)
        m_addresses.emplace_back(address.begin(), address.end());
    else
        m_names.push_back(san);
}

bool AllowedSans::allows(X509 *cert) const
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

int AllowedSans::index()
{
    static const int at = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release);
    return at;
}

int AllowedSans::verify(X509_STORE_CTX *store, void *arg)
{
    if (X509_verify_cert(store) != 1)
        return 0;
    X509 *cert = X509_STORE_CTX_get0_cert(store);
    if (cert && static_cast<const AllowedSans *>(arg)->allows(cert))
        return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

void AllowedSans::release(void *, void *held, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<AllowedSans *>(held); // NOLINT(cppcoreguidelines-owning-memory)
}

} // namespace vt480::web
