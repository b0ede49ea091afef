// SPDX-License-Identifier: MIT
#pragma once

// meterlink_worker: what only the two windows use: this worker thread, the tool sequences it
// runs, the results it sends, the parameters a window hands it and its hold on the port.

#include "meterresult.h"
#include "porthold.h"
#include "toolsequence.h"

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

class RtuConnection;

// The worker: runs the read cycle on its own thread and reports every value and every
// failure through sig4. Runs once; never restarted.
class QThread2 : public QThread
{
    Q_OBJECT
public:
    explicit QThread2(QObject *parent = nullptr);
    QThread2(std::unique_ptr<ToolSequence> sequence, result::PortFailure portFailure,
             QObject *parent = nullptr);
    ~QThread2() override;

    // The stop flag. True from construction, so that a stop request made before the
    // thread gets going is never overwritten.
    std::atomic<bool> running{true};

    int unitId() const { return BMI; }

    // This worker's hold on its port, for whatever starts after it. Taken when the
    // parameters arrive, so that a later start never overtakes this one.
    std::shared_ptr<const PortHold> portHold() const { return m_hold; }
    // Holds of earlier workers of the same window: before each open this worker waits for
    // those on its port to let go. Set before start().
    void setEarlierHolds(std::vector<std::shared_ptr<const PortHold>> holds);

public Q_SLOTS:
    void on_source(bool ASerial, const QString &ACom, const QString &ABaud, const QString &AIP,
                   const QString &AMI);

Q_SIGNALS:
    void sig4(int i, const QString &name, const QString &data);

protected:
    void run() override;

private:
    // What a run uses of the parameters, copied when it begins: a later on_source changes
    // nothing in a run under way.
    struct RunParams
    {
        QString port;
        int baud = 0;
        int unit = 0;
        bool valid = false;
        std::chrono::milliseconds holdBound{0};
    };
    RunParams paramsForRun() const;
    void send(int i, const QString &name, const QString &data);
    bool openPort(RtuConnection &connection, const RunParams &params);

    std::unique_ptr<ToolSequence> m_sequence;
    result::PortFailure m_portFailure = result::PortFailure::SilentMeterCode;
    std::shared_ptr<PortHold> m_hold = std::make_shared<PortHold>();
    std::vector<std::shared_ptr<const PortHold>> m_earlierHolds;
    mutable QMutex m_paramsMutex; // on_source may come while the run copies the parameters
    std::chrono::milliseconds m_holdBound{0}; // the longest pass at BBaud
    bool BSerial = true;
    QString BCom;
    int BBaud = 0;
    QString BIP;
    int BMI = 0;
    bool m_paramsValid = false;
};
