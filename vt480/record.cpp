// SPDX-License-Identifier: MIT
#include "record.h"

#include "registerdecoder.h"

namespace vt480 {

Failure readRecord(RtuConnection &link, int unitId, Record &out, const StopCheck &stop,
                   const ExchangeObserver &observer)
{
    Record r;
    r.time = QDateTime::currentDateTimeUtc();
    r.unitId = unitId;
    QVector<quint16> words;
    if (Failure f = readRegister(link, unitId, regmap::serialNumber, words, observer))
        return f;
    r.serial = RegisterDecoder(words).nextInt32();
    for (size_t i = 0; i < quantities.size(); ++i) {
        if (stop && stop())
            return {Failure::Kind::Stopped, QStringLiteral("stopped")};
        if (Failure f = readRegister(link, unitId, quantities[i].reg, words, observer))
            return f;
        r.values[i] = RegisterDecoder(words).nextFloat32();
    }
    out = r;
    return {};
}

} // namespace vt480
