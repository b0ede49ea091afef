#pragma once

#include <QMetaType>
#include <QString>

// One value or one failure sent by a worker to the window.
// An ordinary result carries the unit id in i; a failure result is named "Error"
// and carries its failure code (99, 98 or 0) in i.
struct MeterResult
{
    int i = 0;
    QString name;
    QString data;

    friend bool operator==(const MeterResult &a, const MeterResult &b)
    {
        return a.i == b.i && a.name == b.name && a.data == b.data;
    }
    friend bool operator!=(const MeterResult &a, const MeterResult &b) { return !(a == b); }
};

Q_DECLARE_METATYPE(MeterResult)
