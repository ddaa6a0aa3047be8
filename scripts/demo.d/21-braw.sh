#!/usr/bin/env bash
# tavro-braw on a sample Blackmagic RAW clip it writes first (1080p pictures showing their
# frame numbers, two channels of tone): the information object, a gray and an rgb run
# with a PNG contact sheet of each, and the clip's sound as a WAV file.
set -euo pipefail
braw="$TAVRO_DIST/bin/tavro-braw"
out="$TAVRO_DEMO_OUT"
clip="$out/sample.braw"
# 48 frames at 24 fps: 2 s, so 96,000 sample frames of 48 kHz sound.
"$TAVRO_BUILD/bin/brawclip-write" --quiet --frames 48 --size 1920x1080 --fps 24 \
  --camera 'Blackmagic URSA Mini Pro 12K "demo"' --sound 2,24,48000,96000 "$clip"
echo "sample.braw: $(stat -c %s "$clip") bytes"

echo "tavro-braw info $clip"
"$braw" info "$clip" | tee "$out/braw-info.json"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$out/braw-info.json"

# 12 frames as 320x180 greyscale and as 320x180 RGB, then one sheet per run.
"$braw" gray "$clip" 320 180 0 12 > "$out/braw-frames.gray"
"$braw" rgb "$clip" 320 180 0 12 > "$out/braw-frames.rgb"
echo "gray: $(stat -c %s "$out/braw-frames.gray") bytes, rgb: $(stat -c %s "$out/braw-frames.rgb") bytes (12 frames)"
montage -size 320x180 -depth 8 "gray:$out/braw-frames.gray" \
  -tile 4x -geometry +4+4 -background '#202020' "$out/braw-gray-sheet.png"
montage -size 320x180 -depth 8 "rgb:$out/braw-frames.rgb" \
  -tile 4x -geometry +4+4 -background '#202020' "$out/braw-rgb-sheet.png"
echo "contact sheets: braw-gray-sheet.png, braw-rgb-sheet.png"

"$braw" audio "$clip" > "$out/braw-sound.wav"
python3 - "$out/braw-sound.wav" <<'PY'
import sys, wave
w = wave.open(sys.argv[1], "rb")
print(f"braw-sound.wav: {w.getnchannels()} channels, {8 * w.getsampwidth()} bits, "
      f"{w.getframerate()} Hz, {w.getnframes() / w.getframerate():.2f} s")
PY
