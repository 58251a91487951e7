#!/usr/bin/env python3
"""Splits a build's compile database for clang-tidy.

usage: tidy_db.py ROOT AS_BUILT OUT_DIR whole|named [BUILD_NINJA]

A build that compiles its files in batches (BM_UNITY) lists the batches, not
the files. In "whole" mode a batch whose files all belong to the product is
kept as it is, in OUT_DIR/batches: clang-tidy's matchers walk every header a
file includes, and a batch walks them once for its eight files. Every other
file (and every file in "named" mode) is listed on its own with its batch's
command, in OUT_DIR/files.

The Windows programs (the Wine agent, the test games) are cross-built by a
custom command that no compile database lists: from BUILD_NINJA each is
added to OUT_DIR/files, read for the Windows target with the cross
compiler's own C++ headers (clang finds only its C headers itself).
"""

import json
import os
import re
import shlex
import subprocess
import sys

root, as_built, out, mode = sys.argv[1:5]
build_ninja = sys.argv[5] if len(sys.argv) > 5 else None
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


def cxx_includes(compiler):
    """The C++ header folders the cross compiler searches, as -isystem flags."""
    listing = subprocess.run([compiler, "-std=c++20", "-E", "-x", "c++", "-v", "-"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True).stderr
    searched = listing.split("search starts here:")[-1].split("End of search list.")[0].split()
    return ["-isystem" + d for d in searched if "/c++" in d]


cross = re.compile(r"COMMAND = cd (\S+) && (\S*mingw32-g\+\+\S*) (.*?) -o \S+ (\S+\.cpp)(?: &&|$)")
for line in open(build_ninja) if build_ninja and os.path.exists(build_ninja) else []:
    found = cross.match(line.strip())
    if not found:
        continue
    directory, compiler, flags, source = found.groups()
    flags = [f for f in shlex.split(flags) if f not in ("-s", "-static", "-Werror")]
    args = [compiler, "--target=x86_64-w64-mingw32", *flags, *cxx_includes(compiler), "-c", source]
    files.append({"directory": directory, "file": source, "command": shlex.join(args)})
for name, entries in (("batches", batches), ("files", files)):
    os.makedirs(os.path.join(out, name), exist_ok=True)
    json.dump(entries, open(os.path.join(out, name, "compile_commands.json"), "w"), indent=1)
