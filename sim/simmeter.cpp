// SPDX-License-Identifier: MIT
#include "simmeter.h"

#include "parts/framehandler.h"
#include "parts/line.h"
#include "parts/registerbank.h"
#include "parts/tap.h"
#include "parts/wire.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The first meter's id, then the further ones, each once.
QVector<int> unitIdsOf(const SimMeter::Options &options)
{
    QVector<int> ids{options.unitId};
    for (int id : options.moreUnitIds) {
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

} // namespace

// The three parts, and the thread that passes each request from the line to the frame
// handling and its reply back.
struct SimMeter::Private
{
    explicit Private(const Options &options)
        : bank(unitIdsOf(options), options.live),
          frames(bank),
          line({options.unitId, options.baud, options.paced || options.tap, options.device,
                options.strict, options.baudOfLine}),
          tap(options.tap ? std::make_unique<sim::Tap>(options.baud) : nullptr),
          otherBaudGarbage(options.otherBaudGarbage)
    {
        line.setTap(tap.get());
    }

    sim::RegisterBank bank;
    sim::FrameHandler frames;
    sim::Line line;
    std::unique_ptr<sim::Tap> tap;
    const bool otherBaudGarbage;
    std::thread thread;
    std::atomic<int> replies{0};
    mutable std::mutex errorMutex;
    QString error;

    void serve();
    bool heardAtOtherRate(const quint8 *request) const;
    bool collided(int length, const sim::Line::Received &got);
};

// Whether a request that came at another rate than ours is answered: only with
// otherBaudGarbage, and only a read (a meter hearing garbage carries out no write).
bool SimMeter::Private::heardAtOtherRate(const quint8 *request) const
{
    return otherBaudGarbage && line.masterBaud() > 0 && request[1] == 0x04;
}

// Whether another master's frame came in while the request was on the wire, or in the silence
// after it; the tap then carries both as they met on the bus.
bool SimMeter::Private::collided(int length, const sim::Line::Received &got)
{
    if (!line.inputBefore(line.collisionUntil(got.arrival, length)))
        return false;
    quint8 other[sim::Line::maxFrameLength];
    sim::Line::Received second;
    // A broken frame: libmodbus dropped its bytes, and nothing is known of their times.
    if (!line.receive(other, second))
        return true;
    const int otherLength = second.checked ? second.length : frames.checkedLength(other);
    tap->overheard(other, otherLength, second.arrival);
    return true;
}

void SimMeter::Private::serve()
{
    // A real meter answers on time however busy the computer polling it is; this thread
    // comes first when a request arrives, so that a loaded machine does not make the master
    // time out. Without the right to raise it, it keeps the normal priority.
    (void)setpriority(PRIO_PROCESS, id_t(gettid()), -15);
    // How often a held reply looks whether it may go; a stop ends the wait at once.
    constexpr int holdStepMs = 5;
    quint8 request[sim::Line::maxFrameLength];
    while (!line.stopRequested()) {
        sim::Line::Received got;
        if (!line.receive(request, got))
            continue;
        int length = got.length;
        if (!got.checked && (length = frames.checkedLength(request)) == 0)
            continue;
        const bool atOurSpeed = line.atOurSpeed();
        if (!atOurSpeed && !heardAtOtherRate(request))
            continue; // garbage at our rate: no frame to count or answer
        // A second adapter hears every request, even one that a strict meter ignores.
        if (tap)
            tap->heard(request, length, got.arrival);
        // On a tapped line (a bus): a second master's request that begins before this one's
        // reply may has run into it, and no meter makes sense of either.
        if (tap && collided(length, got))
            continue;
        if (!line.heard(got, length))
            continue; // too soon after the last frame: a strict meter takes it for noise
        const sim::Reply reply = frames.handle(request, length);
        if (reply.closeLine)
            line.closeSoon(); // the next turn closes the line and wakes any closeLine()
        else if (!reply.bytes.empty()) {
            while (reply.heldFor >= 0 && frames.holding(reply.heldFor) && !line.stopRequested())
                line.nap(holdStepMs);
            if (tap)
                tap->replyFollows();
            // At another rate the master's UART makes what it can of our characters.
            line.send(atOurSpeed ? reply.bytes
                                 : sim::uartReads(sim::waveformOf(reply.bytes, line.baud()),
                                                  line.masterBaud()),
                      reply.shape, length, got.arrival);
            ++replies;
        }
    }
}

SimMeter::SimMeter() : SimMeter(Options())
{
}

SimMeter::SimMeter(const Options &options) : d(new Private(options))
{
}

SimMeter::~SimMeter()
{
    stop();
}

bool SimMeter::start()
{
    if (d->thread.joinable())
        return true;
    QString error;
    for (int id : d->bank.unitIds()) {
        if (id < 1 || id > 247) {
            error = QStringLiteral("unit id %1 out of range 1..247").arg(id);
            break;
        }
    }
    bool opened = error.isEmpty() && d->line.open(error);
    if (opened && d->tap && !d->tap->open(error)) {
        d->line.close();
        opened = false;
    }
    {
        std::lock_guard<std::mutex> lock(d->errorMutex);
        d->error = error;
    }
    if (!opened)
        return false;
    d->bank.restartClock();
    d->thread = std::thread([this] { d->serve(); });
    return true;
}

void SimMeter::stop()
{
    if (!d->thread.joinable())
        return;
    d->line.requestStop();
    d->thread.join();
    d->line.close();
    if (d->tap)
        d->tap->close();
}

QString SimMeter::devicePath() const
{
    return d->line.path();
}

QString SimMeter::tapPath() const
{
    return d->tap ? d->tap->path() : QString();
}

QVector<qint64> SimMeter::tapFrameStarts() const
{
    QVector<qint64> out;
    if (!d->tap)
        return out;
    for (const auto &t : d->tap->frameStarts())
        out << std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return out;
}

QString SimMeter::errorString() const
{
    std::lock_guard<std::mutex> lock(d->errorMutex);
    return d->error;
}

void SimMeter::setFaults(const Faults &faults, int unitId)
{
    d->frames.setFaults(faults, unitId);
}

SimMeter::Faults SimMeter::faults(int unitId) const
{
    return d->frames.faults(unitId);
}

void SimMeter::closeLine()
{
    if (d->thread.joinable())
        d->line.requestClose();
}

bool SimMeter::isLineOpen() const
{
    return d->line.isOpen();
}

void SimMeter::setSerialNumber(qint32 serial, int unitId)
{
    d->bank.setSerialNumber(serial, unitId);
}

void SimMeter::setFloat(quint16 address, float value, int unitId)
{
    d->bank.setFloat(address, value, unitId);
}

void SimMeter::setWord(quint16 address, quint16 value, int unitId)
{
    d->bank.setWord(address, value, unitId);
}

quint16 SimMeter::word(quint16 address, int unitId) const
{
    return d->bank.word(address, unitId);
}

float SimMeter::floatValue(quint16 address, int unitId) const
{
    const quint32 bits =
        (quint32(word(address, unitId)) << 16) | word(quint16(address + 1), unitId);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void SimMeter::setScreenTable(const QVector<quint16> &codes, int unitId)
{
    d->bank.setScreenTable(codes, unitId);
}

QVector<quint16> SimMeter::screenTable(int unitId) const
{
    return d->bank.screenTable(unitId);
}

void SimMeter::setAutoScreenCount(quint16 count, int unitId)
{
    d->bank.setAutoScreenCount(count, unitId);
}

quint16 SimMeter::autoScreenCount(int unitId) const
{
    return d->bank.autoScreenCount(unitId);
}

int SimMeter::requestCount() const
{
    return d->frames.requestCount();
}

int SimMeter::writeCount() const
{
    return d->frames.writeCount();
}

int SimMeter::replyCount() const
{
    return d->replies;
}

QVector<SimMeter::CorruptedReply> SimMeter::corruptedReplies() const
{
    return d->frames.corruptedReplies();
}

void SimMeter::resetCounts()
{
    d->frames.resetCounts();
    d->replies = 0;
    d->line.resetSilences();
}

int SimMeter::ignoredRequests() const
{
    return d->line.ignoredRequests();
}

qint64 SimMeter::shortestSilenceUs() const
{
    return d->line.shortestSilenceUs();
}

qint64 SimMeter::frameSilenceUs() const
{
    return d->line.frameSilenceUs();
}
