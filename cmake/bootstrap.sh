# SPDX-License-Identifier: MIT
# Sourced by run.sh and test.sh: installs the missing Debian packages and builds into build/.
# shellcheck shell=bash

PACKAGES=(
  cmake g++ make pkg-config
  qtbase5-dev libqt5serialport5-dev libmodbus-dev prometheus-cpp-dev libmosquitto-dev
  libyaml-cpp-dev libssl-dev libcrypt-dev libevent-dev libsystemd-dev
  fonts-dejavu-core
  mbpoll python3-pymodbus python3-serial
  libjs-chart.js
)

# Only test.sh needs these: the static checks, the checks of the package, its manual pages and
# its AppStream metadata, the locale definitions that tst_diaglog builds with localedef, Qt 6
# for the second build of the same source, the Prometheus server that scrapes vt480 serve in
# tst_serve, systemd-analyze for its unit, chromium, which loads vt480 serve's status page
# in tst_statuspage_browser (and ./run.sh screenshots), the MQTT broker, its clients and
# openssl (a test CA) for tst_mqtt, curl, the HTTPS client of tst_webtls, socat, which makes
# the simulated meter's line a transparent serial server on a TCP port for tst_transports, and
# the asyncio serial module without which pymodbus's client package does not import (its
# Modbus TCP client reads through serve's gateway).
# shellcheck disable=SC2034 # used by test.sh
TEST_PACKAGES=(
  clang-tidy cppcheck
  lintian man-db appstream desktop-file-utils
  locales
  qt6-base-dev qt6-serialport-dev
  prometheus systemd
  chromium
  mosquitto mosquitto-clients openssl curl
  socat
  python3-serial-asyncio
  tshark
)

# Installs PACKAGES and any package named as an argument, when not installed yet.
install_missing_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "Missing packages: ${missing[*]} (run as root, or install them first)" >&2
      return 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# build_tree [--target TARGET]... DIR [CMAKE_OPTION...]
# Configures DIR with the options, again (from a fresh cache) whenever they differ from those
# of its last configure, and builds the targets named, or everything.
build_tree() {
  local targets=()
  while [ "${1:-}" = --target ]; do
    targets+=(--target "$2")
    shift 2
  done
  local dir=$1
  shift
  local options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "$@")
  local stamp=$dir/build_tree.options
  local wanted
  wanted=$(printf '%s\n' "${options[@]}")
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    # An option left out now would otherwise keep its old value in the cache.
    rm -f "$dir/CMakeCache.txt" "$stamp"
    cmake -S . -B "$dir" "${options[@]}" || return 1
    printf '%s\n' "$wanted" >"$stamp"
  fi
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
