// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QVector>

// A Modbus TCP client that sees the frames themselves, for what reaches vt480 serve's gateway:
// each request under a transaction id of the caller's, any bytes at all, and whether the
// server closed the connection. Blocking, on 127.0.0.1.
class ModbusTcpClient
{
public:
    struct Reply
    {
        bool received = false; // a whole frame came back
        quint16 transaction = 0;
        int unitId = 0;
        int function = 0;  // as it came: 0x84 for an exception to function 04
        int exception = 0; // the exception code, 0 for a normal reply
        QVector<quint16> words;
    };

    // Connects at once (from 127.0.0.`from`); each send and receive then waits ioTimeoutS at
    // most.
    explicit ModbusTcpClient(int port, int ioTimeoutS = 10, int from = 1);
    ~ModbusTcpClient();
    ModbusTcpClient(const ModbusTcpClient &) = delete;
    ModbusTcpClient &operator=(const ModbusTcpClient &) = delete;

    bool isConnected() const { return m_fd >= 0; }

    // Function 04: `count` input registers from `address` of `unitId`.
    Reply readInputRegisters(quint16 transaction, int unitId, quint16 address, quint16 count);
    // Any bytes, Modbus TCP or not; false when they could not be sent.
    bool sendRaw(const QByteArray &bytes);
    // Whether the server closes the connection within timeoutMs; what it sends first is read
    // and dropped.
    bool closedByServer(int timeoutMs);

private:
    QByteArray receiveFrame();
    void drop();

    int m_fd = -1;
};
