// SPDX-License-Identifier: MIT
#include "plan.h"

#include <algorithm>
#include <array>
#include <random>

namespace soak {

namespace {

constexpr int quietMinS = 20;
constexpr int quietMaxS = 40;
constexpr int brokerStoppedS = 60;

int draw(std::mt19937 &random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

int durationOf(FaultKind kind, std::mt19937 &random)
{
    switch (kind) {
    case FaultKind::DonglePulled:
        return draw(random, 5, 30);
    case FaultKind::BrokerRestarted:
        return 0;
    case FaultKind::BrokerStopped:
        return brokerStoppedS;
    case FaultKind::StalledHttp:
    case FaultKind::GatewayFlood:
    case FaultKind::LateMeter:
    case FaultKind::LateGateway:
        return draw(random, 10, 30);
    }
    return 0;
}

} // namespace

std::vector<PlannedFault> makePlan(quint32 seed, int soakS, int recoveryS, int tailS)
{
    std::mt19937 random(seed);
    std::vector<PlannedFault> plan;
    int used = 0;
    std::array<FaultKind, faultKinds> turn{FaultKind::DonglePulled, FaultKind::BrokerRestarted,
                                           FaultKind::BrokerStopped, FaultKind::StalledHttp,
                                           FaultKind::GatewayFlood, FaultKind::LateMeter,
                                           FaultKind::LateGateway};
    // A turn whose faults all stay unplanned is the last: nothing fits any more.
    for (bool planned = true; planned;) {
        planned = false;
        std::shuffle(turn.begin(), turn.end(), random);
        for (FaultKind kind : turn) {
            const PlannedFault f{kind, durationOf(kind, random), draw(random, quietMinS, quietMaxS)};
            if (used + f.quietS + f.seconds + recoveryS + tailS > soakS)
                continue;
            used += f.quietS + f.seconds + recoveryS;
            plan.push_back(f);
            planned = true;
        }
    }
    return plan;
}

QString describe(const PlannedFault &f)
{
    return QStringLiteral("%1 s quiet, %2%3")
        .arg(f.quietS)
        .arg(QLatin1String(kindName(f.kind)))
        .arg(f.seconds > 0 ? QStringLiteral(" for %1 s").arg(f.seconds) : QString());
}

} // namespace soak
