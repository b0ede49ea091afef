#!/bin/sh
# SPDX-License-Identifier: MIT
# capture_faults.sh: `vt480 serve --capture` over lines whose simulated meters misbehave (wrong
# CRCs, replies cut short, late replies, echoes, noise), with small captures that rotate often.
# Every capture file the run leaves, and every FILE.1 that a rotation made along the way (kept
# aside as it appears), must be read by tshark without an error and without a malformed packet.
# Run by hand from the build directory; prints the figures beside the goal, exit status 1 when
# it is missed.
#
# usage: bench/capture_faults.sh BUILD_DIR [SECONDS]   (600: the goal's 10 minutes)
set -eu

build=${1:?usage: capture_faults.sh BUILD_DIR [SECONDS]}
seconds=${2:-600}
bin=$(cd "$build/bin" && pwd)
tshark=$(command -v tshark) || { echo "capture_faults: tshark not found" >&2; exit 2; }
dir=$(mktemp -d)
pids=""

stop() {
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    pids=""
}
trap 'stop; rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM

# One simulated meter per fault, each on a line of its own.
# The line with a little noise answers nearly every request: its capture grows fastest and
# rotates several times in a run.
faults="crc:--corrupt-crc cut:--cut-short late:--late=400 echo:--echo noise:--noise=0.01 \
    hum:--noise=0.0005"
mkdir "$dir/kept"
printf 'lines:\n' > "$dir/site.yml"
for entry in $faults; do
    name=${entry%%:*}
    flag=$(echo "${entry#*:}" | tr '=' ' ')
    # shellcheck disable=SC2086 # the flag and its value are two words
    "$bin/vt480sim" --baud 19200 $flag > "$dir/$name.sim" 2>/dev/null &
    pids="$pids $!"
    tries=0
    while [ ! -s "$dir/$name.sim" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || { echo "capture_faults: vt480sim $flag did not start" >&2; exit 2; }
        sleep 0.1
    done
    printf '  - port: %s\n    baud: 19200\n    capture: %s\n    capture-size: 1\n    interval: 0\n    timeout: 200\n    silent-retry: 0\n' \
        "$(head -n 1 "$dir/$name.sim")" "$dir/$name.pcap" >> "$dir/site.yml"
done

"$bin/vt480" serve --config "$dir/site.yml" > "$dir/serve.out" 2>&1 &
serve=$!
pids="$serve $pids"

# A rotation renames FILE to FILE.1: keep each one it makes, by its checksum (an inode number
# comes back once the file before it is gone).
keep() {
    for entry in $faults; do
        name=${entry%%:*}
        old="$dir/$name.pcap.1"
        [ -f "$old" ] || continue
        sum=$(cksum < "$old" | cut -d' ' -f1)
        [ -f "$dir/kept/$name.$sum.pcap" ] || cp "$old" "$dir/kept/$name.$sum.pcap"
    done
}
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end" ]; do
    keep
    sleep 1
done
stop
keep

files=0
packets=0
bad=0
for f in "$dir"/*.pcap "$dir"/kept/*.pcap; do
    [ -f "$f" ] || continue
    files=$((files + 1))
    if ! "$tshark" -r "$f" -d udp.port==502,mbrtu -o mbrtu.crc_verification:TRUE \
            -T fields -e frame.number -e _ws.malformed > "$dir/read.out" 2> "$dir/read.err" ||
        grep -v '^Running as user' "$dir/read.err" | grep -q . || cut -f2 "$dir/read.out" | grep -q .; then
        bad=$((bad + 1))
        echo "tshark refused $(basename "$f"):" >&2
        head -n 5 "$dir/read.err" >&2
    fi
    n=$(wc -l < "$dir/read.out")
    packets=$((packets + n))
    echo "  $(basename "$f"): $n packets"
done

rotations=$(find "$dir/kept" -name '*.pcap' | wc -l)
echo "capture_faults: ${seconds} s, 6 faulted lines at 19200 baud, captures of 1 MB"
echo "  files read: $files (of them made by a rotation: $rotations), packets: $packets"
if [ "$bad" -eq 0 ] && [ "$files" -gt 0 ]; then
    echo "  files tshark refused or found malformed: 0  goal: 0  met"
else
    echo "  files tshark refused or found malformed: $bad  goal: 0  MISSED"
    exit 1
fi
