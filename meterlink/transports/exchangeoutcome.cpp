// SPDX-License-Identifier: MIT
#include "exchangeoutcome.h"

namespace exchangeoutcome {

QString word(ExchangeOutcome outcome)
{
    switch (outcome) {
    case ExchangeOutcome::Answered:
        return QStringLiteral("answered");
    case ExchangeOutcome::NoAnswer:
        return QStringLiteral("no answer");
    case ExchangeOutcome::CutShort:
        return QStringLiteral("cut short");
    case ExchangeOutcome::CrcError:
        return QStringLiteral("CRC error");
    case ExchangeOutcome::OtherUnit:
        return QStringLiteral("other unit");
    case ExchangeOutcome::WrongShape:
        return QStringLiteral("wrong shape");
    case ExchangeOutcome::Exception:
        return QStringLiteral("exception");
    case ExchangeOutcome::Echo:
        return QStringLiteral("echo");
    case ExchangeOutcome::Garbage:
        return QStringLiteral("garbage");
    case ExchangeOutcome::Late:
        break;
    }
    return QStringLiteral("late");
}

bool leavesLineDirty(ExchangeOutcome outcome)
{
    return outcome != ExchangeOutcome::Answered && outcome != ExchangeOutcome::Exception;
}

} // namespace exchangeoutcome
