// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// What the process writes to a descriptor (standard output or error) while this lives: the
// descriptor goes to a file in memory, so that no amount of output blocks or is lost, and
// back when take() or the end comes. Library code must not print: a test sees what it did.
class CapturedFd
{
public:
    explicit CapturedFd(int fd);
    ~CapturedFd() { take(); }
    CapturedFd(const CapturedFd &) = delete;
    CapturedFd &operator=(const CapturedFd &) = delete;

    // Restores the descriptor and returns what was written; empty after the first call.
    QByteArray take();

private:
    int m_fd;
    int m_saved;
    int m_file;
};
