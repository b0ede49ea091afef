// SPDX-License-Identifier: MIT
#include "webfields.h"

#include <openssl/err.h>

namespace vt480::web {

const config::FieldReader &fieldReader()
{
    static const config::FieldReader reader(
        {QStringLiteral("field"), QStringLiteral("fields"), QStringLiteral("a text")});
    return reader;
}

QString text(const Field &field, const QString &name)
{
    return fieldReader().text(field, name);
}

bool flag(const Field &field, const QString &name)
{
    return config::FieldReader::flag(field, name, config::QuotedFlags::Taken);
}

std::vector<YAML::Node> items(const Field &field, const QString &name)
{
    return config::FieldReader::items(field, name);
}

QString joined(const QStringList &names)
{
    return names.join(QStringLiteral(", "));
}

QString opensslReason()
{
    const unsigned long first = ERR_peek_error();
    const char *reason = first ? ERR_reason_error_string(first) : nullptr;
    ERR_clear_error();
    return reason ? QString::fromLatin1(reason) : QStringLiteral("not in a form OpenSSL reads");
}

int noPassphrase(char *, int, int, void *)
{
    return 0;
}

} // namespace vt480::web
