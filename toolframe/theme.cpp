#include "theme.h"

namespace theme {

QFont font_but;
QFont font_but2;
QFont font_but3;

namespace {
QFont makeFont(int pointSize, int weight)
{
    QFont f;
    f.setFamily(QStringLiteral("Segoe UI Symbol"));
    f.setPointSize(pointSize);
    // Qt 5's weight scale ends at 99; the two heaviest fonts use its top step.
    f.setWeight(weight);
    return f;
}
} // namespace

void makeFonts()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    font_but = makeFont(10, 95);
    font_but2 = makeFont(8, 99);
    font_but3 = makeFont(12, 99);
}

const char windowStyle[] =
    "QWidget {background-color: rgba(0,41,59,255);} QScrollBar:horizontal {width: 1px; height: "
    "1px;background-color: rgba(0,41,59,255);} QScrollBar:vertical {width: 1px; height: "
    "1px;background-color: rgba(0,41,59,255);}";

const char boxStyle[] =
    "margin: 1px; background-color: rgba(0,41,59,255); color: rgba(0,190,255,255);border-style: "
    "solid; border-radius: 3px; border-width: 0.5px; border-color: rgba(200,140,255,255);";

const char fieldStyle[] =
    "margin: 1px; padding-left: 10px; background-color: rgba(0,41,59,255); color: "
    "rgba(0,190,255,255);border-style: solid; border-radius: 3px; border-width: 0.5px; "
    "border-color: rgba(200,140,255,255);";

const char borderlessStyle[] = "border-style: None;";

const char portListStyle[] =
    "padding-left: 10px; background-color: rgba(0,41,59,255); color: rgba(0,190,255,255);";

const char baudListStyle[] =
    "padding-left: 20px; background-color: rgba(0,41,59,255); color: rgba(0,190,255,255);";

const char webLabelStyle[] =
    "background-color: rgba(0,41,59,255); color: rgba(20,220,50,255);border-style: None;";

const char tabStyle[] =
    "padding-left: -2px; background-color: rgba(0,41,59,255); color: "
    "rgba(0,41,59,255);border-style: "
    "solid; border-radius: 0px; border-width: 0.5px; border-color: rgba(200,140,255,255);";

const char pageStyle[] = "background-color: rgba(0,41,59,255); color: rgba(0,190,255,255);";

const char valueLabelStyle[] = "border-style: None;color: rgba(50,205,50,255);";

const char idleStyle[] =
    "margin: 1px; padding: 7px; background-color: rgba(0,41,59,255); color: rgba(0,190,255,255); "
    "border-style: solid;border-radius: 3px; border-width: 0.5px; border-color: "
    "rgba(200,140,255,255);";

const char hoverStyle[] =
    "margin: 1px; padding: 7px; background-color: rgba(1,170,170,255); color: "
    "rgba(0,230,255,255);border-style: solid; border-radius: 3px; border-width: 0.5px; "
    "border-color: rgba(0,230,255,255);";

const char disabledStyle[] =
    "margin: 1px; padding: 7px; background-color: rgba(1,170,170,255); color: "
    "rgba(1,255,255,100); border-style: solid;border-radius: 3px; border-width: 0.5px; "
    "border-color: rgba(127,127,255,255);";

const char dialogStyle[] = "color: rgba(0,41,59,255);";

const char webAddress[] = "vantrel.example.com";

} // namespace theme
