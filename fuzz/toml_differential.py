#!/usr/bin/env python3
"""Compares the TOML reader with Python's tomllib (TOML 1.0) over corpus files.

  toml_differential.py TOML_TREE DIR...

TOML_TREE prints each file's tree as tagged JSON (fuzz/toml_tree.cpp). A file that one reader
takes and the other refuses, or that they read as different trees, is a disagreement, except
where TOML 1.1 differs from 1.0 or where tomllib holds values this system does not: those
files are skipped and counted. Exits 1 on a disagreement.
"""

import datetime
import json
import math
import os
import re
import struct
import subprocess
import sys
import tomllib

# What TOML 1.1 takes and 1.0 refuses; a file with any of it is not compared when only this
# system's reader takes it. The patterns may overmatch (inside strings): that only skips more.
TOML11_ONLY = [
    (re.compile(rb"\\x|\\e"), "escape \\x or \\e"),
    (re.compile(rb"(?<![0-9:])[0-9]{2}:[0-9]{2}(?!:[0-9])"), "time without seconds"),
    (re.compile(rb"\{[^}]*\n"), "line end inside an inline table"),
    (re.compile(rb",\s*\}"), "trailing comma in an inline table"),
]
# tomllib refuses a leap second (Python has no second 60), takes integers of any size and
# reads a float beyond a double as infinity, where this system refuses both.
TOMLLIB_LIMITS = [
    (re.compile(rb":60"), "leap second"),
    (re.compile(rb"[eE][+]?[0-9_]{3,}|[0-9_]{300,}"), "float beyond a double"),
    (re.compile(rb"[0-9_]{19,}|0x[0-9a-fA-F_]{16,}|0o[0-7_]{22,}|0b[01_]{64,}"), "large integer"),
]


def tagged(value):
    """tomllib's value in toml_tree's form."""
    if isinstance(value, dict):
        return {key: tagged(item) for key, item in value.items()}
    if isinstance(value, list):
        return [tagged(item) for item in value]
    if isinstance(value, bool):
        return {"type": "bool", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        if math.isnan(value):
            return {"type": "float", "value": "nan"}
        return {"type": "float", "value": str(struct.unpack("<Q", struct.pack("<d", value))[0])}
    out = {"type": "datetime", "date": None, "time": None, "offset": None}
    if isinstance(value, datetime.datetime):
        out["date"] = [value.year, value.month, value.day]
        out["time"] = [value.hour, value.minute, value.second, value.microsecond]
        if value.tzinfo is not None:
            out["offset"] = int(value.utcoffset().total_seconds()) // 60
    elif isinstance(value, datetime.date):
        out["date"] = [value.year, value.month, value.day]
    else:
        out["time"] = [value.hour, value.minute, value.second, value.microsecond]
    return out


# This system refuses a value more than 128 keys and array elements below the root.
DEPTH_LIMIT = 128


def depth(value):
    """The levels of keys and array elements below `value`, without recursion."""
    deepest = 0
    stack = [(value, 0)]
    while stack:
        item, level = stack.pop()
        deepest = max(deepest, level)
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else []
        stack.extend((child, level + 1) for child in children)
    return deepest


def reasons(patterns, data):
    return [why for pattern, why in patterns if pattern.search(data)]


def main():
    tree_program, *dirs = sys.argv[1:]
    files = sorted(
        os.path.join(d, name) for d in dirs if os.path.isdir(d) for name in os.listdir(d)
    )
    files = [f for f in files if os.path.isfile(f)]
    ours = []
    for start in range(0, len(files), 500):
        batch = files[start:start + 500]
        out = subprocess.run([tree_program, *batch], check=True, capture_output=True).stdout
        ours.extend(json.loads(line) for line in out.decode().splitlines())
    assert len(ours) == len(files)

    compared = skipped = 0
    disagreements = []
    for path, our_tree in zip(files, ours):
        with open(path, "rb") as f:
            data = f.read()
        try:
            their_value = tomllib.loads(data.decode("utf-8"))
            their_tree = tagged(their_value)
        except (tomllib.TOMLDecodeError, UnicodeDecodeError, ValueError, RecursionError):
            their_value, their_tree = None, "refused"
        if our_tree == their_tree:
            compared += 1
            continue
        if their_tree == "refused" and reasons(TOML11_ONLY + TOMLLIB_LIMITS, data):
            skipped += 1
            continue
        if our_tree == "refused" and (
            reasons(TOMLLIB_LIMITS, data) or depth(their_value) > DEPTH_LIMIT
        ):
            skipped += 1
            continue
        if our_tree != "refused" and their_tree != "refused" and reasons(TOML11_ONLY, data):
            # A 1.1 text such as "\x41" can read as different strings under the two versions.
            skipped += 1
            continue
        disagreements.append((path, our_tree, their_tree))

    for path, our_tree, their_tree in disagreements[:20]:
        print(f"toml differential: {path}\n  ours:    {json.dumps(our_tree)[:300]}\n"
              f"  tomllib: {json.dumps(their_tree)[:300]}")
    print(f"toml differential: {compared} agree, {skipped} skipped (TOML 1.1, or a "
          f"limit of one reader), {len(disagreements)} disagree")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
