#pragma once

#include <QString>
#include <QStringList>

class QthreadApp;
class SettingsPage;

// "Update Settings": writes the auto-screen count, then the screen table, with a connection of
// its own, inside the click handler. The connection is closed before any message is shown.
class SettingsWrite
{
public:
    enum class Outcome {
        Written,
        InvalidUnitId,
        MissingParameter,
        PortNotOpen,
        CountRefused,
        TableRefused,
        PortFailed,
    };

    struct Request
    {
        QString port;
        int baud = 0;
        int unitId = 1;
        QString countText;     // "" or "1".."10"
        QStringList slotTexts; // ten item texts, slot 1 first
    };

    // Never throws; nothing is opened when a parameter is missing.
    static Outcome write(const Request &request);

    // The message shown for an outcome; empty for Written.
    static QString message(Outcome outcome);

    // Takes the request from the window, writes it and reports through the window's
    // communication error dialog.
    static void fromWindow(QthreadApp &window, SettingsPage &page);
};
