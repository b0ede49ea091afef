// SPDX-License-Identifier: MIT
#include "record.h"

#include "registerdecoder.h"

namespace vt480 {

Failure readRecord(RtuConnection &link, int unitId, Record &out, const StopCheck &stop,
                   const ExchangeObserver &observer)
{
    const RegisterRead read = [&](const regmap::Register &reg, QVector<quint16> &words) {
        return readRegister(link, unitId, reg, words, observer);
    };
    return readRecord(read, unitId, out, stop);
}

Failure readRecord(const RegisterRead &read, int unitId, Record &out, const StopCheck &stop,
                   const ReadPlan &plan, const Record *previous)
{
    Record r = previous ? *previous : Record{};
    r.time = QDateTime::currentDateTimeUtc();
    r.unitId = unitId;
    QVector<quint16> words;
    if (plan.serial || !previous) {
        if (Failure f = read(regmap::serialNumber, words))
            return f;
        r.serial = RegisterDecoder(words).nextInt32();
    }
    for (size_t i = 0; i < quantities.size(); ++i) {
        if (previous && !plan.readings[i])
            continue;
        if (stop && stop())
            return {Failure::Kind::Stopped, QStringLiteral("stopped")};
        if (Failure f = read(quantities[i].reg, words))
            return f;
        r.values[i] = RegisterDecoder(words).nextFloat32();
        r.readAt[i] = r.time;
    }
    out = r;
    return {};
}

} // namespace vt480
