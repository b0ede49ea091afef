#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source cmake/bootstrap.sh

install_missing_packages
build_tree build

export QT_QPA_PLATFORM=offscreen
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"
