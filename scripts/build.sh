#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qorv-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@"
else
  cmake "$dir" "$@" >/dev/null
fi
# -l keeps several concurrent builds on one machine from oversubscribing it.
ninja -C "$dir" -j"$(nproc)" -l "${QORV_NINJA_LOAD:-$(( $(nproc) + 2 ))}"
