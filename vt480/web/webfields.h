// SPDX-License-Identifier: MIT
#pragma once

// The web configuration's reading, shared by its parts (webconfig.cpp, tlsconfig.cpp,
// tlspem.cpp): its fields in the exporter toolkit's words, and OpenSSL's reasons.
#include "yamlfields.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <vector>

namespace vt480::web {

using config::fail;
using config::Field;
using config::Fields;

// The toolkit names the keys of its maps fields.
const config::FieldReader &fieldReader();

QString text(const Field &field, const QString &name);
// As the toolkit's Go reader does not, a quoted "true" is taken for a flag too.
bool flag(const Field &field, const QString &name);
std::vector<YAML::Node> items(const Field &field, const QString &name);
QString joined(const QStringList &names);

// A value as the file names it.
template <class T> struct Named
{
    const char *name;
    T value;
};

template <class T, std::size_t n>
T choice(const Field &field, const QString &name, const std::array<Named<T>, n> &names)
{
    const QString given = text(field, name);
    QStringList all;
    for (const Named<T> &named : names) {
        if (given == QLatin1String(named.name))
            return named.value;
        all << QLatin1String(named.name);
    }
    fail(field.key, QStringLiteral("%1 %2: give one of %3").arg(name, given, joined(all)));
}

// The earliest reason OpenSSL gave, and its queue emptied.
QString opensslReason();
// OpenSSL's passphrase callback: an encrypted key is refused, never asked for on the terminal.
int noPassphrase(char *, int, int, void *);

} // namespace vt480::web
