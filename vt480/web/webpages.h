// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

struct CivetCallbacks;

namespace vt480 {
class StatusBoard;
}
namespace vt480::web {
class WebConfig;
}

// What the exporter's web server answers beside /metrics, which prometheus-cpp's exposer
// serves itself: the exposer takes the web server's callbacks, and these answer the other
// paths before the exposer looks at them.
//
//   /                the status page (links to /metrics)
//   /status.js       its script, /status.css its style: compiled in (web/)
//   /lib/chart.js    the charting library, read from Debian's libjs-chart.js
//   /readings.json   StatusBoard::readingsJson()
//   /history.json    StatusBoard::historyJson()
//
// GET and HEAD only; every answer carries a strict Content-Security-Policy (no inline script
// or style, nothing from another origin, no framing) and X-Content-Type-Options: nosniff.
//
// With a web configuration's users, every path, /metrics too, first asks for their credentials
// (401 without them); with its TLS, the web server serves with that configuration's context.
namespace vt480::web {

// The web server's callbacks are plain functions, so the board they show is reached through
// a pointer: one vt480 serve runs per process, and it shows its board for the life of this
// object. Without one the JSON answers are 503. Destroy the web server first.
class ShownBoard
{
public:
    explicit ShownBoard(const StatusBoard &board);
    ~ShownBoard();
    ShownBoard(const ShownBoard &) = delete;
    ShownBoard &operator=(const ShownBoard &) = delete;
};

// The web configuration that the web server applies, for the life of this object, which
// outlives the web server as ShownBoard does.
class AppliedConfig
{
public:
    explicit AppliedConfig(const WebConfig &config);
    ~AppliedConfig();
    AppliedConfig(const AppliedConfig &) = delete;
    AppliedConfig &operator=(const AppliedConfig &) = delete;
};

// The first compiled-in file of the page that is missing or empty ("status.js"); empty when
// all are there. The web server does not start without them.
QString missingAsset();

// For prometheus::Exposer: the paths above answered, every other request left to the exposer
// (which answers 404 for a path it does not serve).
const CivetCallbacks *callbacks();

} // namespace vt480::web
