#include "settingswrite.h"

#include "qthreadapp.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "settingspage.h"
#include "textforms.h"

#include <QComboBox>
#include <QLineEdit>

SettingsWrite::Outcome SettingsWrite::write(const Request &request)
{
    RtuConnection connection(request.port, request.baud);

    QVector<quint16> codes;
    for (const QString &text : request.slotTexts)
        codes.append(regmap::screenCodeForText(text).value_or(0));
    while (codes.size() < regmap::screenSlots)
        codes.append(0);

    if (request.countText.isEmpty() || codes.at(0) == 0)
        return Outcome::MissingParameter;
    const auto count = textforms::parseDecimal(request.countText);
    if (!count)
        return Outcome::MissingParameter;

    // The first attempt may fail on a port that is still settling; the second one decides.
    connection.open();
    if (!connection.open()) {
        connection.close();
        return Outcome::PortNotOpen;
    }
    try {
        const RegisterReply countReply = connection.writeMultipleRegisters(
            regmap::autoScreenCount.address, {quint16(*count)}, request.unitId);
        if (countReply.failed()) {
            connection.close();
            return Outcome::CountRefused;
        }
        const RegisterReply tableReply =
            connection.writeMultipleRegisters(regmap::screenTable.address, codes, request.unitId);
        connection.close();
        return tableReply.failed() ? Outcome::TableRefused : Outcome::Written;
    } catch (...) {
        // The port failed in the middle of a request: what reached the meter is unknown.
        connection.close();
        return Outcome::PortFailed;
    }
}

QString SettingsWrite::message(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Written:
        return QString();
    case Outcome::InvalidUnitId:
        return QStringLiteral("Invalid Modbus ID");
    case Outcome::MissingParameter:
        return QStringLiteral("Missing Parameter");
    case Outcome::PortNotOpen:
    case Outcome::PortFailed:
        return QStringLiteral("Try Reinserting USB Dongle");
    case Outcome::CountRefused:
        return QStringLiteral("Meter Not Updated        \n        Ensure SET Key Pressed  ");
    case Outcome::TableRefused:
        return QStringLiteral("Error - Screens");
    }
    return QString();
}

void SettingsWrite::fromWindow(QthreadApp &window, SettingsPage &page)
{
    Request request;
    request.port = window.Com_Select->currentText();
    request.baud = textforms::parseDecimal(window.Baud_Select->currentText()).value_or(0);

    Outcome outcome = Outcome::Written;
    if (window.linef2->text().isEmpty())
        window.linef2->setText(QStringLiteral("1"));
    if (const auto unit = textforms::parseUnitId(window.linef2->text())) {
        request.unitId = *unit;
        for (QComboBox *list : qAsConst(page.bS))
            request.slotTexts << list->currentText();
        request.countText = page.AS1->currentText();
        outcome = write(request);
    } else {
        // Nothing is opened for an id that is no slave address (0 would be a broadcast).
        outcome = Outcome::InvalidUnitId;
    }

    const QString text = message(outcome);
    if (!text.isEmpty())
        window.comerror(text);
}
