// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal for a child's standard error, so that the program sees a person's
// terminal. The test keeps both ends open, so that nothing written is lost when the child ends.
class PseudoTerminal
{
public:
    // `columns`: the width the program reads with TIOCGWINSZ.
    explicit PseudoTerminal(int columns = 80);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isOpen() const { return m_slave >= 0; }
    // The device to give the child (QProcess::setStandardErrorFile).
    QString path() const { return m_path; }
    // Everything written to it since the last call.
    QByteArray readAll();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};
