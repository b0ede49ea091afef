#include "settingsread.h"

#include "linkerror.h"
#include "registerdecoder.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "textforms.h"

#include <array>

const QString SettingsRead::notReadName = QStringLiteral("NotRead");

namespace {
class UnlistedCode : public LinkError
{
public:
    UnlistedCode(int slot, int code)
        : LinkError("unlisted screen code"), slot(slot), code(code)
    {
    }
    int slot;
    int code;
};
} // namespace

ToolSequence::Next SettingsRead::run(RtuConnection &connection, int unitId, const Emit &send,
                                     std::atomic<bool> &running)
{
    // The stop flag is not looked at: once begun, the read runs to its end.
    try {
        const RegisterReply count = connection.readInputRegisters(
            regmap::autoScreenCount.address, regmap::autoScreenCount.words, unitId);
        send({unitId, QString::fromLatin1(regmap::autoScreenCount.resultName),
              textforms::intText(RegisterDecoder(count.words()).nextInt16())});

        const RegisterReply table = connection.readInputRegisters(
            regmap::screenTable.address, regmap::screenTable.words, unitId);
        // All ten slots are decoded and translated before the first slot result is sent.
        RegisterDecoder decoder(table.words());
        std::array<int, regmap::screenSlots> indexes{};
        for (int slot = 0; slot < regmap::screenSlots; ++slot) {
            const int code = decoder.nextInt16();
            const auto index = regmap::screenIndexForCode(code);
            // An unlisted code must not borrow another slot's entry: it would be written
            // back later as a different screen.
            if (!index)
                throw UnlistedCode(slot + 1, code);
            indexes[slot] = *index;
        }
        QString last;
        for (int slot = 0; slot < regmap::screenSlots; ++slot) {
            last = textforms::intText(indexes[slot]);
            send({unitId, QStringLiteral("BL") + QString::number(slot + 1), last});
        }
        send({unitId, QStringLiteral("Finished"), last});
        connection.close();
        running = false;
    } catch (const UnlistedCode &e) {
        connection.close();
        send({unitId, notReadName,
              QStringLiteral("Screen %1 Code %2").arg(e.slot).arg(e.code)});
    } catch (...) {
        connection.close();
        send({unitId, notReadName, QString()});
    }
    return Next::EndRun;
}
