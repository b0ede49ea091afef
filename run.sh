#!/usr/bin/env bash
# ./run.sh                  start meterview
# ./run.sh screencfg        start screencfg
# ./run.sh demo [TOOL]      start a tool with a simulated meter in its port list
set -euo pipefail
cd "$(dirname "$0")"
source cmake/bootstrap.sh

install_missing_packages
build_tree build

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
      *) echo "usage: $0 [meterview|screencfg|demo [meterview|screencfg]]" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: $0 [meterview|screencfg|demo [meterview|screencfg]]" >&2; exit 2 ;;
esac

exe="build/bin/$tool$demo"
if [ ! -x "$exe" ]; then
  echo "$tool$demo is not built yet."
  exit 0
fi
# The window takes its icon from zlogo.png in the working directory; the build puts one there.
cd build/bin
exec "./$tool$demo"
