#!/usr/bin/env bash
# Installs, builds and plays the demo title (build/demo-root), or whatever data root
# and arguments are given:  scripts/run.sh [quill2recomp arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
if (($#)); then
  exec build/quill2recomp "$@"
fi
exec build/quill2recomp --data-root build/demo-root --play
