#pragma once

#include "toolpage.h"
#include "toolsequence.h"

#include <QRect>
#include <QString>

#include <functional>
#include <memory>

// Everything that differs between the two tools' windows, so that the frame never asks
// which tool it is.
struct ToolSpec
{
    QString title;     // window title
    QString tabText;   // text of the tab_Power tab
    QString idleText;  // text of but1 at rest
    QString button2Text;
    QString button3Text;
    int buttonHeight = 32;
    QRect logo3Geometry;

    QString serialCaptionName; // object and member name of the serial-number caption
    QString serialCaptionText;
    QRect serialCaptionGeometry;
    QString serialValueName; // object and member name of the serial-number value label
    QRect serialValueGeometry;

    int portFailureCode = 99;     // sent by the worker when the port does not open
    bool busyWhileReading = true; // but1 shows "Reading", disabled, while a worker runs
    bool idleResetOn99 = true;    // every result with i == 99 runs the idle reset
    bool reports98 = false;       // i == 98 with "0" shows "Try Reinserting USB Dongle"

    std::function<std::unique_ptr<ToolPage>()> makePage;
    std::function<std::unique_ptr<ToolSequence>()> makeSequence;
};
