#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds (the benchmarks too), and runs every test headless; then
# runs the same tests again in a second build under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer, and the daemon's tests in a third under ThreadSanitizer; then the static
# checks (clang-tidy, cppcheck); then builds the same source with Qt 6 and runs the tests there
# once more. A failing stage does not stop the later ones; the run ends with one line per stage
# and is non-zero if any stage failed.
set -euo pipefail
cd "$(dirname "$0")"
source cmake/bootstrap.sh

install_missing_packages "${TEST_PACKAGES[@]}"

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
root=$PWD

# Our own code, as the static checks see it (generated and third-party code is not ours).
source_dirs=(sys meterlink toolframe sim meterview screencfg vt480 tests bench)

summary=()
failures=0
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo
  echo "==== $name"
  if "$@"; then
    summary+=("passed  $name ($((SECONDS - start)) s)")
  else
    summary+=("FAILED  $name ($((SECONDS - start)) s)")
    failures=$((failures + 1))
  fi
}

run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
}

normal_tests() {
  run_ctest build
}

sanitizer_tests() {
  build_tree build-asan -DVT480_SANITIZE=address || return 1
  echo "Not run here: tst_package (it checks the release package's dependencies, which a" \
    "sanitizer build does not have)."
  # Any finding ends the test program with a failing status. The slow unwinder gives the
  # leak suppressions whole allocation stacks to match (Qt is built without frame pointers);
  # ten frames are enough to reach the library that made the allocation.
  ASAN_OPTIONS=halt_on_error=1:exitcode=23:detect_leaks=1:check_initialization_order=1:fast_unwind_on_malloc=0:malloc_context_size=10 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=23 \
    LSAN_OPTIONS=exitcode=23:suppressions=$root/tests/lsan.supp:print_suppressions=0 \
    run_ctest build-asan -E '^tst_package$'
}

# vt480 serve's threads under ThreadSanitizer: the tests of the daemon and of its parts that
# run threads (the web server's libevent loop and its pool of password checks, the MQTT loop,
# the gateway's thread per client, the line threads and their turns on the line), with the
# vt480 they start built the same way. Any report fails the stage, in a test program or in a
# vt480 it started (each process writes its reports to a file of its own, printed here).
tsan_tests=(tst_serve tst_gateway tst_lineowner tst_mqtt tst_site tst_webserver tst_webtls
  tst_poller tst_statuspage tst_metrics)
thread_sanitizer_tests() {
  local targets=() t status=0
  for t in "${tsan_tests[@]}"; do targets+=(--target "$t"); done
  build_tree "${targets[@]}" build-tsan -DVT480_SANITIZE=thread || return 1
  local reports=$root/build-tsan/tsan-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  local pattern
  pattern=$(IFS='|' && echo "${tsan_tests[*]}")
  # tests/tsan.supp says why each library in it is left out.
  TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$reports/tsan \
    run_ctest build-tsan -R "^($pattern)\$" || status=1
  if compgen -G "$reports/tsan.*" >/dev/null; then
    cat "$reports"/tsan.*
    echo "ThreadSanitizer reports above ($reports)"
    status=1
  fi
  return "$status"
}

# Qt 5 is the default and the package's Qt; the same source must build and pass with Qt 6.
qt6_tests() {
  build_tree build-qt6 -DVT480_QT_MAJOR=6 -DVT480_BENCHMARKS=ON || return 1
  echo "Not run here: tst_package (it checks the Debian package, which is made from the Qt 5" \
    "build and depends on Qt 5's libraries)."
  run_ctest build-qt6 -E '^tst_package$'
}

# Our translation units in the normal build's compile_commands.json (after the build, so that
# the generated .moc files the tests include are there).
our_sources() {
  local f rel d
  grep -o '"file": "[^"]*"' build/compile_commands.json | sed 's/^"file": "//; s/"$//' |
    while IFS= read -r f; do
      rel=${f#"$root"/}
      [ "$rel" != "$f" ] || continue
      case $rel in *_autogen/*) continue ;; esac
      for d in "${source_dirs[@]}"; do
        if [[ $rel == "$d"/* ]]; then
          echo "$f"
          break
        fi
      done
    done | sort -u
}

clang_tidy_check() {
  local files
  mapfile -t files < <(our_sources)
  echo "clang-tidy: ${#files[@]} files in ${source_dirs[*]}"
  [ ${#files[@]} -gt 0 ] || return 1
  # One file per call, its output printed only when it has findings (.clang-tidy makes every
  # warning an error).
  # shellcheck disable=SC2016
  printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c \
    'out=$(clang-tidy -p build --quiet "$1" 2>&1) && exit 0
     printf "%s\n" "$out" | grep -v "^[0-9]* warnings\? generated\.$"; exit 1' \
    clang-tidy
}

cppcheck_check() {
  local includes=()
  local d
  for d in "${source_dirs[@]}"; do includes+=(-I "$d"); done
  # tests/qtest.cfg goes first: its Qt Test macros take the place of the stock ones.
  cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
    --std=c++17 --library=tests/qtest.cfg --library=qt -j "$jobs" -q \
    "${includes[@]}" "${source_dirs[@]}" && echo "cppcheck: no findings"
}

# A broken normal build stops here: nothing later could say more. The benchmarks are built
# here (and with Qt 6) so that they keep building; they are run by hand.
build_tree build -DVT480_BENCHMARKS=ON
stage "tests (build)" normal_tests
stage "tests under ASan+UBSan+LSan (build-asan)" sanitizer_tests
stage "daemon's tests under TSan (build-tsan)" thread_sanitizer_tests
stage "clang-tidy" clang_tidy_check
stage "cppcheck" cppcheck_check
stage "tests with Qt 6 (build-qt6)" qt6_tests

echo
echo "==== Summary"
printf '%s\n' "${summary[@]}"
echo "$((${#summary[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
