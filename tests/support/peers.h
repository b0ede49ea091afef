// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// The programs from other projects that the tests talk to (mosquitto, prometheus, chromium,
// curl, openssl, ...). A test that needs one that is missing fails, naming the program and
// the Debian package that brings it: a face that no test reached must not look like one that
// passed. VT480_ALLOW_MISSING_PEERS=1 in the environment (for a developer's machine without
// them) turns the failure into a skip; ./test.sh and CI never set it.
namespace peers {

// The program's path, found on PATH (or as given, when it is a path); empty when missing.
QString find(const QString &program);
// Whether VT480_ALLOW_MISSING_PEERS=1 is set.
bool missingAllowed();
// "PROGRAM is not installed (Debian package PACKAGE)".
QByteArray missingText(const QString &program, const QString &package);

} // namespace peers

// In a test function (Qt Test's macros): when `missing` (a text such as missingText() gives) is not empty,
// fails with it (or skips, see above) and returns.
#define VT480_REQUIRE_PEERS(missing)                                                           \
    do {                                                                                       \
        const QByteArray vt480MissingPeer = (missing);                                         \
        if (!vt480MissingPeer.isEmpty()) {                                                     \
            if (peers::missingAllowed())                                                       \
                QSKIP(vt480MissingPeer.constData());                                           \
            QFAIL(vt480MissingPeer.constData());                                               \
        }                                                                                      \
    } while (false)
// The same for one program: when `path` (where it was found) is empty.
#define VT480_REQUIRE_PEER(path, program, package)                                             \
    VT480_REQUIRE_PEERS((path).isEmpty() ? peers::missingText(program, package) : QByteArray())
