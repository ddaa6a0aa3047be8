#!/usr/bin/env bash
# tavro-lumagrab: every frame's luma of a short sample clip at 160x90, shown
# as a PNG contact sheet.
set -euo pipefail
clip="$TAVRO_DEMO_OUT/lumagrab-sample.mp4"
if [[ ! -e "$clip" ]]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=2 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"
fi
frames="$TAVRO_DEMO_OUT/lumagrab-160x90.gray"
status=0
"$TAVRO_DIST/bin/tavro-lumagrab" "$clip" 160 90 > "$frames" || status=$?
bytes=$(stat -c %s "$frames")
echo "tavro-lumagrab: status $status, $bytes bytes ($((bytes / (160 * 90))) frames of 160x90)"
# The raw frames stacked as one tall grey picture, then laid out 10 across.
count=$((bytes / (160 * 90)))
if (( count > 0 )); then
  tiles="$TAVRO_DEMO_OUT/lumagrab-tiles"
  mkdir -p "$tiles"
  convert -size "160x$((90 * count))" -depth 8 "gray:$frames" -crop 160x90 +repage \
    "$tiles/frame-%03d.png"
  montage "$tiles"/frame-*.png -tile 10x -geometry +2+2 -background black \
    "$TAVRO_DEMO_OUT/lumagrab-contact-sheet.png"
  rm -rf "$tiles"
  echo "contact sheet: $TAVRO_DEMO_OUT/lumagrab-contact-sheet.png"
fi
