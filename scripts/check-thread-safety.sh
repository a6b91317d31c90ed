#!/usr/bin/env bash
# Checks the locking annotations: clang's thread-safety analysis, as an
# error, over the sources of the classes that lock base/mutex.h's types,
# syntax only: no code is generated, so it costs a small part of a build.
# Flags come from a configured tree's compile_commands.json (default
# build/; scripts/check-thread-safety.sh DIR for another).
#   scripts/check-thread-safety.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build}
[[ -f "$tree/compile_commands.json" ]] || { echo "check-thread-safety: no $tree/compile_commands.json (configure the tree first)" >&2; exit 2; }
python3 - "$tree" "${QORV_JOBS:-3}" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys

tree, jobs = sys.argv[1], int(sys.argv[2])
root = os.getcwd()
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return set(include.findall(f.read()))

files = {}
for d, _, names in os.walk("src"):
    for n in names:
        if n.endswith((".h", ".cpp")):
            p = os.path.join(d, n)
            files[os.path.relpath(p, "src")] = includes(p)
# A source is checked when it reaches the annotated mutex through headers
# of its own folder: those are the sources of the annotated classes, where
# their guarded members are used (a caller elsewhere sees only the public
# methods, which take their own locks).
marks = {"base/mutex.h", "base/thread_annotations.h"}

def reaches(rel):
    folder = os.path.dirname(rel)
    seen, todo = set(), [rel]
    while todo:
        f = todo.pop()
        for inc in files.get(f, ()):
            if inc in marks:
                return True
            if inc not in seen and os.path.dirname(inc).startswith(folder) and inc in files:
                seen.add(inc)
                todo.append(inc)
    return False

annotated = {r for r in files if r.endswith(".cpp") and reaches(r)}
sources = sorted(r for r in annotated if r.endswith(".cpp"))

# The flags of a source: those of the batch that holds it (batched build)
# or its own entry.
entries = json.load(open(os.path.join(tree, "compile_commands.json")))
flags_of = {}
for e in entries:
    args = e.get("arguments") or shlex.split(e["command"])
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a == e["file"] or a.endswith((".cxx", ".cpp")) or a.startswith("-g"):
            continue
        keep.append("-std=c++2b" if a == "-std=c++23" else a)  # clang 16's name for it
    batch = e["file"]
    if batch.endswith(".cxx"):
        for rel in include.findall(open(batch).read()):
            flags_of[os.path.relpath(rel, os.path.join(root, "src"))] = (e["directory"], keep)
    else:
        flags_of[os.path.relpath(batch, os.path.join(root, "src"))] = (e["directory"], keep)

def check(rel):
    if rel not in flags_of:
        return rel, 0, ""  # not part of this tree's build (a disabled target)
    directory, keep = flags_of[rel]
    # As the clang tree builds (cmake/QorvTargets.cmake): clang 16 announces
    # concepts as 201907, which hides libstdc++'s <expected>.
    cmd = ["clang++-16", *keep, "-D__cpp_concepts=202002L", "-Wno-macro-redefined", "-fsyntax-only", "-Wthread-safety",
           "-Werror=thread-safety", os.path.join(root, "src", rel)]
    r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    return rel, r.returncode, r.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for rel, rc, err in pool.map(check, sources):
        if rc:
            failed += 1
            sys.stderr.write(err)
print(f"check-thread-safety: {len(sources) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY
