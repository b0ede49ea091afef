// SPDX-License-Identifier: MIT
// vt480sim: a simulated meter on a pseudo-terminal (or a named serial device), for trying the
// tools without hardware and for tests against independent Modbus masters.
#include "simmeter.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage[] =
    "usage: vt480sim [options]\n"
    "Serves a simulated meter as a Modbus RTU slave. Prints the device path as the first\n"
    "line of standard output, then serves until SIGINT or SIGTERM.\n"
    "  --baud N          baud rate (9600); on a pseudo-terminal it answers only while the\n"
    "                    master has set the line to this rate\n"
    "  --unit N[,N...]   Modbus unit id (1); several ids serve several meters on one line,\n"
    "                    each with its own serial number and values\n"
    "  --paced           pace replies to the wire time of the baud rate\n"
    "  --device PATH     serve on this serial device instead of a new pseudo-terminal\n"
    "  --static          fixed readings (no drift, no growing energies)\n"
    "  --serial N        serial number of the first meter (48012345); the others count up\n"
    "  --exit-on-eof     also stop when standard input reaches its end\n"
    "  --link PATH       keep a symbolic link at PATH to the device while serving, so that a\n"
    "                    restarted simulator comes back under the same name; replaces a link\n"
    "                    there, but nothing else\n"
    "  --tap PATH        keep a symbolic link at PATH to a read-only pseudo-terminal that\n"
    "                    carries both directions' bytes at their wire times, as a second\n"
    "                    adapter on the bus hears them (for vt480 sniff); implies --paced\n"
    "faults:\n"
    "  --silent          never answer\n"
    "  --silent-after N  answer N requests, then fall silent\n"
    "  --strict          ignore a request that starts within 3.5 characters of the last frame\n"
    "                    on the line, as a strict meter does; at exit, print on standard error\n"
    "                    how many were ignored and the shortest silence before a request\n"
    "  --late MS         answer MS milliseconds late\n"
    "  --jitter MS       vary each reply's lateness evenly by up to MS either way\n"
    "  --jitter-seed N   start the jitter from this seed (1), to repeat a run\n"
    "  --cut-short       send only the first half of each reply\n"
    "  --echo            send each request back instead of its reply\n"
    "  --corrupt-crc     replies carry a wrong CRC\n"
    "  --refuse-writes   exception reply to every write\n"
    "  --close-after N   answer N requests, then close the line\n"
    "  --noise SHARE     flip bits in this share of the reply bytes (0..1, e.g. 0.002)\n"
    "  --noise-seed N    start the noise from this seed (1), to repeat a run\n"
    "  --exception C[@A] answer exception code C (1..255, e.g. 02) to every request whose\n"
    "                    registers take in address A (decimal or 0x hex), or to every\n"
    "                    request; may be given again for other addresses\n"
    "  --twin            a second meter on the same id answers too: their bytes mix on the\n"
    "                    line and the master reads garbled replies\n"
    "  --other-baud-garbage  a master at another baud rate gets the replies as its UART\n"
    "                    reads them at its rate (garbage, framing errors), not silence\n"
    "  --baud-of-line N  take the master to be at N baud, whatever it set the line to\n";

bool toInt(const char *text, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < -2147483647L - 1 ||
        value > 2147483647L)
        return false;
    out = int(value);
    return true;
}

// "1,2,7": unit ids, each once.
bool toIds(const char *text, QVector<int> &out)
{
    out.clear();
    const QStringList parts = QString::fromLocal8Bit(text).split(QLatin1Char(','));
    for (const QString &part : parts) {
        int id = 0;
        if (!toInt(part.toLocal8Bit().constData(), id) || out.contains(id))
            return false;
        out << id;
    }
    return !out.isEmpty();
}

bool toShare(const char *text, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        return false;
    out = value;
    return true;
}

// "02@0xFF00" or "1": an exception code, and the address it is given for (-1: every request).
bool toException(const char *text, SimMeter::Faults::ChosenException &out)
{
    const QString value = QString::fromLocal8Bit(text);
    const int at = value.indexOf(QLatin1Char('@'));
    bool ok = false;
    out.code = value.left(at).toInt(&ok, 10);
    if (!ok || out.code < 1 || out.code > 255)
        return false;
    out.address = -1;
    if (at < 0)
        return true;
    out.address = value.mid(at + 1).toInt(&ok, 0);
    return ok && out.address >= 0 && out.address <= 0xFFFF;
}

// The symbolic link of --link: made once the device exists, removed at the end if it still
// names the device, since a simulator started later may have taken the name over.
class DeviceLink
{
public:
    explicit DeviceLink(QByteArray path) : m_path(std::move(path)) {}
    ~DeviceLink()
    {
        if (!m_target.isEmpty() && pointsTo(m_target))
            unlink(m_path.constData());
    }
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    // Something other than a symbolic link at the path: the link must not replace it.
    bool pathIsTaken() const
    {
        struct stat st{};
        return lstat(m_path.constData(), &st) == 0 && !S_ISLNK(st.st_mode);
    }

    // Points the path at `target`, replacing a link there in one step (a reader of the name
    // never finds it missing). An error text, or empty.
    QByteArray make(const QByteArray &target)
    {
        if (pathIsTaken())
            return m_path + " exists and is not a symbolic link";
        const QByteArray temporary = m_path + ".new" + QByteArray::number(qint64(getpid()));
        if (symlink(target.constData(), temporary.constData()) != 0)
            return temporary + ": " + QByteArray(std::strerror(errno));
        if (rename(temporary.constData(), m_path.constData()) != 0) {
            const int error = errno;
            unlink(temporary.constData());
            return m_path + ": " + QByteArray(std::strerror(error));
        }
        m_target = target;
        return {};
    }

private:
    bool pointsTo(const QByteArray &target) const
    {
        QByteArray buffer(4096, '\0');
        const ssize_t n = readlink(m_path.constData(), buffer.data(), size_t(buffer.size()));
        return n >= 0 && buffer.left(int(n)) == target;
    }

    QByteArray m_path;
    QByteArray m_target; // set once the link is made
};

} // namespace

int main(int argc, char **argv)
{
    SimMeter::Options options;
    SimMeter::Faults faults;
    bool exitOnEof = false;
    bool haveSerial = false;
    int serial = 0;
    QByteArray linkPath;
    QByteArray tapLinkPath;

    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        auto intValue = [&](int &out) {
            if (i + 1 >= argc || !toInt(argv[i + 1], out))
                return false;
            ++i;
            return true;
        };
        bool ok = true;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == QLatin1String("--baud")) {
            ok = intValue(options.baud) && options.baud > 0;
        } else if (arg == QLatin1String("--unit")) {
            QVector<int> ids;
            ok = i + 1 < argc && toIds(argv[i + 1], ids);
            if (ok) {
                ++i;
                options.unitId = ids.takeFirst();
                options.moreUnitIds = ids;
            }
        } else if (arg == QLatin1String("--paced")) {
            options.paced = true;
        } else if (arg == QLatin1String("--device")) {
            ok = i + 1 < argc;
            if (ok)
                options.device = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == QLatin1String("--static")) {
            options.live = false;
        } else if (arg == QLatin1String("--serial")) {
            ok = intValue(serial);
            haveSerial = true;
        } else if (arg == QLatin1String("--link")) {
            ok = i + 1 < argc && argv[i + 1][0] != '\0';
            if (ok)
                linkPath = argv[++i];
        } else if (arg == QLatin1String("--tap")) {
            ok = i + 1 < argc && argv[i + 1][0] != '\0';
            if (ok)
                tapLinkPath = argv[++i];
            options.tap = true;
        } else if (arg == QLatin1String("--exit-on-eof")) {
            exitOnEof = true;
        } else if (arg == QLatin1String("--silent")) {
            faults.silent = true;
        } else if (arg == QLatin1String("--silent-after")) {
            ok = intValue(faults.silentAfter);
        } else if (arg == QLatin1String("--late")) {
            ok = intValue(faults.lateMs);
        } else if (arg == QLatin1String("--strict")) {
            options.strict = true;
        } else if (arg == QLatin1String("--jitter")) {
            ok = intValue(faults.jitterMs) && faults.jitterMs >= 0;
        } else if (arg == QLatin1String("--jitter-seed")) {
            int seed = 0;
            ok = intValue(seed) && seed >= 0;
            faults.jitterSeed = quint32(seed);
        } else if (arg == QLatin1String("--cut-short")) {
            faults.cutShort = true;
        } else if (arg == QLatin1String("--echo")) {
            faults.echo = true;
        } else if (arg == QLatin1String("--corrupt-crc")) {
            faults.corruptCrc = true;
        } else if (arg == QLatin1String("--refuse-writes")) {
            faults.refuseWrites = true;
        } else if (arg == QLatin1String("--close-after")) {
            ok = intValue(faults.closeAfter);
        } else if (arg == QLatin1String("--noise")) {
            ok = i + 1 < argc && toShare(argv[i + 1], faults.noiseShare);
            i += ok ? 1 : 0;
        } else if (arg == QLatin1String("--exception")) {
            SimMeter::Faults::ChosenException chosen;
            ok = i + 1 < argc && toException(argv[i + 1], chosen);
            i += ok ? 1 : 0;
            faults.exceptions << chosen;
        } else if (arg == QLatin1String("--twin")) {
            faults.twin = true;
        } else if (arg == QLatin1String("--other-baud-garbage")) {
            options.otherBaudGarbage = true;
        } else if (arg == QLatin1String("--baud-of-line")) {
            ok = intValue(options.baudOfLine) && options.baudOfLine > 0;
        } else if (arg == QLatin1String("--noise-seed")) {
            int seed = 0;
            ok = intValue(seed) && seed >= 0;
            faults.noiseSeed = quint32(seed);
        } else {
            std::fprintf(stderr, "vt480sim: unknown option %s\n%s", argv[i], usage);
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "vt480sim: %s needs a valid value\n", argv[i]);
            return 1;
        }
    }

    // Refused before anything starts; checked again when the link is made.
    DeviceLink link(linkPath);
    DeviceLink tapLink(tapLinkPath);
    for (const auto &[name, path, l] : {std::make_tuple("--link", linkPath, &link),
                                        std::make_tuple("--tap", tapLinkPath, &tapLink)}) {
        if (!path.isEmpty() && l->pathIsTaken()) {
            std::fprintf(stderr, "vt480sim: %s %s: exists and is not a symbolic link\n", name,
                         path.constData());
            return 2;
        }
    }

    // Signals are taken through a descriptor, and blocked before the serving thread starts so
    // that it inherits the mask and is never interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::fprintf(stderr, "vt480sim: cannot block signals\n");
        return 1;
    }
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "vt480sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    SimMeter meter(options);
    QVector<int> units{options.unitId};
    units += options.moreUnitIds;
    for (int k = 0; k < units.size(); ++k) {
        if (haveSerial)
            meter.setSerialNumber(serial + k, units[k]);
        meter.setFaults(faults, units[k]);
    }
    if (!meter.start()) {
        std::fprintf(stderr, "vt480sim: %s\n", meter.errorString().toLocal8Bit().constData());
        return 1;
    }
    for (const auto &[name, path, l, target] :
         {std::make_tuple("--link", linkPath, &link, meter.devicePath()),
          std::make_tuple("--tap", tapLinkPath, &tapLink, meter.tapPath())}) {
        const QByteArray error = path.isEmpty() ? QByteArray() : l->make(target.toLocal8Bit());
        if (!error.isEmpty()) {
            std::fprintf(stderr, "vt480sim: %s %s\n", name, error.constData());
            meter.stop();
            return 2;
        }
    }
    std::printf("%s\n", meter.devicePath().toLocal8Bit().constData());
    std::fflush(stdout);

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {exitOnEof ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    meter.stop();
    close(signalFd);
    if (options.strict)
        std::fprintf(stderr, "vt480sim: ignored %d request(s); shortest silence %lld us (%lld us "
                             "asked)\n",
                     meter.ignoredRequests(), static_cast<long long>(meter.shortestSilenceUs()),
                     static_cast<long long>(meter.frameSilenceUs()));
    return 0;
}
