# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the shell tests share: their PASS and FAIL lines, the count of failures and the exit
# status it gives. Sourced; `set -u` safe.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "PASS: $*"; }

# have PROGRAM PACKAGE: whether PROGRAM is installed. A missing one fails the test, naming the
# Debian package, so that a check left out does not pass for one that ran; with
# VT480_ALLOW_MISSING_PEERS=1 (a developer's machine without it; never set by ./test.sh) it
# is only noted.
have() {
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "${VT480_ALLOW_MISSING_PEERS:-}" = 1 ]; then
        echo "note: $1 is not installed (Debian package $2); its checks are left out"
    else
        fail "$1 is not installed (Debian package $2)"
    fi
    return 1
}

# Ends the test: status 1 after any failure, 0 when all passed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}
