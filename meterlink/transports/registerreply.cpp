// SPDX-License-Identifier: MIT
#include "registerreply.h"

#include "linkerror.h"

RegisterReply RegisterReply::success(QVector<quint16> words)
{
    RegisterReply r;
    r.m_words = std::move(words);
    return r;
}

RegisterReply RegisterReply::failure(QString reason, Outcome outcome, int exceptionCode)
{
    RegisterReply r;
    r.m_failed = true;
    r.m_reason = std::move(reason);
    r.m_outcome = outcome == Outcome::Answered || outcome == Outcome::Late ? Outcome::WrongShape : outcome;
    r.m_exceptionCode = outcome == Outcome::Exception ? exceptionCode : 0;
    return r;
}

const QVector<quint16> &RegisterReply::words() const
{
    if (m_failed)
        throw LinkError("no words in a failed reply: " + m_reason.toStdString());
    return m_words;
}

QString RegisterReply::exceptionText() const
{
    if (m_outcome != Outcome::Exception)
        return {};
    return QStringLiteral("exception %1 (%2)")
        .arg(m_exceptionCode, 2, 10, QLatin1Char('0'))
        .arg(m_reason);
}
