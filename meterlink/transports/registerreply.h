// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QVector>

// The outcome of one Modbus request.
class RegisterReply
{
public:
    // How the exchange ended: a valid reply, no reply in time, a reply with a wrong CRC, a
    // Modbus exception response, or another reply that does not answer the request.
    enum class Outcome { Reply, Timeout, CrcError, Exception, Invalid };

    static RegisterReply success(QVector<quint16> words = {});
    static RegisterReply failure(QString reason, Outcome outcome = Outcome::Invalid,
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

private:
    RegisterReply() = default;
    bool m_failed = false;
    QVector<quint16> m_words;
    QString m_reason;
    Outcome m_outcome = Outcome::Reply;
    int m_exceptionCode = 0;
};
