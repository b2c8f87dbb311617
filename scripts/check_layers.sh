#!/usr/bin/env bash
# The layers' rules, checked on a built tree (default: build):
# - a core test binary links no graphics, movie, widget or achievement library;
# - nothing in the platform layer (runtime/plat*) includes a header above the base.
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

# The base: the platform layer, the log it writes to, and the headers of plain
# definitions that every layer shares.
base='plat.h|log.h|env.h|bytes.h|result.h|layout.h|cpu.h'
while IFS= read -r line; do
  echo "layers: the platform layer includes a higher layer's header: $line"
  failed=1
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' runtime/plat*.h runtime/plat*.cpp |
  grep -vE "#[[:space:]]*include[[:space:]]*\"($base)\"" || true)

[ "$failed" = 0 ] || exit 1
echo "layers: $checked core test binaries link only the core; the platform layer includes only the base"
