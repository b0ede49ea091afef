// SPDX-License-Identifier: MIT
#include "selfpipe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>

namespace vt480::sys {

SelfPipe::SelfPipe()
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_setupError = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
}

void SelfPipe::wake() const noexcept
{
    if (!m_write)
        return;
    const int saved = errno;
    const char byte = 1;
    // EAGAIN: the pipe is full, so the sleeper is woken already.
    [[maybe_unused]] const ssize_t n = ::write(m_write.get(), &byte, 1);
    errno = saved;
}

void SelfPipe::drain() const noexcept
{
    char buffer[64];
    while (m_read && ::read(m_read.get(), buffer, sizeof buffer) > 0) {
    }
}

bool SelfPipe::wait(int ms) const
{
    if (!m_read)
        return false;
    pollfd p{m_read.get(), POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

} // namespace vt480::sys
