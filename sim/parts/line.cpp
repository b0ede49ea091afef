// SPDX-License-Identifier: MIT
#include "line.h"
#include "ptyquarantine.h"
#include "serialspeed.h"
#include "tap.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

using vt480::sys::baudOf;
using vt480::sys::speedFor;

static_assert(Line::maxFrameLength >= MODBUS_RTU_MAX_ADU_LENGTH, "room for any RTU frame");

namespace {

using std::chrono::milliseconds;

QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

Line::Line(Settings settings) : settings(std::move(settings))
{
}

Line::~Line()
{
    close();
}

bool Line::open(QString &error)
{
    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = errnoText("pipe");
        return false;
    }
    const bool opened = settings.device.isEmpty() ? openPty(error) : openDevice(error);
    if (opened && !newContext())
        error = errnoText("modbus set-up");
    if (!error.isEmpty()) {
        close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        lineOpen = true;
    }
    lineFreeAt = Clock::time_point();
    lastFrameEnd = Clock::time_point();
    stopping = false;
    closeRequested = false;
    return true;
}

void Line::close()
{
    closeFds();
    // modbus_close() would close our descriptor again: we own it, so only free the context.
    if (ctx)
        modbus_free(ctx);
    ctx = nullptr;
    for (int &fd : wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

QString Line::path() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return linePath;
}

bool Line::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lineOpen;
}

void Line::wake(char why)
{
    while (::write(wakePipe[1], &why, 1) < 0 && errno == EINTR) {
    }
}

void Line::requestStop()
{
    stopping = true;
    wake('s');
}

void Line::requestClose()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!lineOpen)
        return;
    closeRequested = true;
    wake('c');
    // The serving thread owns the descriptors; it closes them at its next turn, which is at
    // most one request's byte time-out away.
    lineClosedCv.wait_for(lock, std::chrono::seconds(5), [this] { return !lineOpen; });
}

bool Line::newContext()
{
    if (ctx)
        modbus_free(ctx); // never modbus_close(): the descriptor is ours
    ctx = modbus_new_rtu("/dev/null", qMax(1, settings.baud), 'N', 8, 1);
    if (!ctx)
        return false;
    if (modbus_set_slave(ctx, settings.unitId) != 0 || modbus_set_socket(ctx, lineFd) != 0) {
        modbus_free(ctx);
        ctx = nullptr;
        return false;
    }
    // Gaps inside one request: generous, so that a slow paced master is not cut off.
    modbus_set_byte_timeout(ctx, 0, 500000);
    return true;
}

bool Line::openPty(QString &error)
{
    int master = -1;
    char name[128];
    // Each recent path found is kept, so that a path comes at most once; when all that come
    // are recent, the last one is taken all the same.
    for (size_t tries = 0;; ++tries) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) {
            error = errnoText("posix_openpt");
            return false;
        }
        if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name)) {
            error = errnoText("pseudo-terminal set-up");
            ::close(master);
            return false;
        }
        if (tries == ptyquarantine::recent || !ptyquarantine::keepIfRecent(name, master))
            break;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = errnoText("open pseudo-terminal slave");
        ::close(master);
        return false;
    }
    // Raw before anyone else opens it: no echo of our replies back to us, no line editing.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        const speed_t speed = speedFor(settings.baud) != B0 ? speedFor(settings.baud) : B9600;
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // Writes must never block the thread when nobody reads the other side.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    lineFd = master;
    slaveFd = slave;
    std::lock_guard<std::mutex> lock(mutex);
    linePath = QString::fromLocal8Bit(name);
    return true;
}

bool Line::openDevice(QString &error)
{
    const QByteArray name = settings.device.toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(name.constData());
        return false;
    }
    termios tio;
    const speed_t speed = speedFor(settings.baud);
    if (speed == B0) {
        error = QStringLiteral("unsupported baud rate %1").arg(settings.baud);
        ::close(fd);
        return false;
    }
    if (tcgetattr(fd, &tio) != 0) {
        error = errnoText("tcgetattr");
        ::close(fd);
        return false;
    }
    cfmakeraw(&tio); // 8 data bits, no parity
    tio.c_cflag &= ~tcflag_t(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = errnoText("tcsetattr");
        ::close(fd);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    lineFd = fd;
    std::lock_guard<std::mutex> lock(mutex);
    linePath = settings.device;
    return true;
}

void Line::closeFds()
{
    const bool pty = lineFd >= 0 && settings.device.isEmpty();
    if (lineFd >= 0)
        ::close(lineFd);
    if (slaveFd >= 0)
        ::close(slaveFd);
    lineFd = -1;
    slaveFd = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (pty)
        ptyquarantine::released(linePath.toStdString());
    lineOpen = false;
    lineClosedCv.notify_all();
}

int Line::masterBaud() const
{
    if (settings.baudOfLine > 0)
        return settings.baudOfLine;
    termios tio;
    if (slaveFd < 0 || speedFor(settings.baud) == B0 || tcgetattr(slaveFd, &tio) != 0)
        return settings.baud;
    // A master that sets its two directions apart is heard at its output rate, ours to read.
    const int baud = baudOf(cfgetospeed(&tio));
    return baud == baudOf(cfgetispeed(&tio)) ? baud : 0;
}

bool Line::atOurSpeed() const
{
    return masterBaud() == settings.baud;
}

bool Line::receive(quint8 *frame, Received &got)
{
    if (closeRequested) {
        closeFds();
        closeRequested = false;
    }
    if (lineFd < 0) {
        waitIdle(-1);
        drainWakePipe();
        return false;
    }
    if (!ctx && !newContext()) {
        waitIdle(50);
        return false;
    }
    pollfd fds[2] = {{lineFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
        if (errno != EINTR)
            waitIdle(50);
        return false;
    }
    if (fds[1].revents) {
        drainWakePipe();
        return false; // re-check the flags first
    }
    if (!(fds[0].revents & POLLIN)) {
        // Hang-up or error without data (a pulled device): do not spin on it.
        waitIdle(50);
        return false;
    }
    got.firstByte = Clock::now();
    const int length = modbus_receive(ctx, frame);
    got.arrival = Clock::now();
    if (length < 0) {
        if (errno == EIO || errno == ECONNRESET)
            waitIdle(50);
        return false; // a broken frame: wait for the next one
    }
    got.length = length;
    got.checked = length > 0;
    if (length == 0) {
        // A whole frame for a unit other than ours, unchecked: libmodbus filters on its one
        // unit id. It would also take the next frame for that unit's reply and drop it, so
        // start over with a fresh context.
        newContext();
    }
    return true;
}

// Sleeps to a deadline; false when stop or close cut the wait short.
bool Line::sleepUntil(Clock::time_point deadline)
{
    for (;;) {
        if (stopping || closeRequested)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return true;
        const Clock::duration left = deadline - now;
        if (left > milliseconds(2)) {
            // Long waits sleep on the wake pipe so that a stop is not held up.
            pollfd p{wakePipe[0], POLLIN, 0};
            const auto ms = std::chrono::duration_cast<milliseconds>(left - milliseconds(1));
            if (poll(&p, 1, int(ms.count())) > 0 && !stopping && !closeRequested)
                drainWakePipe(); // a stale wake-up: keep waiting
            continue;
        }
        std::this_thread::sleep_until(deadline);
    }
}

void Line::waitIdle(int ms)
{
    pollfd p{wakePipe[0], POLLIN, 0};
    poll(&p, 1, ms);
}

void Line::drainWakePipe()
{
    char drain[16];
    while (::read(wakePipe[0], drain, sizeof drain) > 0) {
    }
}

bool Line::writeBytes(const quint8 *data, size_t length)
{
    if (lineTap)
        lineTap->sent(data, length);
    while (length > 0) {
        const ssize_t n = ::write(lineFd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN: the other side's buffer is full because nobody reads it; what does not
            // fit is lost, as on a line with no listener.
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// One character on the wire: 10 bits (start, 8 data, stop).
Clock::duration Line::charTime() const
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        qint64(10) * 1000000000 / qMax(1, settings.baud)));
}

void Line::send(const std::vector<quint8> &frame, const SendShape &shape, int requestLength,
                Clock::time_point arrival)
{
    const Clock::duration ch = charTime();
    const Clock::duration gap = ch * 7 / 2;
    Clock::time_point t = Clock::now();
    if (settings.paced) {
        // The request just finished arriving; on a real line its bytes took their wire time,
        // and the slave may answer only after the inter-frame gap.
        t = std::max({t, arrival + requestLength * ch + gap, lineFreeAt});
    }
    t += milliseconds(shape.lateMs);

    auto put = [&](const quint8 *bytes, size_t n) {
        if (!settings.paced) {
            if (!sleepUntil(t))
                return false;
            writeBytes(bytes, n);
            return true;
        }
        for (size_t i = 0; i < n; ++i) {
            t += ch; // a byte is complete one character time after it starts
            if (!sleepUntil(t))
                return false;
            writeBytes(bytes + i, 1);
        }
        return true;
    };

    if (shape.garbageBefore) {
        // Line noise: a broadcast address and a function code that no slave uses.
        static const quint8 noise[] = {0x00, 0xFF};
        if (!put(noise, sizeof noise))
            return;
        if (settings.paced)
            t += gap;
    }

    const size_t piece = shape.piecesGapMs > 0 ? 4 : frame.size();
    for (size_t at = 0; at < frame.size(); at += piece) {
        if (at > 0)
            t += milliseconds(shape.piecesGapMs);
        if (!put(frame.data() + at, qMin(piece, frame.size() - at)))
            return;
    }
    lineFreeAt = settings.paced ? t + gap : t;
    lastFrameEnd = t;
}

qint64 Line::frameSilenceUs() const
{
    if (settings.baud > 19200)
        return 1750;
    return qint64(35) * 10 * 100000 / qMax(1, settings.baud);
}

bool Line::heard(const Received &got, int length)
{
    const bool first = lastFrameEnd == Clock::time_point();
    const qint64 silenceUs =
        std::chrono::duration_cast<std::chrono::microseconds>(got.firstByte - lastFrameEnd).count();
    // On a paced line the request takes its wire time from its first byte on.
    lastFrameEnd = std::max(got.arrival, settings.paced ? got.firstByte + length * charTime()
                                                        : got.arrival);
    if (first)
        return true;
    const qint64 shortest = shortestSilence;
    if (shortest < 0 || silenceUs < shortest)
        shortestSilence = silenceUs;
    if (!settings.strict || silenceUs >= frameSilenceUs())
        return true;
    ++ignored;
    return false;
}

bool Line::inputBefore(Clock::time_point until)
{
    for (;;) {
        if (stopping || closeRequested || lineFd < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        // To the microsecond, not the millisecond of poll(): a paced reply is due right after.
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        pollfd fds[2] = {{lineFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int ready = ppoll(fds, 2, &wait, nullptr);
        if (ready > 0)
            return (fds[0].revents & POLLIN) != 0 && !fds[1].revents;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

void Line::resetSilences()
{
    ignored = 0;
    shortestSilence = -1;
}

} // namespace sim
