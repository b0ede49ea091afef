// SPDX-License-Identifier: MIT
#pragma once

#include "textforms.h"

#include <QString>

#include <optional>

// What the window hands a new worker, in the order the worker takes them.
struct ConnectionParams
{
    bool ASerial = true;
    QString ACom;  // port device name
    QString ABaud; // baud rate, decimal text
    QString AIP;   // network address text; unused by the RTU worker
    QString AMI;   // Modbus unit id, decimal text

    int baud() const { return textforms::parseDecimal(ABaud).value_or(0); }
    // Nothing when AMI names no slave address.
    std::optional<int> unitId() const { return textforms::parseUnitId(AMI); }
};
