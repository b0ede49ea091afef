// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace vt480::cli {

// Where serve reads a file that its settings name (the web configuration, the MQTT password
// and CA files): a relative `given` names one of the credentials that systemd handed the
// service, when it did ($CREDENTIALS_DIRECTORY: a service's files and options cannot name that
// folder); otherwise it is taken from `folder` (the site file's), or as given where there is
// none (the command line's, from where serve was started).
QString credentialPath(const QString &given, const QString &folder = {});

} // namespace vt480::cli
