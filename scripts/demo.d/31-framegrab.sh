#!/usr/bin/env bash
# tavro-framegrab: the size mode and a sampling run on a short sample clip,
# with the sampled frames laid out as a PNG contact sheet.
set -euo pipefail
grab="$TAVRO_DIST/bin/tavro-framegrab"
out="$TAVRO_DEMO_OUT"
clip="$out/framegrab-sample.mp4"
if [[ ! -e "$clip" ]]; then
  # 12 s of moving test picture, a key frame every 2 s.
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=30:d=12 \
    -c:v libx264 -g 60 -pix_fmt yuv420p "$clip"
fi

size=$("$grab" --size "$clip" 320)
echo "size mode at 320: $size"
read -r w h <<<"$size"

# Every second, frame-exact, and nearby (key frames only, faster).
"$grab" "$clip" "$w" "$h" 1 0 exact >"$out/framegrab-exact.rgb"
echo "exact: $(( $(stat -c %s "$out/framegrab-exact.rgb") / (w * h * 3) )) frames of ${w}x${h}"
"$grab" "$clip" "$w" "$h" 1 >"$out/framegrab-nearby.rgb"
echo "nearby: $(( $(stat -c %s "$out/framegrab-nearby.rgb") / (w * h * 3) )) frames of ${w}x${h}"

# Contact sheet: the exact frames in rows of four.
frames=$(( $(stat -c %s "$out/framegrab-exact.rgb") / (w * h * 3) ))
ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s "${w}x${h}" -i "$out/framegrab-exact.rgb" \
  -vf "tile=4x$(( (frames + 3) / 4 ))" -frames:v 1 "$out/framegrab-contact-sheet.png"
rm -f "$out/framegrab-exact.rgb" "$out/framegrab-nearby.rgb"
echo "contact sheet: $out/framegrab-contact-sheet.png"
