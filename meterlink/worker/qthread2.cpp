// SPDX-License-Identifier: MIT
#include "qthread2.h"

#include "linkerror.h"
#include "registerdecoder.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "textforms.h"

#include <QScopeGuard>

namespace {
// Numbers the workers so that a diagnostic line tells which one wrote it.
QString nextWorkerName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("Worker-%1").arg(++counter);
}
} // namespace

QThread2::QThread2(QObject *parent)
    : QThread2(nullptr, result::PortFailure::SilentMeterCode, parent)
{
}

QThread2::QThread2(std::unique_ptr<ToolSequence> sequence, result::PortFailure portFailure,
                   QObject *parent)
    : QThread(parent), m_sequence(std::move(sequence)), m_portFailure(portFailure)
{
    setObjectName(nextWorkerName());
}

QThread2::~QThread2()
{
    // Owners wait for the run to end before releasing a worker; this is the last guard.
    running = false;
    wait();
    m_hold->letGo(); // also for a worker that was never started
}

void QThread2::setEarlierHolds(std::vector<std::shared_ptr<const PortHold>> holds)
{
    m_earlierHolds = std::move(holds);
}

void QThread2::on_source(bool ASerial, const QString &ACom, const QString &ABaud,
                         const QString &AIP, const QString &AMI)
{
    const QMutexLocker lock(&m_paramsMutex);
    BSerial = ASerial;
    BCom = ACom;
    BBaud = textforms::parseDecimal(ABaud).value_or(0);
    BIP = AIP;
    const auto unit = textforms::parseUnitId(AMI);
    BMI = unit.value_or(0);
    m_paramsValid = unit.has_value();

    m_holdBound =
        std::chrono::milliseconds(RtuConnection::longestReadMs(BBaud, regmap::serialNumber.words) +
                                  (m_sequence ? m_sequence->longestRunMs(BBaud) : 0));
    // A run under way keeps the hold on its own port.
    if (!isRunning())
        m_hold->take(BCom, m_holdBound);
}

QThread2::RunParams QThread2::paramsForRun() const
{
    const QMutexLocker lock(&m_paramsMutex);
    return {BCom, BBaud, BMI, m_paramsValid, m_holdBound};
}

void QThread2::send(int i, const QString &name, const QString &data)
{
    Q_EMIT sig4(i, name, data);
}

bool QThread2::openPort(RtuConnection &connection, const RunParams &params)
{
    if (connection.isOpen())
        return true;
    // An earlier worker of the window on this port lets go at the end of its pass: wait for
    // it rather than fail. A port that anything else has still fails below.
    for (const auto &earlier : m_earlierHolds)
        earlier->waitForRelease(params.port);
    m_hold->take(params.port, params.holdBound);
    if (connection.open())
        return true;
    m_hold->letGo();
    return false;
}

void QThread2::run()
{
    // Made before the connection, so that it runs after the connection has closed the port:
    // whoever waits for this worker then finds the port free.
    const auto letGo = qScopeGuard([this] { m_hold->letGo(); });
    const RunParams params = paramsForRun();
    RtuConnection connection(params.port, params.baud);
    const int unit = params.unit;
    const ToolSequence::Emit emitResult = [this](const MeterResult &r) {
        send(r.i, r.name, r.data);
    };
    const QString otherFailure = QLatin1String(result::otherFailure);
    const QString error = QLatin1String(result::error);

    try {
        // A unit id that is no slave address never reaches a request.
        if (!params.valid)
            throw LinkError("invalid unit id");

        openPort(connection, params);
        for (;;) {
            if (!running)
                return;
            if (!openPort(connection, params)) {
                send(result::portFailureCode(m_portFailure), error, otherFailure);
                running = false;
                return;
            }
            const RegisterReply reply = connection.readInputRegisters(
                regmap::serialNumber.address, regmap::serialNumber.words, unit);
            if (reply.failed()) {
                send(result::meterCode, error, QLatin1String(result::noAnswer));
                running = false;
                return;
            }
            RegisterDecoder decoder(reply.words());
            send(unit, QLatin1String(result::serial), textforms::intText(decoder.nextInt32()));

            if (!running)
                return; // asked to stop: no tool sequence, and no further pass
            const ToolSequence::Next next =
                m_sequence ? m_sequence->run(connection, unit, emitResult, running)
                           : ToolSequence::Next::EndRun;
            if (next == ToolSequence::Next::EndRun)
                return;
            connection.close();
            m_hold->letGo();
            if (next == ToolSequence::Next::PauseThenAnotherPass)
                QThread::msleep(static_cast<unsigned long>(m_sequence->pauseAfterPassMs()));
        }
    } catch (...) {
        send(result::otherCode, error, otherFailure);
        running = false;
    }
}
