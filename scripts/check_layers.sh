#!/usr/bin/env bash
# The layers' rules, checked on a built tree (default: build):
# - a core test binary links no graphics, movie, widget or achievement library;
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
failed=0

# Shared libraries show in ldd; ImGui and rcheevos are static archives, so their
# symbols are looked for too.
shared='libvulkan|libavcodec|libavformat|libavutil|libswresample|libswscale|libimgui|libshaderc|rcheevos'
symbols=' (vk[A-Z][A-Za-z]*|av_[a-z_]*|avcodec_[a-z_]*|avformat_[a-z_]*|rc_runtime_[a-z_]*|rc_api_[a-z_]*|_ZN5ImGui.*)$'
checked=0
for source in tests/core/*_test.cpp; do
  binary="$build/$(basename "$source" .cpp)"
  [ -x "$binary" ] || { echo "layers: $binary is not built"; failed=1; continue; }
  if ldd "$binary" | grep -E "$shared"; then
    echo "layers: $binary links a library above the core"
    failed=1
  fi
  if nm -j "$binary" 2>/dev/null | sed 's/^/ /' | grep -E "$symbols" | head -5 | grep .; then
    echo "layers: $binary holds code of a library above the core"
    failed=1
  fi
  checked=$((checked + 1))
done

[ "$failed" = 0 ] || exit 1
echo "layers: $checked core test binaries link only the core"
