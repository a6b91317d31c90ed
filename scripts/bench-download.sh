#!/usr/bin/env bash
# Download comparison benchmark: the same file from nginx on loopback with
# Qorv's engine (16 and 1 connections), aria2c -x16 -s16 -k1M, axel -n 16
# and curl, into tmpfs and onto the real disk; five alternating rounds,
# medians, Qorv's figures as the median of the per-round ratios against each
# peer, and the requests per GiB nginx logged.
#   scripts/bench-download.sh [BUILD_DIR] [--size-mib N] [--runs N] [--tmpfs DIR] [--disk DIR]
#                             [--where tmpfs|disk|both] [--without-sync 1] [--tools a,b,...]
#                             [--throttled-second-address RATE]
# --where limits the run to one target (quicker iteration); --without-sync 1
# adds Qorv rows that skip the final fsync, the part of the time that peers
# without a sync (curl, axel) never pay.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
if [[ $# -gt 0 && $1 != --* ]]; then
  dir=$1
  shift
fi
for p in nginx aria2c axel curl; do
  command -v "$p" >/dev/null || { echo "missing peer program: $p" >&2; exit 1; }
done
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON -DQORV_BUILD_TESTS=OFF >/dev/null
ninja -C "$dir" download_compare >/dev/null
exec "$dir/bench/download_compare" "$@"
