#pragma once

#include "toolsequence.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

// The worker: runs the read cycle on its own thread and reports every value and every
// failure through sig4. Runs once; never restarted.
class QThread2 : public QThread
{
    Q_OBJECT
public:
    // portFailureCode: the failure code sent when the port does not open (99 or 98).
    explicit QThread2(QObject *parent = nullptr);
    QThread2(std::unique_ptr<ToolSequence> sequence, int portFailureCode,
             QObject *parent = nullptr);
    ~QThread2() override;

    // The stop flag. True from construction, so that a stop request made before the
    // thread gets going is never overwritten.
    std::atomic<bool> running{true};

    int unitId() const { return BMI; }
    bool paramsValid() const { return m_paramsValid; }

public Q_SLOTS:
    void on_source(bool ASerial, const QString &ACom, const QString &ABaud, const QString &AIP,
                   const QString &AMI);

Q_SIGNALS:
    void sig4(int i, const QString &name, const QString &data);

protected:
    void run() override;

private:
    void send(int i, const QString &name, const QString &data);

    std::unique_ptr<ToolSequence> m_sequence;
    int m_portFailureCode = 99;
    bool BSerial = true;
    QString BCom;
    int BBaud = 0;
    QString BIP;
    int BMI = 0;
    bool m_paramsValid = false;
};
