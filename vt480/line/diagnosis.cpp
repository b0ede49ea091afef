// SPDX-License-Identifier: MIT
#include "diagnosis.h"

namespace vt480 {

const char *outcomeLabel(ExchangeOutcome outcome)
{
    switch (outcome) {
    case ExchangeOutcome::Answered:
        return "answered";
    case ExchangeOutcome::NoAnswer:
        return "no_answer";
    case ExchangeOutcome::CutShort:
        return "cut_short";
    case ExchangeOutcome::CrcError:
        return "crc_error";
    case ExchangeOutcome::OtherUnit:
        return "other_unit";
    case ExchangeOutcome::WrongShape:
        return "wrong_shape";
    case ExchangeOutcome::Exception:
        return "exception";
    case ExchangeOutcome::Echo:
        return "echo";
    case ExchangeOutcome::Garbage:
        return "garbage";
    case ExchangeOutcome::Late:
        return "late";
    }
    return "garbage";
}

ExchangeOutcome outcomeAt(int index)
{
    return static_cast<ExchangeOutcome>(index);
}

std::vector<Finding> diagnose(const LineEvidence &)
{
    return {};
}

} // namespace vt480
