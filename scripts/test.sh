#!/usr/bin/env bash
# Installs what is missing, builds Qorv twice (plain, and with Address- and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both.
#   scripts/test.sh           plain + ASan/UBSan
#   scripts/test.sh --tsan    additionally a ThreadSanitizer build of the
#                             thread-heavy tests (label "threads")
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-test-peers

tsan=0
[[ "${1:-}" == "--tsan" ]] && tsan=1

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/check-thread-safety.sh build  # the locking annotations, as errors
# A sanitizer tree configured with another compiler by an older checkout
# starts afresh.
if [[ -f build-asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
# The sanitizer tree is built with clang: it compiles this code in about two
# thirds of g++'s time, and the suite then also runs on a second compiler.
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

jobs=$(nproc)
status=0
failed=()  # build trees whose tests failed
echo "== tests (plain build)"
(cd build && ctest --output-on-failure -j"$jobs") || { status=1; failed+=(build); }
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE no-sanitizer) || { status=1; failed+=(build-asan); }
if ((tsan)); then
  bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TSAN=ON -DQORV_BUILD_BENCH=OFF
  echo "== tests (ThreadSanitizer, label threads)"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L threads) || { status=1; failed+=(build-tsan); }
fi
echo "== fuzz targets (short runs over the committed corpora)"
bash tests/fuzz/run.sh || { status=1; failed+=(build-fuzz); }
if ((${#failed[@]})); then
  # Last, so that the end of a long log says what failed.
  echo "== failed tests"
  for dir in "${failed[@]}"; do python3 scripts/failed-tests.py "$dir" || true; done
fi
exit $status
