#!/usr/bin/env bash
# Installs what is missing, builds Qorv and starts it: on a desktop
# (DISPLAY or WAYLAND_DISPLAY set) its window; otherwise the headless
# download service with its aria2-compatible JSON-RPC server on
# 127.0.0.1:6800. It says which.
#
# For the headless service: when the settings file does not exist yet, this script lets a first
# `qorv --cli` write the defaults (the server is off by default; that run
# exits with status 1), then switches the JSON-RPC server on and stores a
# random access token in the file (readable by its owner alone); the token
# is never printed. An existing settings file is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Qorv: a display is available; starting the desktop window (./build/qorv --cli runs the headless service)"
  exec ./build/qorv "$@"
fi
echo "Qorv: no display (DISPLAY and WAYLAND_DISPLAY are unset); starting the headless service"

config_home=${XDG_CONFIG_HOME:-$HOME/.config}
settings="$config_home/Qorv/qorv_settings.json"
if [[ ! -f "$settings" ]]; then
  # A first start writes the defaults (the server is off by default) and
  # exits; then the server is switched on with a fresh token.
  ./build/qorv --cli >/dev/null 2>&1 || true
  token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  sed -i -e 's/"aria2_rpc_enabled": false/"aria2_rpc_enabled": true/' \
         -e "s/\"aria2_rpc_token\": \"\"/\"aria2_rpc_token\": \"$token\"/" "$settings"
  chmod 600 "$settings"
  echo "Qorv: JSON-RPC enabled; its token is stored as aria2_rpc_token in $settings"
fi
exec ./build/qorv --cli "$@"
