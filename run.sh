#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run.sh                  start meterview
# ./run.sh screencfg        start screencfg
# ./run.sh demo [TOOL]      start a tool with a simulated meter in its port list
# ./run.sh all              build every program (the windows, their demos, vt480)
# ./run.sh package          build the Debian packages (build/vt480_*.deb, build/vt480-tools_*.deb)
# ./run.sh screenshots      grab both windows headless into docs/meterview.png, docs/screencfg.png,
#                           and vt480 serve's status page into docs/statuspage.png and
#                           docs/statuspage-compact.png
# Builds into build/ only what the command needs, so that a window comes up soon after a fresh
# clone; ./run.sh all or ./test.sh builds the rest in the same tree.
set -euo pipefail
cd "$(dirname "$0")"
source cmake/bootstrap.sh

usage="usage: $0 [meterview|screencfg|demo [meterview|screencfg]|all|package|screenshots]"
command=start
tool=meterview
demo=
case "${1:-}" in
  "") ;;
  all|package|screenshots) command=$1 ;;
  meterview|screencfg) tool=$1 ;;
  demo)
    demo=_demo
    case "${2:-}" in
      ""|meterview) ;;
      screencfg) tool=screencfg ;;
      *) echo "$usage" >&2; exit 2 ;;
    esac
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Without a display the toolkit stops with an error of its own and aborts; say so before
# spending minutes on a build.
if [ "$command" = start ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "$tool needs a display, and this session has none (DISPLAY and WAYLAND_DISPLAY are" \
    "unset): run ./run.sh in a desktop session or over 'ssh -X'." >&2
  exit 1
fi

# shellcheck disable=SC2119 # no packages beyond the ones every command needs
install_missing_packages

case $command in
  all)
    build_tree --target programs build
    echo "built into build/bin: meterview, screencfg, their _demo forms, vt480"
    ;;
  package)
    build_tree build
    deb=$(cd build && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
    [ -n "$deb" ] || { echo "cpack made no package" >&2; exit 1; }
    echo "$deb"
    ;;
  screenshots)
    build_tree --target tst_qthreadapp build
    # The window test saves each tool's window as <tool>.png into VT480_SCREENSHOT_DIR.
    shots=$(mktemp -d)
    trap 'rm -rf "$shots"' EXIT
    VT480_SCREENSHOT_DIR=$shots QT_QPA_PLATFORM=offscreen timeout 120 \
      build/bin/tst_qthreadapp screenshot
    # The status page test saves statuspage.png there, after a minute of changing load.
    install_missing_packages chromium
    build_tree --target vt480 --target tst_statuspage_browser build
    # And site-compact.png: 7 meters on 3 lines in compact mode, one line's port pulled.
    VT480_SCREENSHOT_DIR=$shots QT_QPA_PLATFORM=offscreen timeout 300 \
      build/bin/tst_statuspage_browser screenshot siteOnOneScreen
    mkdir -p docs
    cp "$shots/meterview.png" "$shots/screencfg.png" "$shots/statuspage.png" docs/
    cp "$shots/site-compact.png" docs/statuspage-compact.png
    echo "docs/meterview.png docs/screencfg.png docs/statuspage.png docs/statuspage-compact.png"
    ;;
  start)
    build_tree --target "$tool$demo" build
    exe="build/bin/$tool$demo"
    if [ ! -x "$exe" ]; then
      echo "$tool$demo was not built: $exe is missing." >&2
      exit 1
    fi
    # The window takes its icon from zlogo.png in the working directory; the build puts one
    # there.
    cd build/bin
    exec "./$tool$demo"
    ;;
esac
