// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QUrl>

// The body of a GET of `url`; empty on any failure, or when no answer came within timeoutMs.
// Runs an event loop of its own while it waits.
QByteArray httpGet(const QUrl &url, int timeoutMs = 10000);
