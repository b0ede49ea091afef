// SPDX-License-Identifier: MIT
#pragma once

#include "exchangeoutcome.h"

#include <QString>
#include <QVector>

// The outcome of one Modbus request.
class RegisterReply
{
public:
    // How the exchange ended (exchangeoutcome.h); never Late, which no request has.
    using Outcome = ExchangeOutcome;

    static RegisterReply success(QVector<quint16> words = {});
    // `outcome` Answered or Late becomes WrongShape: a failure is never an answer.
    static RegisterReply failure(QString reason, Outcome outcome = Outcome::WrongShape,
                                 int exceptionCode = 0);

    // True when no reply came in time, the reply was not valid, or it was an exception response.
    bool failed() const { return m_failed; }
    // The register words of a successful read; throws LinkError when the reply failed.
    const QVector<quint16> &words() const;
    QString reason() const { return m_reason; }
    Outcome outcome() const { return m_outcome; }
    // The exception code of an exception response, otherwise 0.
    int exceptionCode() const { return m_exceptionCode; }
    // "exception 02 (Illegal data address)" for an exception response, otherwise empty.
    QString exceptionText() const;

    // Microseconds from the end of the request on the wire (its write, plus its wire time at
    // the line's baud rate) to the first byte of the reply; -1 when no byte came, and on
    // Windows, where the port is a handle that only the library waits on.
    qint64 turnaroundUs() const { return m_turnaroundUs; }
    void setTurnaroundUs(qint64 us) { m_turnaroundUs = us; }

private:
    RegisterReply() = default;
    bool m_failed = false;
    QVector<quint16> m_words;
    QString m_reason;
    Outcome m_outcome = Outcome::Answered;
    int m_exceptionCode = 0;
    qint64 m_turnaroundUs = -1;
};
