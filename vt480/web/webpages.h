// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <utility>
#include <vector>

namespace vt480 {
class StatusBoard;
}

// What the exporter's web server answers beside /metrics, which the web server renders itself:
//
//   /                the status page (links to /metrics)
//   /status.js       its script, /status.css its style: compiled in (web/)
//   /lib/chart.js    the charting library, read from Debian's libjs-chart.js
//   /readings.json   StatusBoard::readingsJson()
//   /history.json    StatusBoard::historyJson()
//   /exchanges.json  StatusBoard::exchangesJson(), ?since=SEQ or ?since=SEQ,SEQ,... (a line each)
//
// GET and HEAD only (405 otherwise); every answer of the web server, its own errors too,
// carries securityHeaders: a strict Content-Security-Policy (no inline script or style, nothing
// from another origin, no framing), X-Content-Type-Options: nosniff and no referrer.
namespace vt480::web {

// One header of an answer.
struct Header
{
    QByteArray name;
    QByteArray value;
};

// An answer, whatever sends it: status, body and the headers beside the security headers.
struct Answer
{
    int status = 200;
    QByteArray type = "text/plain; charset=utf-8";
    QByteArray body;
    QByteArray cacheControl = "no-store";
    std::vector<Header> headers; // Allow, WWW-Authenticate, ETag
};

// Strict for every answer: the page loads only its own script, style and data.
const std::array<std::pair<const char *, const char *>, 3> &securityHeaders();

// A request that passed authentication, as the pages look at it.
struct PageRequest
{
    QByteArray method;  // "GET", "HEAD", ...
    QByteArray path;    // without the query
    QByteArray query;   // after the '?', as sent; empty without one
    QByteArray ifNoneMatch; // the header's value; empty without one
};

// The answer for a page's path; nothing (status 0) for a path that is not a page. Without a
// board the JSON answers are 503. A HEAD's answer is a GET's: the sender leaves its body out.
Answer pageAnswer(const PageRequest &request, const StatusBoard *board);

// Answers of the server itself.
Answer plainAnswer(int status, const char *text);
Answer unauthorizedAnswer();
Answer notAllowedAnswer(); // 405, GET and HEAD only

// The first compiled-in file of the page that is missing or empty ("status.js"); empty when
// all are there. The web server does not start without them.
QString missingAsset();

} // namespace vt480::web
