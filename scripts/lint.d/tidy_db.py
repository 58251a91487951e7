#!/usr/bin/env python3
"""Splits a build's compile database for clang-tidy.

usage: tidy_db.py ROOT AS_BUILT OUT_DIR whole|named

A build that compiles its files in batches (BM_UNITY) lists the batches, not
the files. In "whole" mode a batch whose files all belong to the product is
kept as it is, in OUT_DIR/batches: clang-tidy's matchers walk every header a
file includes, and a batch walks them once for its eight files. Every other
file (and every file in "named" mode) is listed on its own with its batch's
command, in OUT_DIR/files.
"""

import json
import os
import re
import sys

root, as_built, out, mode = sys.argv[1:5]
product = re.compile(r"^%s/(base|core|platform|shell|src)/" % re.escape(root))
batches, files = [], []
for entry in json.load(open(as_built)):
    if "/Unity/unity_" not in entry["file"]:
        files.append(entry)
        continue
    members = []
    for line in open(entry["file"]):
        included = re.match(r'#include "(.+)"', line)
        if included:
            members.append(included.group(1))
    if mode == "whole" and members and all(product.match(m) for m in members):
        batches.append(entry)
        continue
    for path in members:
        files.append(dict(entry, file=path, command=entry["command"].replace(entry["file"], path)))
for name, entries in (("batches", batches), ("files", files)):
    os.makedirs(os.path.join(out, name), exist_ok=True)
    json.dump(entries, open(os.path.join(out, name, "compile_commands.json"), "w"), indent=1)
