#include "registermap.h"

namespace regmap {

std::optional<int> screenIndexForCode(int code)
{
    for (const auto &e : screenCodes) {
        for (int c : e.readCodes) {
            if (c >= 0 && c == code)
                return e.index;
        }
    }
    return std::nullopt;
}

std::optional<quint16> screenCodeForText(const QString &text)
{
    for (const auto &e : screenCodes) {
        if (text == QLatin1String(e.text))
            return e.written;
    }
    return std::nullopt;
}

QStringList screenItemTexts()
{
    QStringList texts;
    for (const auto &e : screenCodes)
        texts << QString::fromLatin1(e.text);
    return texts;
}

} // namespace regmap
