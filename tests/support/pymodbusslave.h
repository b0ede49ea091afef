// SPDX-License-Identifier: MIT
#pragma once

#include "childprocess.h"

#include <QProcess>
#include <QString>
#include <QStringList>

// The independent pymodbus slave (tests/pymodbus_slave.py) on a pseudo-terminal of its own, or
// with "--tcp socket" or "--tcp rtu" among the arguments a TCP server, for as long as the
// object lives.
class PymodbusSlave
{
public:
    PymodbusSlave() = default;
    ~PymodbusSlave();
    PymodbusSlave(const PymodbusSlave &) = delete;
    PymodbusSlave &operator=(const PymodbusSlave &) = delete;

    // Empty when Debian's Python and its pymodbus are there; else what is missing, as
    // peers::missingText() gives it.
    static QByteArray missing();

    // Starts the slave as `unit` and waits for the device path or address it prints; false,
    // with the reason in errorString(), when it does not come up.
    bool start(int unit, const QStringList &moreArgs = {});
    // The next line the slave prints ("write ADDRESS VALUE..." for each write it stores);
    // empty when none came within timeoutMs or the slave has ended.
    QString readLine(int timeoutMs);

    // What to give as --port: the pseudo-terminal's path, or tcp://… or rtu+tcp://….
    QString device() const { return m_device; }
    QString errorString() const { return m_error; }

private:
    ChildProcess m_process;
    QString m_device;
    QString m_error;
};
