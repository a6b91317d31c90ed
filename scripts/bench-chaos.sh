#!/usr/bin/env bash
# The chaos run: downloads of large files from nginx through a seeded
# fault-injecting proxy (resets, stalls, trickles, clean closes mid-body,
# delayed and refused connections) with pauses and one source file replaced
# while it downloads; prints the figures and fails when a download ended
# with wrong bytes, stayed stuck or was lost.
#   scripts/bench-chaos.sh [BUILD_DIR] [--downloads 40] [--size-mib 64] [--fault-rate 0.3]
#                          [--parallel 4] [--threads 8] [--seed 38] [--pause-rate 0.3]
#                          [--deadline-s 600] [--stall-s 120]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [[ $# -gt 0 && $1 != --* ]]; then
  dir=$1
  shift
fi
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "missing peer program: nginx" >&2; exit 1; }
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" qorv_chaos_run >/dev/null
exec "$dir/tests/qorv_chaos_run" "$@"
