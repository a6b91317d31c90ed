#!/usr/bin/env bash
# Installs every Debian package that building and testing Qorv needs.
# Idempotent: packages already present are skipped, so repeated runs are cheap.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost-dev libboost-system-dev libtorrent-rasterbar-dev
  libssl-dev libc-ares-dev libre2-dev liblmdb-dev nlohmann-json3-dev
  zlib1g-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev
  # The desktop window: GTK 3, WebKitGTK 4.1 and the tray indicator. Without
  # them the build leaves the window out (QORV_BUILD_GTK_SHELL).
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)
# The web UI is built with Node and npm; Debian's only when none is installed.
if ! command -v node >/dev/null 2>&1; then
  BUILD_PKGS+=(nodejs npm)
fi
# Real peers that the tests and benchmarks start on loopback.
TEST_PKGS=(
  nginx-light python3 python3-pyftpdlib vsftpd microsocks tinyproxy
  aria2 axel curl python3-libtorrent python3-dnslib opentracker openssl
  coreutils procps dbus-daemon
  chromium  # the web UI's runs in headless Chromium
  xvfb xauth  # the real window's test runs on a virtual X display
  clang-16 libclang-rt-16-dev  # the fuzz targets (libFuzzer, ASan, UBSan)
)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--with-test-peers" ]]; then
  want+=("${TEST_PKGS[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Only what is missing: packages already on the machine (the ones asked
  # for and their dependencies) are left at their versions.
  apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
fi
