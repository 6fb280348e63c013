#!/usr/bin/env python3
"""Compares the TOML reader with Python's tomllib (TOML 1.0) over corpus files.

  toml_differential.py [--mutations N] TOML_TREE DIR...

TOML_TREE prints each file's tree as tagged JSON (fuzz/toml_tree.cpp). A file that one reader
takes and the other refuses, or that they read as different trees, is a disagreement, except
where TOML 1.1 differs from 1.0 or where tomllib holds values this system does not: those
files are skipped and counted. The corpus keeps only inputs that reached new code, and a
reader that takes a wrong branch reaches none, so --mutations also compares N variants of the
files (a few bytes replaced, inserted or removed; the same variants every run), half of them
of the files in the last DIR (the seeds).
Exits 1 on a disagreement.
"""

import datetime
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import tomllib

# What TOML 1.1 takes and 1.0 refuses; a file with any of it is not compared when only this
# system's reader takes it. The patterns may overmatch (inside strings): that only skips more.
TOML11_ONLY = [
    (re.compile(rb"\\x|\\e"), "escape \\x or \\e"),
    # An offset ("-07:00") has no seconds in either version.
    (re.compile(rb"(?<![0-9:+-])[0-9]{2}:[0-9]{2}(?!:[0-9])"), "time without seconds"),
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


def line_end_in_inline_table(data):
    """Whether a line ends inside braces, quoted text and comments aside (roughly: overmatching
    skips more)."""
    depth = 0
    quote = None
    for byte in data:
        if quote is not None:
            if byte == quote or byte == ord("\n"):
                quote = None
                if byte == ord("\n") and depth > 0:
                    return True
        elif byte == ord("#"):
            quote = ord("\n")  # a comment runs to the line end
        elif byte in b"\"'":
            quote = byte
        elif byte == ord("{"):
            depth += 1
        elif byte == ord("}"):
            depth = max(depth - 1, 0)
        elif byte == ord("\n") and depth > 0:
            return True
    return False


def toml11_reasons(data):
    found = [why for pattern, why in TOML11_ONLY if pattern.search(data)]
    if line_end_in_inline_table(data):
        found.append("line end inside an inline table")
    return found


def limit_reasons(data):
    return [why for pattern, why in TOMLLIB_LIMITS if pattern.search(data)]


# The bytes a mutation puts in: TOML's punctuation, digits and the letters of its values.
MUTATION_BYTES = b"0123456789:-+._ TtZze=\"'[]{},#\n\\xinfa"


def small_texts(files):
    texts = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        if data and len(data) <= 4096:
            texts.append(data)
    return texts


def variants(files, seeds, count):
    """`count` texts, each a corpus file with one to three bytes changed; half of them from the
    seeds, which hold every kind of value, however large the grown corpus."""
    chooser = random.Random(1)
    pools = [pool for pool in (small_texts(seeds), small_texts(files)) if pool]
    for index in range(count if pools else 0):
        data = bytearray(chooser.choice(pools[index % len(pools)]))
        for _ in range(chooser.randint(1, 3)):
            at = chooser.randrange(len(data) + 1)
            byte = chooser.choice(MUTATION_BYTES)
            action = chooser.randrange(3)
            if action == 0 and at < len(data):
                data[at] = byte
            elif action == 1 or not data:
                data.insert(at, byte)
            elif at < len(data):
                del data[at]
        yield bytes(data)


def files_in(dirs):
    files = sorted(
        os.path.join(d, name) for d in dirs if os.path.isdir(d) for name in os.listdir(d)
    )
    return [f for f in files if os.path.isfile(f)]


def our_trees(tree_program, files):
    trees = []
    for start in range(0, len(files), 500):
        batch = files[start:start + 500]
        out = subprocess.run([tree_program, *batch], check=True, capture_output=True).stdout
        trees.extend(json.loads(line) for line in out.decode().splitlines())
    assert len(trees) == len(files)
    return trees


def verdict(data, our_tree):
    """"agree", "skipped" or "disagree"."""
    try:
        their_value = tomllib.loads(data.decode("utf-8"))
        their_tree = tagged(their_value)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError, ValueError, RecursionError):
        their_value, their_tree = None, "refused"
    if our_tree == their_tree:
        return "agree", their_tree
    if their_tree == "refused" and (toml11_reasons(data) or limit_reasons(data)):
        return "skipped", their_tree
    if our_tree == "refused" and (
        limit_reasons(data) or depth(their_value) > DEPTH_LIMIT
    ):
        return "skipped", their_tree
    if our_tree != "refused" and their_tree != "refused" and toml11_reasons(data):
        # A 1.1 text such as "\x41" can read as different strings under the two versions.
        return "skipped", their_tree
    return "disagree", their_tree


def main():
    args = sys.argv[1:]
    mutations = 0
    if args[:1] == ["--mutations"]:
        mutations = int(args[1])
        args = args[2:]
    tree_program, *dirs = args
    files = files_in(dirs)

    counts = {"agree": 0, "skipped": 0, "disagree": 0}
    disagreements = []

    def judge(paths, texts):
        for path, data, our_tree in zip(paths, texts, our_trees(tree_program, paths)):
            outcome, their_tree = verdict(data, our_tree)
            counts[outcome] += 1
            if outcome == "disagree":
                disagreements.append((path, data, our_tree, their_tree))

    texts = []
    for path in files:
        with open(path, "rb") as f:
            texts.append(f.read())
    judge(files, texts)
    with tempfile.TemporaryDirectory() as scratch:
        batch = []
        for index, data in enumerate(variants(files, files_in(dirs[-1:]), mutations)):
            path = os.path.join(scratch, f"variant-{index}")
            with open(path, "wb") as f:
                f.write(data)
            batch.append((path, data))
            if len(batch) == 2000:
                judge([p for p, _ in batch], [d for _, d in batch])
                batch = []
        if batch:
            judge([p for p, _ in batch], [d for _, d in batch])

    for path, data, our_tree, their_tree in disagreements[:20]:
        print(f"toml differential: {os.path.basename(path)}: {data[:200]!r}\n"
              f"  ours:    {json.dumps(our_tree)[:300]}\n"
              f"  tomllib: {json.dumps(their_tree)[:300]}")
    print(f"toml differential: {counts['agree']} agree, {counts['skipped']} skipped (TOML 1.1, "
          f"or a limit of one reader), {counts['disagree']} disagree")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
