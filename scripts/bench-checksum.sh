#!/usr/bin/env bash
# Builds and runs the checksum benchmark: ComputeChecksum against sha256sum
# and md5sum on one file, with the throughput ratio at the end.
#   scripts/bench-checksum.sh [BUILD_DIR] [benchmark flags, e.g. --size_mib=512]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
ninja -C "$dir" checksum_bench
"$dir/bench/checksum_bench" "$@"
