#!/usr/bin/env bash
# Writes the movie fuzz target's seed corpus with Debian's ffmpeg: tiny sound clips
# of each container and codec the game uses, and damaged copies of them.
set -euo pipefail
out=$(dirname "$0")/corpus/movie_fuzz
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff=(ffmpeg -hide_banner -loglevel error -y)
v="testsrc2=size=64x36:rate=5:duration=0.4"
a="sine=frequency=440:sample_rate=8000:duration=0.4"
printf '1\n00:00:00,000 --> 00:00:00,300\nhi\n' > "$tmp/s.srt"
"${ff[@]}" -f lavfi -i "$v" -f lavfi -i "$a" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 20k \
  -pix_fmt yuv420p -c:a libvorbis -ar 8000 "$out/vp9_vorbis.webm"
"${ff[@]}" -f lavfi -i "$v" -f lavfi -i "$a" -c:v libvpx -deadline realtime -cpu-used 8 -b:v 20k \
  -pix_fmt yuv420p -c:a libopus -ar 8000 "$out/vp8_opus.webm"
"${ff[@]}" -f lavfi -i "$v" -f lavfi -i "$a" -i "$tmp/s.srt" -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -c:a aac -b:a 16k -c:s mov_text "$out/h264_aac_text.mp4"
for f in vp9_vorbis.webm vp8_opus.webm h264_aac_text.mp4; do
  size=$(stat -c %s "$out/$f")
  head -c $((size / 2)) "$out/$f" > "$out/cut_$f"
  python3 - "$out/$f" "$out/flipped_$f" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
for i in range(40, len(data), 97):
    data[i] ^= 0x5A
open(sys.argv[2], "wb").write(bytes(data))
PY
done
head -c 64 "$out/vp9_vorbis.webm" > "$out/header_only.webm"
: > "$out/empty"
