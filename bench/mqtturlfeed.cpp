// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "mqtturl.h"

namespace inputfeeds {

namespace {

// The error for `text`, empty when it is taken.
QString errorFor(const QString &text)
{
    QString error;
    const auto broker = vt480::parseMqttUrl(text, error);
    return broker ? QString() : error;
}

} // namespace

std::string mqttUrl(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QString error;
    if (const auto broker = vt480::parseMqttUrl(text, error)) {
        if (broker->host.isEmpty())
            return "a broker without a host";
        if (broker->port < 1 || broker->port > 65535)
            return "a port out of 1..65535";
        if (broker->tls != text.startsWith(QLatin1String("mqtts:"), Qt::CaseInsensitive))
            return "TLS other than the scheme says";
        return {};
    }
    if (error.isEmpty())
        return "refused without a message";
    const int scheme = text.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return {};
    // Where a password goes: before an '@', or anywhere after the scheme in a URL without
    // one (a port, a query, a path). Short ones can be in the fixed words of the message too:
    // it is echoed only if the same text with other letters there gives a message without it.
    const int at = text.lastIndexOf(QLatin1Char('@'));
    const int end = at >= scheme + 3 ? at : int(text.size());
    const QString hidden = text.mid(scheme + 3, end - scheme - 3);
    if (hidden.isEmpty() || !error.contains(hidden))
        return {};
    QChar filler = QLatin1Char('Q');
    for (const char c : {'Z', '\x7f'}) {
        if (!hidden.contains(filler))
            break;
        filler = QLatin1Char(c);
    }
    QString other = text;
    other.replace(scheme + 3, hidden.size(), QString(hidden.size(), filler));
    if (!errorFor(other).contains(hidden))
        return "the message repeats what comes after ://";
    return {};
}

} // namespace inputfeeds
