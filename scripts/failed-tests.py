#!/usr/bin/env python3
"""Prints the tests a ctest run failed, each with the tail of its output.

  scripts/failed-tests.py BUILD_DIR|LOG_DIR [LINES]

LOG_DIR is a folder holding one run's LastTest.log and LastTestsFailed.log
(the test command keeps one per suite).

The test command prints this last, so that a log cut to its final lines still
names what failed and why.
"""
import re
import sys
from pathlib import Path

build = Path(sys.argv[1]).resolve()
keep = int(sys.argv[2]) if len(sys.argv) > 2 else 60
tmp, label = build / "Testing" / "Temporary", build.name
if not tmp.is_dir():
    tmp, label = build, build.parent.parent.name
log, listed = tmp / "LastTest.log", tmp / "LastTestsFailed.log"
if not log.exists() or not listed.exists():
    sys.exit(0)
# "NUMBER:NAME" per failed test (a skipped one is not listed).
wanted = {l.split(":", 1)[1] for l in listed.read_text(errors="replace").splitlines() if ":" in l}

start = re.compile(r"^\d+/\d+ Testing: (.+)$")
name, lines, failed = None, [], []
for line in log.read_text(errors="replace").splitlines():
    m = start.match(line)
    if m:
        name, lines = m.group(1), []
        continue
    if name is None:
        continue
    lines.append(line)
    if line.startswith(f'"{name}" end time:'):
        verdict = next((l for l in reversed(lines) if l.startswith("Test ")), "")
        if name in wanted:
            failed.append((name, verdict, lines))
        name = None

for name, verdict, lines in failed:
    body = lines
    if "<end of output>" in body:
        body = body[: body.index("<end of output>")]
    print(f"---- {label}: {name} ({verdict.strip() or 'no verdict'})")
    for line in body[-keep:]:
        print(f"  {line}")
if failed:
    print(f"---- {label}: {len(failed)} failed: " + ", ".join(n for n, _, _ in failed))
