#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite under load, to find the tests that can fail by chance: the normal build's
# CTest suite RUNS times (5 by default) at twice the cores (ctest -j 2N), each run with a CPU
# burner beside it (N busy processes, one a core, ended with the run and at most after an
# hour). Prints each run's figures, then the failures of each test over all runs; exit status
# 1 when any test failed, 0 when none did. A test that fails here is mended at its cause, not
# run again until it passes.
#
# usage: tests/stress.sh [RUNS [BUILD_DIR]]   (BUILD_DIR: build/ by default, built already,
#        e.g. by ./test.sh). The logs of each run are kept in BUILD_DIR/stress/.
set -euo pipefail

runs=${1:-5}
build=${2:-$(dirname "$0")/../build}
build=$(cd "$build" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "stress.sh: $build holds no built tests (run ./test.sh, or build it first)" >&2
    exit 2
}
cores=$(nproc)
jobs=$((2 * cores))
logs=$build/stress
rm -rf "$logs"
mkdir -p "$logs"
export QT_QPA_PLATFORM=offscreen

burners=()
stop_burners() {
    local pid
    for pid in "${burners[@]}"; do
        kill "$pid" 2>/dev/null || true # already ended by its own time bound
    done
    for pid in "${burners[@]}"; do
        wait "$pid" 2>/dev/null || true # its status is that of the kill
    done
    burners=()
}
trap stop_burners EXIT

start_burners() {
    local i
    for ((i = 0; i < cores; ++i)); do
        timeout 3600 bash -c 'while :; do :; done' &
        burners+=($!)
    done
}

declare -A failed_runs # test name: how many runs it failed in
total_failures=0
for ((run = 1; run <= runs; ++run)); do
    start_burners
    start=$SECONDS
    status=0
    (cd "$build" && ctest --timeout 600 -j "$jobs" --output-on-failure) >"$logs/run$run.log" 2>&1 ||
        status=$?
    took=$((SECONDS - start))
    stop_burners
    summary=$(grep -E '^[0-9]+% tests passed' "$logs/run$run.log" || echo "no summary (ctest status $status)")
    echo "run $run of $runs: $summary, $took s (ctest -j $jobs beside $cores CPU burners)"
    # CTest names the failed tests of its last run there, one "NUMBER:NAME" a line.
    failed_list=$build/Testing/Temporary/LastTestsFailed.log
    if [ "$status" -ne 0 ] && [ -f "$failed_list" ]; then
        cp "$failed_list" "$logs/run$run.failed"
        while IFS=: read -r _ name; do
            failed_runs[$name]=$((${failed_runs[$name]:-0} + 1))
            total_failures=$((total_failures + 1))
            echo "    FAILED $name (output in $logs/run$run.log)"
        done <"$failed_list"
    elif [ "$status" -ne 0 ]; then
        echo "    ctest failed without naming a test: see $logs/run$run.log"
        total_failures=$((total_failures + 1))
    fi
done

echo
if [ "$total_failures" -eq 0 ]; then
    echo "stress: $runs runs, no failure"
    exit 0
fi
echo "stress: $runs runs, $total_failures failure(s):"
for name in "${!failed_runs[@]}"; do
    echo "    $name failed in ${failed_runs[$name]} of $runs runs"
done | sort
exit 1
