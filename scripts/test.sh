#!/usr/bin/env bash
# Installs what is missing, builds Qorv twice (plain, and with Address- and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both, then a
# short run of every fuzz target (built in the sanitizer tree).
#   scripts/test.sh           plain + ASan/UBSan + fuzz
#   scripts/test.sh --tsan    additionally a ThreadSanitizer build of the
#                             thread-heavy tests (label "threads")
# Each stage prints its wall time, and the end of the log sums them up.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
[[ "${1:-}" == "--tsan" ]] && tsan=1

status=0
failed=()  # build trees whose tests failed
timings=()
started=$SECONDS
# stage NAME COMMAND...: runs one stage and notes its wall time.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - t0))
  timings+=("$(printf '%-58s %3dm%02ds%s' "$name" $((took / 60)) $((took % 60)) "$( ((rc)) && echo '  FAILED')")")
  echo "== $name: $((took / 60))m$((took % 60))s"
  return $rc
}

# suite NAME DIR [CTEST ARGS...]: the one way the suite runs in a build tree.
# Every kind of test joins it as a CTest test of the tree (with a label where
# a build should leave it out, as "no-sanitizer" does for the sanitizer tree).
# A tree that runs two suites (the sanitizer tree also runs the fuzz targets)
# keeps each run's logs apart, so the closing list names every failure.
suite() {
  local name=$1 dir=$2 rc=0
  shift 2
  stage "$name" ctest_in "$dir" "$@" || rc=$?
  local logs="$dir/Testing/suite-${#timings[@]}"
  rm -rf "$logs" && mkdir -p "$logs" && cp "$dir"/Testing/Temporary/LastTest*.log "$logs"/ 2>/dev/null || true
  ((rc)) && { status=1; failed+=("$logs"); }
  return 0
}
# CTest starts the tests it knows to be long first. A tree that has not run
# yet knows nothing, and its longest tests (declared last) would start last
# and keep the run waiting on one core: it starts from tests/ctest-costs.txt,
# the seconds of each test of a second or more in a sanitizer run on two
# cores, and CTest keeps the tree's own figures from then on.
# Two tests per core (QORV_TEST_JOBS overrides): most tests spend much of
# their time waiting on their peers, timers and disks. The fuzz targets run
# for a fixed time each and are CPU-bound: one per core.
ctest_in() {
  local dir=$1 jobs=${QORV_TEST_JOBS:-$(($(nproc) * 2))}
  shift
  [[ " $* " == *" fuzz "* ]] && jobs=$(nproc)
  local costs="$dir/Testing/Temporary/CTestCostData.txt"
  if [[ ! -f "$costs" ]]; then
    mkdir -p "$(dirname "$costs")" && cp tests/ctest-costs.txt "$costs"
  fi
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

stage "install missing packages" bash scripts/install-deps.sh --with-test-peers

# A sanitizer tree configured with another compiler by an older checkout
# starts afresh.
if [[ -f build-asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
# The sanitizer tree is built with clang: it compiles this code in about two
# thirds of g++'s time, the suite then also runs on a second compiler, and
# its libraries are compiled with the locking annotations checked
# (-Wthread-safety as an error; scripts/check-thread-safety.sh runs the same
# check alone over a g++ tree).
# It builds in the background at the lowest CPU priority, from now until the
# plain suite has ended: it takes only the cores the plain build leaves idle
# (while it links, and at its end) and those the plain suite leaves idle
# (about a third of its time goes to waiting on its peers, timers and
# disks). It stays in this session: the kernel shares the CPU between
# sessions first, so a build in a session of its own would get half of it.
# Its output is shown once the plain suite has ended, so the two do not
# interleave.
asan_log=$(mktemp)
asan_started=$SECONDS
nice -n 19 bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
  -DQORV_BUILD_BENCH=OFF -DQORV_BUILD_FRONTEND=OFF -DQORV_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  >"$asan_log" 2>&1 &
asan_build=$!
# kill_tree PID: ends a process and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# The background build ends with the script, whichever way it ends.
trap 'kill_tree $asan_build; rm -f "$asan_log"' EXIT

# The benchmarks are left to the README's main command, which builds the
# same tree whole: no test needs them.
QORV_SKIP=bench stage "build (plain, g++)" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite "tests (plain build)" build
echo "== build (ASan + UBSan, clang), in the background since the plain build began"
asan_rc=0
wait $asan_build || asan_rc=$?
cat "$asan_log"
rm -f "$asan_log"
took=$((SECONDS - asan_started))
timings+=("$(printf '%-58s %3dm%02ds%s' "build (ASan + UBSan, clang; background, from its start)" \
  $((took / 60)) $((took % 60)) "$( ((asan_rc)) && echo '  FAILED')")")
echo "== build (ASan + UBSan, clang): $((took / 60))m$((took % 60))s from its start"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if ((asan_rc)); then
  # The plain suite's results still get their summary below.
  status=1
else
  suite "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" build-asan -LE 'no-sanitizer|fuzz'
fi
if ((tsan)); then
  stage "build (ThreadSanitizer)" bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TSAN=ON \
    -DQORV_BUILD_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
    suite "tests (ThreadSanitizer, label threads)" build-tsan -L threads
fi
# Each fuzz target briefly over its committed corpus.
((asan_rc)) || suite "fuzz targets (short runs over their corpora)" build-asan -L fuzz

echo "== stage times"
printf '%s\n' "${timings[@]}"
total=$((SECONDS - started))
echo "total: $((total / 60))m$((total % 60))s"
((asan_rc)) && echo "== the sanitizer build failed (its output is above); its suite and the fuzz runs did not run"
if ((${#failed[@]})); then
  # Last, so that the end of a long log says what failed.
  echo "== failed tests"
  for dir in "${failed[@]}"; do python3 scripts/failed-tests.py "$dir" || true; done
fi
exit $status
