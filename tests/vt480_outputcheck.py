#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads vt480's output back with independent readers, for tst_vt480.

  csv    CSV on stdin (Python's csv module) -> a JSON list of rows, each an object by column
  json   one JSON object on stdin (Python's json module) -> a JSON list holding it, each number
         replaced by the bits of the double it reads as, in hex (16 digits, high byte first)
  jsonl  JSON Lines on stdin, each line one whole object -> the same list, one per line
  json-f32, jsonl-f32
         the same, each number as the bits of the double it reads as narrowed to float32, in hex
         (8 digits), as a reader of a float32 quantity stores it
  trace  --trace lines on stdin -> a JSON object: frames sent and received, the outcomes in
         order, and every line whose time stamp or CRC does not hold; the CRC is pymodbus's.
"""

import csv
import datetime
import json
import re
import struct
import sys

from pymodbus.utilities import computeCRC

LINE = re.compile(r"^(\S+) (->|<-|==) (.+)$")


def check_trace(lines):
    result = {"sent": 0, "received": 0, "outcomes": [], "bad": []}
    for line in lines:
        line = line.rstrip("\n")
        m = LINE.match(line)
        if not m:
            continue  # the tool's own messages share stderr
        stamp, direction, rest = m.groups()
        try:
            datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
            if len(stamp) != len("2000-01-01T00:00:00.000Z"):
                raise ValueError(stamp)
        except ValueError:
            result["bad"].append(line)
            continue
        if direction == "==":
            result["outcomes"].append(rest)
            continue
        frame = bytes.fromhex(rest)
        result["sent" if direction == "->" else "received"] += 1
        if len(frame) < 4 or frame[-2:] != struct.pack(">H", computeCRC(frame[:-2])):
            result["bad"].append(line)
    return result


def as_bits(obj, layout):
    """Numbers as the exact doubles a JSON reader makes of them (or those narrowed to float32)."""
    out = {}
    for key, value in obj.items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            value = struct.pack(layout, float(value)).hex()
        out[key] = value
    return out


def read_objects(text, lines, layout):
    parts = text.split("\n") if lines else [text]
    if lines:
        if not text.endswith("\n"):
            sys.exit("the last line has no line break")
        parts.pop()
    objects = []
    for part in parts:
        obj = json.loads(part)  # raises on a part that is not one whole JSON value
        if not isinstance(obj, dict):
            sys.exit("not an object: " + part)
        objects.append(as_bits(obj, layout))
    return objects


def main():
    mode = sys.argv[1]
    if mode == "csv":
        json.dump(list(csv.DictReader(sys.stdin)), sys.stdout)
    elif mode in ("json", "jsonl", "json-f32", "jsonl-f32"):
        layout = ">f" if mode.endswith("-f32") else ">d"
        json.dump(read_objects(sys.stdin.read(), mode.startswith("jsonl"), layout), sys.stdout)
    elif mode == "trace":
        json.dump(check_trace(sys.stdin), sys.stdout)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
