#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
# QORV_SOURCE names another CMake project of the checkout (tests/fuzz builds
# the fuzz targets); QORV_JOBS lowers the job count; QORV_SKIP names a folder
# of the project (bench) whose targets this build leaves out.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qorv-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Paths inside the checkout are hashed relative to it, so a second clone or
# work tree of the project reuses the cache instead of compiling everything again.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A miss compiles once: the cache key comes from the dependency list the
# compiler writes for ninja, not from a second, preprocessing run of each
# batch first (one to two seconds a batch).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "${QORV_SOURCE:-.}" -B "$dir" -G Ninja "$@"
else
  cmake "$dir" "$@" >/dev/null
fi
# No load limit (-l): it holds a build to one job whenever anything else
# loads the machine.
targets=()
if [[ -n "${QORV_SKIP:-}" ]]; then
  # Everything "all" stands for (one entry per folder), but that folder.
  mapfile -t targets < <(ninja -C "$dir" -t query all | awk '/^  input:/ { f = 1; next } /^  outputs:/ { f = 0 } f { print $1 }' |
    grep -v "^${QORV_SKIP}/")
fi
ninja -C "$dir" -j"${QORV_JOBS:-$(nproc)}" "${targets[@]}"
