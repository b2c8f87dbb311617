#!/usr/bin/env bash
# Installs, builds and runs every test, with a virtual display and no sound device,
# so that window and sound tests run as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build

display=:99
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

export DISPLAY=$display SDL_AUDIODRIVER=dummy
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
