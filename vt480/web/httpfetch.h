// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// One GET of a running serve's JSON, for `vt480 doctor --from`: libevent's HTTP client, over
// OpenSSL for https. The peer is not trusted: the answer is bounded in size and the whole
// exchange in time, an https server's certificate must chain to a trusted CA and name the
// host, and the password goes only over https (or to a loopback address).
namespace vt480::httpfetch {

struct Request
{
    QString url;          // http:// or https://, a path such as /exchanges.json
    QString user;         // empty: no authentication
    QByteArray password;  // from a file or the environment, never the command line
    QString caFile;       // PEM; empty: the system's trusted CAs
    int timeoutS = 10;
    size_t maxBytes = size_t(8) << 20;
};

struct Answer
{
    int status = 0; // the HTTP status; 0 when none came
    QByteArray body;
    QString error;  // empty when an answer came
};

Answer get(const Request &request);

} // namespace vt480::httpfetch
