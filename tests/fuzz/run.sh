#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) in build-fuzz and runs each for a bounded
# time over a copy of its committed corpus; any finding fails the run.
#   tests/fuzz/run.sh [SECONDS]        every target, SECONDS each (default 3), one per core at a time
# One target at length, keeping what it finds in a corpus of its own:
#   build-fuzz/url_fuzz -max_total_time=600 -artifact_prefix=/tmp/ /tmp/url-corpus tests/fuzz/corpus/url
#   (add -dict=tests/fuzz/dict/NAME.dict for a target that has one; ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
#   gives a finding's stack its function names and lines)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-3}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qorv-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
if [[ ! -f build-fuzz/build.ninja ]]; then
  cmake -S tests/fuzz -B build-fuzz -G Ninja -DQORV_FUZZ_SECONDS="$seconds"
else
  cmake build-fuzz -DQORV_FUZZ_SECONDS="$seconds" >/dev/null
fi
ninja -C build-fuzz -j"$(nproc)" -l "${QORV_NINJA_LOAD:-$(( $(nproc) + 2 ))}"
cd build-fuzz && ctest --output-on-failure -j"$(nproc)" -L fuzz
