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
# The same cache and batches as the main build, without a load limit (scripts/build.sh).
QORV_SOURCE=tests/fuzz bash scripts/build.sh build-fuzz -DQORV_FUZZ_SECONDS="$seconds"
cd build-fuzz && ctest --output-on-failure -j"$(nproc)" -L fuzz
