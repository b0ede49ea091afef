#pragma once

#include <QString>
#include <QVector>

// The outcome of one Modbus request.
class RegisterReply
{
public:
    static RegisterReply success(QVector<quint16> words = {});
    static RegisterReply failure(QString reason);

    // True when no reply came in time, the reply was not valid, or it was an exception response.
    bool failed() const { return m_failed; }
    // The register words of a successful read; throws LinkError when the reply failed.
    const QVector<quint16> &words() const;
    QString reason() const { return m_reason; }

private:
    RegisterReply() = default;
    bool m_failed = false;
    QVector<quint16> m_words;
    QString m_reason;
};
