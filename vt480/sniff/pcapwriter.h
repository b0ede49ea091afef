// SPDX-License-Identifier: MIT
#pragma once

#include "matcher.h"

#include <QByteArray>
#include <QString>

// Captures that Wireshark's own Modbus RTU dissector reads. It takes RTU frames only from a
// UDP or TCP port set to it ("Decode As", `-d udp.port==502,mbrtu`), and tells a query from a
// response by that port; no link type of libpcap hands it RTU frames. So each frame is the
// payload of an IPv4/UDP packet (LINKTYPE_IPV4: no made-up Ethernet header): a request from
// the master, 10.0.0.1, to the meter at 10.0.1.<id>, port 502, and a reply back from there; a
// frame of unknown direction has port 502 at both ends, so that the dissector judges it by
// its content. The CRC stays in the payload, for the dissector's own check.
namespace vt480::sniff::pcap {

constexpr int meterPort = 502;
constexpr int masterPort = 40502;

// The file header: pcap 2.4, microsecond time stamps.
QByteArray fileHeader();
// One frame as a record, stamped `epochUs` (microseconds since 1970).
QByteArray record(const QByteArray &frame, Direction direction, qint64 epochUs);

} // namespace vt480::sniff::pcap
