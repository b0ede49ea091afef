#!/usr/bin/env bash
# ./run.sh                  start meterview
# ./run.sh screencfg        start screencfg
# ./run.sh demo [TOOL]      start a tool with a simulated meter in its port list
# ./run.sh package          build the Debian package (build/vt480tools_*.deb)
# ./run.sh screenshots      grab both windows headless into docs/meterview.png, docs/screencfg.png
set -euo pipefail
cd "$(dirname "$0")"
source cmake/bootstrap.sh

install_missing_packages
build_tree build

case "${1:-}" in
  package)
    deb=$(cd build && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
    [ -n "$deb" ] || { echo "cpack made no package" >&2; exit 1; }
    echo "$deb"
    exit 0
    ;;
  screenshots)
    # The window test grabs each tool's window into <tool>.png in its working directory.
    test_exe=$PWD/build/bin/tst_qthreadapp
    shots=$(mktemp -d)
    trap 'rm -rf "$shots"' EXIT
    (cd "$shots" && QT_QPA_PLATFORM=offscreen timeout 120 "$test_exe" screenshot)
    mkdir -p docs
    cp "$shots/meterview.png" "$shots/screencfg.png" docs/
    echo "docs/meterview.png docs/screencfg.png"
    exit 0
    ;;
esac

usage="usage: $0 [meterview|screencfg|demo [meterview|screencfg]|package|screenshots]"
tool=meterview
demo=
case "${1:-}" in
  "") ;;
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

exe="build/bin/$tool$demo"
if [ ! -x "$exe" ]; then
  echo "$tool$demo is not built yet."
  exit 0
fi
# The window takes its icon from zlogo.png in the working directory; the build puts one there.
cd build/bin
exec "./$tool$demo"
