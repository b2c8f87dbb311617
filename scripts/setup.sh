#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (only what is missing) and builds it.
#   scripts/setup.sh [build folder] [extra CMake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true

mapfile -t packages < <(grep -v '^#' scripts/packages.txt | sed '/^\s*$/d')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The signs' and menus' font, Baloo 2 SemiBold (SIL Open Font License), which Debian
# lacks, from its npm package. Without it the programs draw signs without letters and
# menus in ImGui's own font, so a machine without npm still builds and tests.
font=third_party/fonts/Baloo2/Baloo2-SemiBold.ttf
font_sha=b2e326e489d1f6b9cee91173850c924db5013e034fb78722216f046082cda998
if ! echo "$font_sha  $font" | sha256sum -c --status 2>/dev/null; then
  tmp=$(mktemp -d)
  if command -v npm >/dev/null &&
     (cd "$tmp" && npm pack --silent @expo-google-fonts/baloo-2@0.4.2 >/dev/null 2>&1) &&
     tar -xzf "$tmp"/*.tgz -C "$tmp" package/600SemiBold/Baloo2_600SemiBold.ttf 2>/dev/null &&
     echo "$font_sha  $tmp/package/600SemiBold/Baloo2_600SemiBold.ttf" | sha256sum -c --status; then
    mkdir -p "$(dirname "$font")"
    mv "$tmp/package/600SemiBold/Baloo2_600SemiBold.ttf" "$font"
    echo "setup: fetched the Baloo 2 font"
  else
    echo "setup: the Baloo 2 font could not be fetched or did not match its checksum: signs and menus use the fallback"
  fi
  rm -rf "$tmp"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DQUILL_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
