// SPDX-License-Identifier: MIT
#include "pcapwriter.h"

#include <QtEndian>

namespace vt480::sniff::pcap {

namespace {

constexpr quint32 linktypeIpv4 = 228;
constexpr int ipHeaderBytes = 20;
constexpr int udpHeaderBytes = 8;

void putLe32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void putBe16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToBigEndian(value, bytes);
    out.append(bytes, 2);
}

quint16 ipChecksum(const QByteArray &header)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < header.size(); i += 2)
        sum += quint32(quint8(header[i]) << 8 | quint8(header[i + 1]));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

QByteArray ipv4Udp(const QByteArray &payload, Direction direction, int id)
{
    const quint8 master[4] = {10, 0, 0, 1};
    const quint8 meter[4] = {10, 0, 1, quint8(id)};
    const bool reply = direction == Direction::Reply;
    QByteArray ip;
    ip.append(char(0x45)).append(char(0)); // version 4, 20 bytes; no DSCP
    putBe16(ip, quint16(ipHeaderBytes + udpHeaderBytes + payload.size()));
    putBe16(ip, 0);                        // identification
    putBe16(ip, 0x4000);                   // don't fragment
    ip.append(char(64)).append(char(17));  // TTL, UDP
    putBe16(ip, 0);                        // checksum, below
    ip.append(reinterpret_cast<const char *>(reply ? meter : master), 4);
    ip.append(reinterpret_cast<const char *>(reply ? master : meter), 4);
    const quint16 sum = ipChecksum(ip);
    ip[10] = char(sum >> 8);
    ip[11] = char(sum & 0xFF);

    const bool unknown = direction == Direction::Unknown;
    putBe16(ip, quint16(reply || unknown ? meterPort : masterPort));
    putBe16(ip, quint16(reply && !unknown ? masterPort : meterPort));
    putBe16(ip, quint16(udpHeaderBytes + payload.size()));
    putBe16(ip, 0); // no UDP checksum, as IPv4 allows
    ip.append(payload);
    return ip;
}

} // namespace

QByteArray fileHeader()
{
    QByteArray out;
    putLe32(out, 0xA1B2C3D4);
    out.append("\x02\x00\x04\x00", 4); // version 2.4
    putLe32(out, 0);                   // time zone
    putLe32(out, 0);                   // accuracy
    putLe32(out, 65535);               // snap length
    putLe32(out, linktypeIpv4);
    return out;
}

QByteArray record(const QByteArray &frame, Direction direction, qint64 epochUs)
{
    const int id = frame.isEmpty() ? 0 : quint8(frame[0]);
    const QByteArray packet = ipv4Udp(frame, direction, id);
    QByteArray out;
    putLe32(out, quint32(epochUs / 1000000));
    putLe32(out, quint32(epochUs % 1000000));
    putLe32(out, quint32(packet.size()));
    putLe32(out, quint32(packet.size()));
    out.append(packet);
    return out;
}

} // namespace vt480::sniff::pcap
