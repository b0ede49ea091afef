// SPDX-License-Identifier: MIT
#pragma once

#include "webfields.h"

#include <openssl/ssl.h>

namespace vt480::web {

class PemFiles;

// The TLS context that tls_server_config sets up, its certificates and keys read by `pem`;
// a mistake at its line (fail()) when it cannot be set up as the file says.
SSL_CTX *tlsContext(const Field &section, const PemFiles &pem);

// As the toolkit's Go server does, with HTTP/2 on (as it is unless http_server_config says
// http2: false), TLS 1.2 cipher_suites must hold the suite HTTP/2 requires: a file that other
// exporters refuse is refused here too, although answers here are HTTP/1.1. `root`: the file's
// fields.
void http2Suites(const Fields &root);

} // namespace vt480::web
