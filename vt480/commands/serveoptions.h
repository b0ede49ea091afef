// SPDX-License-Identifier: MIT
#pragma once

#include "commands.h"

// vt480 serve's options in two groups, each read from a command line: those of one line, and
// the site-wide ones. The command line of serve has both; each line of --config's file is
// turned into a command line of the first group, and the file's other settings into one of
// the second, so that an option added to a group is at once a key of the file, with the same
// default and the same checks.
namespace vt480::cli {

// --port, --baud, --id, --timeout, --gap, --trace, --interval, --silent-retry,
// --modbus-listen, --modbus-allow-write, --gateway-max-age and --gateway-max-age-for.
void addLineOptions(CommandLine &cl);
// The line, once cl has parsed; a usage error for a bad option or a bad pair of them.
std::optional<Halt> parseLine(const CommandLine &cl, ServeLine &line);
// The long names of those options: a line's keys in the file.
const QStringList &lineOptionNames();

// --listen, --web-config and the MQTT options.
void addSiteOptions(CommandLine &cl);
// The site-wide settings, once cl has parsed; `gateways`: whether a line serves Modbus TCP,
// which is something to serve without HTTP.
std::optional<Halt> parseSite(const CommandLine &cl, SiteSettings &site, bool gateways);
// The long names of the MQTT options, --mqtt first.
const QStringList &mqttOptionNames();

// The names of the options whose values differ between two lists of options as given
// (ServeLine::given, SiteSettings::given): given in one and not the other, or with another
// value; sorted.
QStringList changedOptions(const QStringList &a, const QStringList &b);
// The key of the site file that sets a site-wide option: listen, web-config, mqtt.url,
// mqtt.interval, ...
QString siteKey(const QString &option);

// The description of serve, and the command line of a group alone (for the file).
CommandLine serveCommandLine();

} // namespace vt480::cli
