// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The parsers of what users give vt480, each fed any bytes (as UTF-8 text where it takes text):
// the entries of the fuzz targets fuzz_listenaddress, fuzz_portaddress, fuzz_mqtturl,
// fuzz_mqttheaders, fuzz_webconfig, fuzz_serveconfig, fuzz_sincequery and fuzz_doctorjson, shared with
// tst_inputfeeds, which replays their seed corpora (tests/corpus/<name>/). Each returns what
// broke first; empty when nothing did.
namespace inputfeeds {

// ListenAddress::parse. What it accepts has a port of 0 to 65535 and a host that Qt's own
// reading takes as an address of the same family (IPv6 exactly when in brackets, no scope);
// its text() parses back to the same; its socket address holds that address and port; and
// it is loopback only where Qt says so too.
std::string listenAddress(const std::uint8_t *data, std::size_t size);

// PortAddress::parse. The reason is given exactly when nothing is returned, and the result is
// the same without one; a device is the whole text, which has no "://"; a network address has
// the kind of its scheme, a host without blanks or control characters, a port of 1 to 65535
// (502 when tcp:// gives none), and reads back the same from its own text; isNetworkPort
// agrees.
std::string portAddress(const std::uint8_t *data, std::size_t size);

// parseMqttUrl. A broker it accepts has a host, a port of 1 to 65535 and TLS exactly for
// mqtts; a refusal has a message, which never holds what came between "://" and the last '@'
// (where a password goes).
std::string mqttUrl(const std::uint8_t *data, std::size_t size);

// mqtt::HeaderCheck, the relay's check of what a broker sends: the same verdict whether the
// bytes come whole or in two pieces, and the same as the rules read plainly (a PUBLISH at QoS
// 1 to 3, a length of more than four bytes, a packet over 16 kB: refused).
std::string mqttHeaders(const std::uint8_t *data, std::size_t size);

// WebConfig::parse, its relative paths taken from an empty folder; inputs that name a file of
// tls_server_config by a path with a '/', a NUL, or a leading '.' are skipped, so that nothing
// outside that folder is opened. It returns (no crash, no hang), with an error exactly when it
// returns no configuration, and the error holds none of the bcrypt hashes of the input, nor
// any password that a user of basic_auth_users is given.
std::string webConfig(const std::uint8_t *data, std::size_t size);

// parseServeConfig, serve --config's file. It returns (no crash, no hang), with an error of the
// form "NAME:LINE: what" exactly when it returns no settings; settings it returns have 1 to 64
// lines, on ports that differ, each with 1 to 247 ids from 1 to 247.
std::string serveConfig(const std::uint8_t *data, std::size_t size);

// doctorjson::sinceList, /exchanges.json's ?since=; the first byte is the site's lines (0 to 7).
// What it takes has one number to as many as there are lines (one for none), and reads back as
// the query it was sent; a query holding anything but since= and digits and commas is refused.
std::string sinceQuery(const std::uint8_t *data, std::size_t size);

// reportsFromServe, what `vt480 doctor --from` makes of a serve's /exchanges.json. It returns
// (no crash, no hang), with an error exactly when it returns no report of a line that the text
// holds; every report's meters and findings name ids of 1 to 247, and every finding a rule.
std::string doctorJson(const std::uint8_t *data, std::size_t size);

} // namespace inputfeeds
