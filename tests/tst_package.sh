#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two Debian packages as a user gets them: made with CPack from this build tree, unpacked
# into a throw-away root, their files, menu entries and dependencies checked (vt480 pulls in no
# graphical library; vt480-tools has the windows), and each program started headless from there
# for a moment to prove that it loads. Also a plain `cmake --install` to another prefix, whose
# menu entries must name that prefix.
#
# usage: tst_package.sh BUILD_DIR CPACK CMAKE
# Exit status 0 when all is well, 1 on the first failure; 77 (skipped) without dpkg-deb where
# VT480_ALLOW_MISSING_PEERS=1 allows it.
set -euo pipefail

build=$1
cpack=$2
cmake=$3

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# Without dpkg-deb there is no package to look at: skipped where missing peers are allowed
# (see have), failed everywhere else.
if ! have dpkg-deb dpkg; then
    [ "${VT480_ALLOW_MISSING_PEERS:-}" = 1 ] && exit 77
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tst_package.XXXXXX")
trap 'rm -rf "$work"' EXIT

tools=(meterview screencfg)
programs=("${tools[@]}" vt480) # every program in usr/bin: the two tools and the command line
id_of() { echo "com.example.vantrel.$1"; }
packages=(vt480 vt480-tools)
# Each package's programs, and packages its Depends must name.
declare -A programs_of=([vt480]="vt480" [vt480-tools]="meterview screencfg")
declare -A package_of=([vt480]=vt480 [meterview]=vt480-tools [screencfg]=vt480-tools)
declare -A required_depends=(
    [vt480]="libqt5core5a libmodbus5 libprometheus-cpp-core1.0 libssl3 libevent-openssl-2.1-7 libjs-chart.js"
    [vt480-tools]="libqt5widgets5 libqt5gui5 libqt5core5a libqt5serialport5 libmodbus5")
# What a headless gateway host must not get with vt480: Qt's graphical libraries.
gui_packages='^(libqt5gui5|libqt5gui5-gles|libqt5widgets5|libqt5opengl5|libqt6gui6|libqt6widgets6)$'

# --- Build the package -----------------------------------------------------------------------
# A package folder of our own: CPack stages its files there too, so that nothing is shared
# with a cpack or a test that runs at the same time.
if ! timeout 300 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
declare -A deb_of
root=$work/root
for package in "${packages[@]}"; do
    shopt -s nullglob
    found_debs=("$work"/out/"${package}"_*.deb)
    shopt -u nullglob
    if [ ${#found_debs[@]} -ne 1 ]; then
        echo "FAIL: expected one ${package}_*.deb in $work/out, found ${#found_debs[@]}" >&2
        exit 1
    fi
    deb_of[$package]=${found_debs[0]}
    # Both in one root, as a host with both installed has them.
    dpkg -x "${found_debs[0]}" "$root"
done
all_debs=("$work"/out/*.deb)
[ ${#all_debs[@]} -eq ${#packages[@]} ] || fail "more packages than ${packages[*]}: ${all_debs[*]}"
deb=${deb_of[vt480]}
pass "packages built: $(basename "${deb_of[vt480]}") $(basename "${deb_of[vt480-tools]}")"

# --- Files -----------------------------------------------------------------------------------
# Only the programs, not the demo programs, the simulator or the benchmarks.
found=$(find "$root/usr/bin" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')
if [ "$found" = "$(printf '%s ' "${programs[@]}")" ]; then
    pass "usr/bin holds the programs only: $found"
else
    fail "usr/bin holds: $found"
fi
for tool in "${programs[@]}"; do
    [ -x "$root/usr/bin/$tool" ] || fail "usr/bin/$tool is not an executable"
done
# Each program in its own package.
for package in "${packages[@]}"; do
    in_package=$(dpkg-deb -c "${deb_of[$package]}" | awk '{ print $6 }' | sed -n 's|^\./usr/bin/||p' |
        grep -v '^$' | sort | tr '\n' ' ')
    read -r -a wanted <<<"${programs_of[$package]}"
    expected=$(printf '%s\n' "${wanted[@]}" | sort | tr '\n' ' ')
    [ "$in_package" = "$expected" ] || fail "$package holds usr/bin/ $in_package, expected $expected"
done
[ -s "$root/usr/share/vt480tools/zlogo.png" ] || fail "usr/share/vt480tools/zlogo.png missing"
# No shared library of its own: a library under another project's soname is that project's.
libs=$(find "$root" -name '*.so' -o -name '*.so.*' | sed "s|^$root||" | tr '\n' ' ')
[ -z "$libs" ] || fail "the package holds shared libraries: $libs"

# Width and height from a PNG's header.
png_size() {
    local bytes
    bytes=$(od -An -tu1 -j16 -N8 "$1" | tr -s ' \n' ' ')
    # shellcheck disable=SC2086
    set -- $bytes
    echo "$(($1 << 24 | $2 << 16 | $3 << 8 | $4))x$(($5 << 24 | $6 << 16 | $7 << 8 | $8))"
}
for tool in "${tools[@]}"; do
    for size in 48x48 256x256; do
        icon=$root/usr/share/icons/hicolor/$size/apps/$(id_of "$tool").png
        if [ ! -f "$icon" ]; then
            fail "icon missing: ${icon#"$root"}"
        elif [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
            fail "not a PNG: ${icon#"$root"}"
        elif [ "$(png_size "$icon")" != "$size" ]; then
            fail "${icon#"$root"} is $(png_size "$icon"), not $size"
        fi
    done
done

# --- Licence and changelog -------------------------------------------------------------------
version=$(dpkg-deb -f "$deb" Version)
for package in "${packages[@]}"; do
    doc=$root/usr/share/doc/$package
    if [ "$(head -n1 "$doc/copyright" 2>/dev/null)" != \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]; then
        fail "usr/share/doc/$package/copyright is missing or not in the machine-readable format"
    elif ! grep -qx "License: Expat" "$doc/copyright"; then
        fail "usr/share/doc/$package/copyright names no Expat (MIT) licence"
    fi
    [ "$(dpkg-deb -f "${deb_of[$package]}" Version)" = "$version" ] || fail "$package: another version"
    changelog_version=$(gzip -dc "$doc/changelog.Debian.gz" 2>/dev/null | head -n1 |
        sed -n "s/^$package (\([^)]*\)).*/\1/p")
    [ "$changelog_version" = "$version" ] ||
        fail "$package: changelog.Debian.gz starts with version '$changelog_version', the package is $version"
done

# --- Manual pages ----------------------------------------------------------------------------
# Every program has one, and every page that the package ships renders without a warning.
for bin in "$root"/usr/bin/*; do
    [ -f "$root/usr/share/man/man1/$(basename "$bin").1.gz" ] ||
        fail "no manual page usr/share/man/man1/$(basename "$bin").1.gz"
done
mapfile -t manpages < <(find "$root/usr/share/man" -type f | sort)
for page in "${manpages[@]}"; do
    name=${page#"$root"/}
    # man writes the rendered page to stdout and groff's warnings to stderr.
    if ! rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man.err"); then
        fail "man -l $name failed: $(cat "$work/man.err")"
    elif [ -s "$work/man.err" ]; then
        fail "man --warnings -l $name: $(cat "$work/man.err")"
    elif ! grep -q '^NAME' <<<"$rendered"; then
        fail "man -l $name: no NAME section"
    fi
done
[ "$failures" -eq 0 ] && pass "${#manpages[@]} manual pages render without warnings"

# --- The exporter's service ------------------------------------------------------------------
# The unit template where systemd finds a package's units, and its options file, a conffile.
unit=$root/lib/systemd/system/vt480-exporter@.service
defaults=$root/etc/default/vt480-exporter
[ -f "$unit" ] || fail "no lib/systemd/system/vt480-exporter@.service"
[ -f "$defaults" ] || fail "no etc/default/vt480-exporter"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles" 2>/dev/null || true
[ "$(tr '\n' ' ' <"$work/conffiles")" = "/etc/default/vt480-exporter /etc/vt480/serve.yml " ] ||
    fail "conffiles: $(tr '\n' ' ' <"$work/conffiles")"
# The example site file, as installed, is one that serve takes; the alert rules are ones that
# Prometheus takes.
if checked=$("$root/usr/bin/vt480" serve --check-config "$root/etc/vt480/serve.yml" 2>&1); then
    pass "the example etc/vt480/serve.yml passes --check-config: $checked"
else
    fail "vt480 serve --check-config etc/vt480/serve.yml: $checked"
fi
alerts=$root/usr/share/vt480/vt480-alerts.yml
if command -v promtool >/dev/null 2>&1; then
    if said=$(promtool check rules "$alerts" 2>&1); then
        pass "promtool check rules usr/share/vt480/vt480-alerts.yml"
    else
        fail "promtool check rules usr/share/vt480/vt480-alerts.yml: $said"
    fi
else
    fail "promtool is not installed (cmake/bootstrap.sh lists prometheus in TEST_PACKAGES)"
fi
# The options file is what the unit's shell-free ExecStart expands: one assignment.
grep -qx 'VT480_EXPORTER_OPTS="[^"$`\\]*"' "$defaults" ||
    fail "etc/default/vt480-exporter does not set VT480_EXPORTER_OPTS plainly"
# systemd-analyze checks an instance of the template and the site's unit: their keys, the
# program they start (here the unpacked one) and its manual page (found through MANPATH). Any
# message fails.
site_unit=$root/lib/systemd/system/vt480-serve.service
[ -f "$site_unit" ] || fail "no lib/systemd/system/vt480-serve.service"
if have systemd-analyze systemd && [ -f "$unit" ] && [ -f "$site_unit" ]; then
    mkdir -p "$work/units"
    for file in "$unit" "$site_unit" "$root/lib/systemd/system/vt480-serve.socket"; do
        sed "s|/usr/bin/vt480|$root/usr/bin/vt480|" "$file" >"$work/units/$(basename "$file")"
    done
    for name in vt480-exporter@ttyUSB0.service vt480-serve.service vt480-serve.socket; do
        status=0
        MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify \
            "$work/units/$name" >"$work/verify.log" 2>&1 || status=$?
        if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
            cat "$work/verify.log" >&2
            fail "systemd-analyze verify $name: status $status"
        else
            pass "systemd-analyze verify $name"
        fi
    done
fi
# The site's unit is sandboxed about as tightly as the template: its exposure (systemd's
# score, 0 to 10) at most half a point above.
exposure() {
    SYSTEMD_LOG_COLOR=0 systemd-analyze security --offline=yes --no-pager "$work/units/$1" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
if command -v systemd-analyze >/dev/null 2>&1; then
    template_exposure=$(exposure vt480-exporter@ttyUSB0.service)
    site_exposure=$(exposure vt480-serve.service)
    if [ -z "$template_exposure" ] || [ -z "$site_exposure" ]; then
        fail "systemd-analyze security gave no exposure level"
    elif awk -v s="$site_exposure" -v t="$template_exposure" 'BEGIN { exit !(s <= t + 0.5) }'; then
        pass "exposure of vt480-serve.service $site_exposure, of the template $template_exposure"
    else
        fail "exposure of vt480-serve.service $site_exposure: more than the template's $template_exposure + 0.5"
    fi
fi
# The site's unit reloads the file with SIGHUP and reads it from /etc, not from a credential,
# so that a reload sees the file as it is now.
grep -qx 'ExecStart=/usr/bin/vt480 serve --config /etc/vt480/serve.yml' "$site_unit" ||
    fail "vt480-serve.service does not start vt480 serve --config /etc/vt480/serve.yml"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$site_unit" ||
    fail "vt480-serve.service has no ExecReload that sends SIGHUP"

# --- AppStream metadata ----------------------------------------------------------------------
# One component a tool; each names its menu entry, which the package ships.
for tool in "${tools[@]}"; do
    [ -f "$root/usr/share/metainfo/$(id_of "$tool").metainfo.xml" ] ||
        fail "no usr/share/metainfo/$(id_of "$tool").metainfo.xml"
done
for file in "$root"/usr/share/metainfo/*; do
    name=${file#"$root"/}
    # Passing is not enough: informational and pedantic findings fail too.
    if ! appstreamcli validate --no-net --pedantic "$file" >"$work/appstream.log" 2>&1 ||
        grep -q '^[EWIP]: ' "$work/appstream.log"; then
        cat "$work/appstream.log" >&2
        fail "appstreamcli validate --no-net $name"
    fi
    id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$file")
    [ "$(basename "$file")" = "$id.metainfo.xml" ] || fail "$name: the id is $id"
    release=$(sed -n 's|.*<release version="\([^"]*\)".*|\1|p' "$file" | head -n1)
    [ "$release" = "${version%-*}" ] ||
        fail "$name: latest release $release, the package is $version"
    entry=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$file")
    if [ -z "$entry" ] || [ ! -f "$root/usr/share/applications/$entry" ]; then
        fail "$name: menu entry '$entry' is not in the package"
    fi
done
# The whole tree as a software centre reads it: components, menu entries and icons together.
appstreamcli validate-tree --no-net "$root" >"$work/appstream.log" 2>&1 || {
    cat "$work/appstream.log" >&2
    fail "appstreamcli validate-tree --no-net"
}
[ "$failures" -eq 0 ] && pass "AppStream metadata valid and naming the menu entries"

# --- Menu entries ----------------------------------------------------------------------------
# The value of KEY in the [Desktop Entry] group of FILE; fails on a missing or repeated key.
entry_value() {
    local file=$1 key=$2 values
    values=$(awk -v key="$key" '
        /^\[/ { group = $0; next }
        group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2) }
    ' "$file")
    [ -n "$values" ] && [ "$(printf '%s\n' "$values" | wc -l)" -eq 1 ] || return 1
    printf '%s\n' "$values"
}

# Checks one tool's entry under PREFIX (the prefix the entry must name), installed in ROOT.
check_entry() {
    local root=$1 prefix=$2 tool=$3 id file value key
    id=$(id_of "$tool")
    file=$root$prefix/share/applications/$id.desktop
    if [ ! -f "$file" ]; then
        fail "menu entry missing: ${file#"$root"}"
        return
    fi
    if have desktop-file-validate desktop-file-utils; then
        desktop-file-validate "$file" || fail "desktop-file-validate: $id.desktop"
    fi
    [ "$(head -n1 "$file")" = "[Desktop Entry]" ] || fail "$id.desktop: first line is not the group"
    # Every line a group, a comment, or a key (letters, digits, '-') with a value.
    if grep -nvE '^(\[[^][]+\]|#.*|[A-Za-z0-9-]+(\[[^]]+\])?=.*)?$' "$file"; then
        fail "$id.desktop: the lines above are neither groups, comments nor keys"
    fi
    local expect=(
        "Type=Application"
        "Exec=$prefix/bin/$tool"
        "Path=$prefix/share/vt480tools"
        "Icon=$id"
        "Terminal=false"
        "StartupWMClass=$tool"
    )
    for pair in "${expect[@]}"; do
        key=${pair%%=*}
        value=$(entry_value "$file" "$key") || {
            fail "$id.desktop: $key missing or repeated"
            continue
        }
        [ "$key=$value" = "$pair" ] || fail "$id.desktop: $key=$value, expected $pair"
    done
    for key in Name Comment; do
        if ! value=$(entry_value "$file" "$key") || [ -z "$value" ]; then
            fail "$id.desktop: no $key, or more than one"
        fi
    done
    value=$(entry_value "$file" Categories) || value=
    [[ ";$value" == *";Utility;"* ]] || fail "$id.desktop: Categories=$value lacks Utility;"
    # What the entry names must be there.
    [ -x "$root$prefix/bin/$tool" ] || fail "$id.desktop: $prefix/bin/$tool is not installed"
    [ -f "$root$prefix/share/vt480tools/zlogo.png" ] ||
        fail "$id.desktop: no zlogo.png in its Path"
    [ -f "$root$prefix/share/icons/hicolor/256x256/apps/$id.png" ] ||
        fail "$id.desktop: no icon $id"
}
for tool in "${tools[@]}"; do
    check_entry "$root" /usr "$tool"
done
[ "$failures" -eq 0 ] && pass "files and menu entries of the package"

# A plain install to another prefix: the entries follow it.
if timeout 120 "$cmake" --install "$build" --prefix "$work/local" >"$work/install.log" 2>&1; then
    for tool in "${tools[@]}"; do
        check_entry "" "$work/local" "$tool"
    done
    [ ! -e "$work/local/bin/meterview_demo" ] || fail "cmake --install put in the demo programs"
    [ "$failures" -eq 0 ] && pass "menu entries of an install to another prefix"
else
    cat "$work/install.log" >&2
    fail "cmake --install --prefix"
fi

# --- Dependencies ----------------------------------------------------------------------------
declare -A depends_names_of
for package in "${packages[@]}"; do
    depends=$(dpkg-deb -f "${deb_of[$package]}" Depends)
    echo "$package Depends: $depends"
    # Package names only, one a line.
    depends_names_of[$package]=$(printf '%s\n' "$depends" | tr ',|' '\n' |
        sed -E 's/\(.*\)//; s/[[:space:]]//g' | grep -v '^$' || true)
    read -r -a required <<<"${required_depends[$package]}"
    for p in "${required[@]}"; do
        grep -qx "$p" <<<"${depends_names_of[$package]}" || fail "$package: Depends lacks $p"
    done
    # The figures of each: its size installed and its direct dependencies.
    echo "figure: $package installed size $(dpkg-deb -f "${deb_of[$package]}" Installed-Size) kB," \
        "$(printf '%s\n' "$depends" | tr ',' '\n' | grep -c .) dependencies"
done
# vt480 brings no graphical library, not even through one of its libraries.
if gui=$(grep -E "$gui_packages" <<<"${depends_names_of[vt480]}"); then
    fail "vt480 depends on $(tr '\n' ' ' <<<"$gui")"
fi
if ldd "$root/usr/bin/vt480" | grep -E 'libQt[56](Gui|Widgets|OpenGL)'; then
    fail "vt480 loads a Qt graphical library"
else
    pass "vt480 and its libraries load no Qt graphical library"
fi
# The package that holds a library file; Debian lists some under /lib, some under /usr/lib.
owner() {
    local path candidates=() c
    for path in "$1" "$(readlink -f "$1")"; do
        candidates+=("$path")
        case $path in
        /usr/lib/*) candidates+=("${path#/usr}") ;;
        /lib/*) candidates+=("/usr$path") ;;
        esac
    done
    for c in "${candidates[@]}"; do
        if dpkg -S "$c" 2>/dev/null | head -n1 | cut -d: -f1; then
            return 0
        fi
    done
    return 1
}
# Every library that a program links directly comes from a package named in Depends.
if have objdump binutils; then
    for tool in "${programs[@]}"; do
        bin=$root/usr/bin/$tool
        resolved=$(ldd "$bin")
        if grep -q "not found" <<<"$resolved"; then
            fail "$tool: a library is not found: $(grep "not found" <<<"$resolved")"
            continue
        fi
        for soname in $(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }'); do
            path=$(awk -v l="$soname" '$1 == l { print $3 }' <<<"$resolved")
            pkg=$(owner "$path") || {
                echo "note: $soname ($path) belongs to no package; not checked"
                continue
            }
            grep -qx "$pkg" <<<"${depends_names_of[${package_of[$tool]}]}" ||
                fail "$tool needs $soname from $pkg, not in the Depends of ${package_of[$tool]}"
        done
    done
fi
[ "$failures" -eq 0 ] && pass "Depends names the packages of the linked libraries"

# --- Bash completion -------------------------------------------------------------------------
# The shipped script, sourced in a clean bash: COMPREPLY for a command line ending at the
# cursor. The words are split as bash splits them ('=' a word of its own); bash-completion's
# _init_completion is used when it is installed, the script's own reading of the words always.
completion=$root/usr/share/bash-completion/completions/vt480
bash_completion=/usr/share/bash-completion/bash_completion
# A vt480 in PATH whose `ports --all` lists the lines of $work/ports.
stub=$work/stub
mkdir -p "$stub"
printf '#!/bin/sh\n[ "$*" = "ports --all" ] && cat "%s/ports"\n' "$work" >"$stub/vt480"
chmod +x "$stub/vt480"
# shellcheck disable=SC2016 # a port name that must never be run
printf '/dev/ttyUSB7\tFT232R USB UART\n/dev/$(touch%s/evaluated)\tx\n' "\${IFS}$work" \
    >"$work/ports"
touch "$work/portfile"

# COMPREPLY, sorted and joined by spaces, for LINE [LOADER]; LOADER, if not empty, is sourced first.
complete_line() {
    PATH=$stub:$PATH bash --norc --noprofile -c '
        [ -n "$2" ] && source "$2"
        source "$1" || exit 1
        line=$3
        read -r -a COMP_WORDS <<<"${line//=/ = }"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        _vt480 vt480 "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$2" "$1"
}

# LINE|the words expected (any order).
completion_cases=(
    "vt480 |--help --version doctor ports read scan screens serve sniff watch"
    "vt480 sniff --p|--pcap --port"
    "vt480 doctor --f|--from"
    "vt480 w|watch"
    "vt480 read --f|--format"
    "vt480 read --format |csv json text"
    "vt480 read --format=j|json"
    "vt480 watch --format |csv jsonl"
    "vt480 ports --|--all --help --trace"
    "vt480 scan --i|--ids"
    "vt480 screens |set"
    "vt480 screens set --s|--slot --slots"
    "vt480 serve --mod|--modbus-allow-write --modbus-listen"
    "vt480 read --baud 1|1200 19200"
    "vt480 watch --id |"
    "vt480 watch --port |/dev/\$(touch\${IFS}$work/evaluated) /dev/ttyUSB7"
    "vt480 serve --port /dev/ttyU|/dev/ttyUSB7"
    "vt480 read --port $work/portf|$work/portfile"
    "vt480 watch --output \$(touch\${IFS}$work/evaluated)|"
    "vt480 \$(touch\${IFS}$work/evaluated) --|"
)
loaders=("")
[ -f "$bash_completion" ] && loaders+=("$bash_completion")
[ -f "$completion" ] || fail "no usr/share/bash-completion/completions/vt480"
for loader in "${loaders[@]}"; do
    for case in "${completion_cases[@]}"; do
        line=${case%%|*}
        read -r -a want <<<"${case#*|}"
        expected=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
        got=$(complete_line "$line" "$loader" 2>&1) || true
        [ "$got" = "$expected" ] ||
            fail "completing '$line'${loader:+ with $loader}: got '$got', expected '$expected'"
    done
done
[ ! -e "$work/evaluated" ] || fail "the completion ran text from the command line or a port name"
[ "$failures" -eq 0 ] &&
    pass "bash completion: ${#completion_cases[@]} cases${loader:+, also with bash-completion}"

# --- lintian ---------------------------------------------------------------------------------
# Any finding fails, informational and pedantic ones included; overrides, each with its reason,
# are in packaging/debian/lintian-overrides.
if have lintian lintian; then
    status=0
    # Findings go to stdout; stderr has only lintian's own notes (such as running as root).
    findings=$(lintian --display-info --pedantic "${deb_of[@]}" 2>"$work/lintian.err") || status=$?
    if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
        printf '%s\n' "$findings" >&2
        cat "$work/lintian.err" >&2
        fail "lintian: status $status, findings above"
    else
        pass "lintian finds nothing"
    fi
fi

# --- Start each program ----------------------------------------------------------------------
# Started as the menu entry starts it (in the folder of zlogo.png), headless. Still running
# after the time-out (status 124) means it loaded its libraries and reached its event loop;
# timeout then ends it, and kills it if it does not end on its own.
for tool in "${tools[@]}"; do
    status=0
    (cd "$root/usr/share/vt480tools" &&
        QT_QPA_PLATFORM=offscreen exec timeout -k 2 3 "$root/usr/bin/$tool") \
        >"$work/$tool.log" 2>&1 || status=$?
    if [ "$status" -eq 124 ]; then
        pass "$tool starts from the unpacked package"
    else
        cat "$work/$tool.log" >&2
        fail "$tool ended with status $status within 3 s"
    fi
done

# The command line loads its libraries and answers.
if [ "$(timeout 10 "$root/usr/bin/vt480" --version 2>&1)" = "vt480 ${version%-*}" ]; then
    pass "vt480 starts from the unpacked package"
else
    fail "vt480 --version: $(timeout 10 "$root/usr/bin/vt480" --version 2>&1)"
fi

finish
