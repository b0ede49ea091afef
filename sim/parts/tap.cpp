// SPDX-License-Identifier: MIT
#include "tap.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// One character on the wire: 10 bits (start, 8 data, stop).
Clock::duration charTimeAt(int baud)
{
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(qint64(10) * 1000000000 / (baud > 0 ? baud : 9600)));
}

// Far more than a line carries while nobody reads the tap; older bytes go first beyond it.
constexpr size_t maxQueued = 65536;

} // namespace

Tap::Tap(int baud) : charTime(charTimeAt(baud))
{
}

Tap::~Tap()
{
    close();
}

bool Tap::open(QString &error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        error = QStringLiteral("tap pseudo-terminal: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        if (master >= 0)
            ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = QStringLiteral("tap %1: %2").arg(QString::fromLocal8Bit(name),
                                                 QString::fromLocal8Bit(strerror(errno)));
        ::close(master);
        return false;
    }
    // Raw, so that the bytes reach the listener as they are; read-only for everyone else.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    (void)fchmod(slave, S_IRUSR | S_IRGRP); // a listener that cannot chmod still reads
    // A tap nobody reads fills up; its writer must never block the line because of that.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    masterFd = master;
    slaveFd = slave;
    slavePath = QString::fromLocal8Bit(name);
    stopping = false;
    writer = std::thread([this] { writeLoop(); });
    return true;
}

void Tap::close()
{
    if (writer.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wakeCv.notify_all();
        writer.join();
    }
    for (int *fd : {&masterFd, &slaveFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    queue.clear();
    starts.clear();
}

QString Tap::path() const
{
    return slavePath;
}

std::vector<Clock::time_point> Tap::frameStarts() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return {starts.begin(), starts.end()};
}

void Tap::enqueue(Clock::time_point at, quint8 byte, bool frameStart)
{
    if (queue.size() >= maxQueued)
        queue.pop_front();
    // Never before a byte already queued: the wire carries one byte at a time.
    if (at < lastAt)
        at = lastAt;
    queue.push_back({at, byte, frameStart});
    lastAt = at;
}

void Tap::heard(const quint8 *frame, int length, Clock::time_point arrival)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < length; ++i)
            enqueue(arrival + charTime * (i + 1), frame[i], i == 0);
    }
    wakeCv.notify_all();
}

void Tap::overheard(const quint8 *frame, int length, Clock::time_point arrival)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < length; ++i) {
            const Clock::time_point at = arrival + charTime * (i + 1);
            // Still queued: the other request's bytes are due a character apart from now on.
            const auto met = std::find_if(queue.begin(), queue.end(), [&](const Queued &q) {
                return q.at > at - charTime && q.at < at + charTime;
            });
            if (met != queue.end())
                met->byte &= frame[i];
            else
                enqueue(at, frame[i], false);
        }
    }
    wakeCv.notify_all();
}

void Tap::replyFollows()
{
    const std::lock_guard<std::mutex> lock(mutex);
    replyNext = true;
}

void Tap::sent(const quint8 *bytes, size_t length)
{
    const Clock::time_point now = Clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < length; ++i) {
            // The line paces a reply byte by byte, and a busy machine wakes it late now and
            // then; on a wire the bytes of one frame follow each other. Only a pause of a
            // frame gap or more is the line's own.
            const bool sameFrame = now - lastAt < charTime + charTime * 7 / 2;
            enqueue(sameFrame ? lastAt + charTime : now, bytes[i], replyNext);
            replyNext = false;
        }
    }
    wakeCv.notify_all();
}

void Tap::writeLoop()
{
    // As the serving thread: a listener's time stamps are only as good as this thread's turns.
    (void)setpriority(PRIO_PROCESS, id_t(gettid()), -15);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (queue.empty()) {
            wakeCv.wait(lock);
            continue;
        }
        const Clock::time_point due = queue.front().at;
        if (Clock::now() < due) {
            wakeCv.wait_until(lock, due);
            continue;
        }
        // Everything due goes out in one write, as an adapter hands over what it has.
        quint8 chunk[256];
        size_t n = 0;
        // The frames that start in the chunk are all handed over with it.
        int frameStarts = 0;
        while (n < sizeof chunk && !queue.empty() && queue.front().at <= Clock::now()) {
            frameStarts += queue.front().frameStart ? 1 : 0;
            chunk[n++] = queue.front().byte;
            queue.pop_front();
        }
        lock.unlock();
        // EAGAIN: nobody reads and the buffer is full; the bytes are lost, as on a bus that
        // no second adapter listens to.
        while (::write(masterFd, chunk, n) < 0 && errno == EINTR) {
        }
        const Clock::time_point written = Clock::now();
        lock.lock();
        for (int i = 0; i < frameStarts; ++i) {
            if (starts.size() >= maxStarts)
                starts.pop_front();
            starts.push_back(written);
        }
    }
}

} // namespace sim
