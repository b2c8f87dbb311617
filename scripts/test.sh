#!/usr/bin/env bash
# Installs, builds, checks the layers' rules (scripts/check_layers.sh) and runs every
# test, with a virtual display and no sound device, so that window and sound tests run
# as they are. Then the same tests in a
# ThreadSanitizer and an UndefinedBehaviorSanitizer build, and every fuzz target for
# a fixed number of inputs under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
scripts/check_layers.sh build

display=:99
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
work=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
export DISPLAY=$display SDL_AUDIODRIVER=dummy

# Each run's count of tests, for the closing line.
counted() { grep -o 'tests passed, 0 tests failed out of [0-9]*' "$1" | grep -o '[0-9]*$' || echo 0; }

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 | tee "$work/tests.log"

echo "== tests under ThreadSanitizer"
scripts/setup.sh build-tsan -DQUILL_TSAN=ON >/dev/null
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 | tee "$work/tsan.log"

echo "== tests under UndefinedBehaviorSanitizer"
scripts/setup.sh build-ubsan -DQUILL_UBSAN=ON >/dev/null
ctest --test-dir build-ubsan --output-on-failure -j "$jobs" --timeout 600 | tee "$work/ubsan.log"

echo "== fuzz targets under AddressSanitizer"
fuzzers=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
cmake -S . -B build-fuzz -G Ninja -DQUILL_FUZZ=ON -DQUILL_ASAN=ON -DQUILL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$jobs" --target $fuzzers >/dev/null
# Corpus paths are absolute: a target may make its data root the current folder.
for f in $fuzzers; do
  mkdir -p "$work/$f"
  build-fuzz/"$f" -runs=20000 -max_total_time=60 "$work/$f" "$PWD/fuzz/corpus/$f" 2>"$work/$f.log" \
    || { cat "$work/$f.log"; echo "fuzz: $f failed"; exit 1; }
  echo "fuzz: $f: $(grep -o 'Done [0-9]* runs' "$work/$f.log" || echo ran)"
done

total=$(($(counted "$work/tests.log") + $(counted "$work/tsan.log") + $(counted "$work/ubsan.log") +
  $(echo "$fuzzers" | wc -w)))
echo "summary: $total passed, 0 failed"
