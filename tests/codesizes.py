#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The sizes that show the design: the largest source files and the longest functions of the
# folders given, each beside its limit. A function is counted from its opening brace, alone on
# its line as the tree's clang-format writes it, to the closing brace at the same indentation;
# the braces of classes, structs, enums, namespaces and initialisers are not functions. Exit
# status 1 when a file or a function is over its limit, 0 otherwise.
#
# usage: tests/codesizes.py [--top N] [--file-lines N] [--function-lines N] DIR...
#        (e.g. tests/codesizes.py vt480 meterlink: at most 500 lines a file, 60 a function)
import argparse
import os
import re
import sys

SOURCE = re.compile(r"\.(cpp|h)$")
NOT_A_FUNCTION = re.compile(r"^\s*(template\s*<.*>\s*)?(class|struct|enum|namespace|union)\b|=\s*$|"
                            r"^\s*(public|private|protected):|\b(return|case)\b")


def sources(dirs):
    for top in dirs:
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if SOURCE.search(name):
                    yield os.path.join(folder, name)


def signature(lines, brace):
    """The lines before a brace that say what it opens: back to the last blank, comment, or
    line that ends a statement or a block."""
    start = brace
    while start > 0:
        text = lines[start - 1].rstrip()
        if not text.strip() or text.strip().startswith("//") or text.endswith((";", "}", "{")):
            break
        if re.match(r"^\s*#", text) or re.match(r"^\s*(public|private|protected):", text):
            break
        start -= 1
    return " ".join(line.strip() for line in lines[start:brace])


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() != "{":
            continue
        head = signature(lines, i)
        if not head or "(" not in head or NOT_A_FUNCTION.search(head):
            continue
        indent = line[: len(line) - len(line.lstrip())]
        for j in range(i + 1, len(lines)):
            if lines[j].startswith(indent + "}") and not lines[j].startswith(indent + "} "
                                                                              "else"):
                name = re.sub(r"\s*\(.*", "", head).split()[-1] if head.split() else head
                yield j - i + 1, name, i + 1
                break


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--file-lines", type=int, default=500)
    parser.add_argument("--function-lines", type=int, default=60)
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()

    files = []
    funcs = []
    for path in sources(args.dirs):
        with open(path, encoding="utf-8", errors="replace") as f:
            files.append((sum(1 for _ in f), path))
        funcs.extend((n, name, f"{path}:{line}") for n, name, line in functions(path))
    files.sort(reverse=True)
    funcs.sort(reverse=True)

    over = False
    print(f"largest files (limit {args.file_lines} lines):")
    for n, path in files[: args.top]:
        verdict = "over" if n > args.file_lines else "ok"
        over = over or n > args.file_lines
        print(f"  {n:5d}  {path}  {verdict}")
    print(f"longest functions (limit {args.function_lines} lines, braces included):")
    for n, name, where in funcs[: args.top]:
        verdict = "over" if n > args.function_lines else "ok"
        print(f"  {n:5d}  {name}  {where}  {verdict}")
    over = over or any(n > args.file_lines for n, _ in files)
    over = over or any(n > args.function_lines for n, _, _ in funcs)
    print("all within the limits" if not over else "over the limits")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
