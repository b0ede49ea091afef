// SPDX-License-Identifier: MIT
// Stands in for "libssl.so" (see CMakeLists.txt): the web server library opens OpenSSL at run
// time by that name and asks for SSL_get_peer_certificate, which OpenSSL 3 renamed; every other
// symbol it asks for resolves through the real library that this one links.
#include <openssl/ssl.h>

// The header maps the old name onto the new one; here the old name must be a symbol.
#undef SSL_get_peer_certificate

// The old call added a reference, as SSL_get1_peer_certificate does, and its callers release
// it: the same call under its old name.
extern "C" X509 *SSL_get_peer_certificate(const SSL *ssl)
{
    return SSL_get1_peer_certificate(ssl);
}
