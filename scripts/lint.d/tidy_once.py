#!/usr/bin/env python3
"""Passes run-clang-tidy's output through with each finding once.

usage: run-clang-tidy ... 2>&1 | tidy_once.py

clang-tidy checks a header as part of every file (or batch) that includes
it, so a finding in a header comes once per such file. A finding is its
first line (file:line:col: warning|error: text [check]) with the lines that
follow it (the source, the caret, its notes); one whose first line was
already printed is left out whole. Every other line passes as it is.
"""

import re
import sys

finding = re.compile(r"^\S.*:\d+:\d+: (warning|error): ")
# The lines that end a finding: the next file's command line and the counts
# and errors clang-tidy writes after a file's findings.
outside = re.compile(r"^(\S*clang-tidy\S* |\d+ warnings? (generated|treated as errors)|Error while processing |"
                     r"Suppressed \d+ warnings|Use -header-filter)")

seen = set()
printing = True
for line in sys.stdin:
    if finding.match(line):
        printing = line not in seen
        seen.add(line)
    elif outside.match(line):
        printing = True
    if printing:
        sys.stdout.write(line)
        sys.stdout.flush()
