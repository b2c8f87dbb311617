#!/usr/bin/env bash
# Installs, builds and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
build/quill2recomp --help
