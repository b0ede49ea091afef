// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

struct CivetCallbacks;

// What the exporter's web server answers beside /metrics, which prometheus-cpp's exposer
// serves itself: the exposer takes the web server's callbacks, and these answer the other
// paths before the exposer looks at them.
namespace vt480::web {

// The page at /: what this is, and a link to the metrics.
QByteArray landingPage();

// For prometheus::Exposer: GET and HEAD of / answered with landingPage(); every other request
// left to the exposer (which answers 404 for a path it does not serve).
const CivetCallbacks *callbacks();

} // namespace vt480::web
