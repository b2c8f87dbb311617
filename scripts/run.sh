#!/usr/bin/env bash
# Installs and builds; then, with no arguments, walks a new user's road on the demo
# title: the headless set-up of its game files (build/demo-game-files) into a fresh
# data root (build/demo-user), then plays it. With arguments, runs quill2recomp with
# them:  scripts/run.sh [quill2recomp arguments...]
# The program opens a window; without a display it gets a virtual one (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
args=("$@")
if ((${#args[@]} == 0)); then
  rm -rf build/demo-user
  mkdir -p build/demo-user
  echo "run: setting the demo title up from build/demo-game-files"
  build/quill2recomp --data-root build/demo-user --prepare --game build/demo-game-files || {
    rc=$?
    echo "run: the set-up failed ($rc); its log:" >&2
    cat build/demo-user/quillrun2-setup.log >&2
    exit "$rc"
  }
  args=(--data-root build/demo-user --play)
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/quill2recomp "${args[@]}"
fi
fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do
  [ -s "$fd_file" ] && break
  sleep 0.1
done
[ -s "$fd_file" ] || { echo "run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fd_file")"
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
rc=0
build/quill2recomp "${args[@]}" || rc=$?
exit "$rc"
