#!/usr/bin/env bash
# tavro-crm on the sample Canon clip: the information object, a gray and an rgb run,
# and a PNG contact sheet of each run.
set -euo pipefail
crm="$TAVRO_DIST/bin/tavro-crm"
clip="$TAVRO_DEMO_OUT/sample.crm"
if [[ ! -f "$clip" ]]; then
  # Normally written by 10-sample-clip.sh; make one if that step did not.
  "$TAVRO_BUILD/bin/crmclip-write" --quiet --frames 24 --size 1920x1080 "$clip"
fi

echo "tavro-crm info $clip"
"$crm" info "$clip" | tee "$TAVRO_DEMO_OUT/crm-info.json"

frames=$(sed -n 's/.*"frame_count":\([0-9]*\).*/\1/p' "$TAVRO_DEMO_OUT/crm-info.json")
count=$(( frames < 12 ? frames : 12 ))

# 12 frames as 320x180 greyscale and as 320x180 RGB, then one sheet per run.
"$crm" gray "$clip" 320 180 0 "$count" > "$TAVRO_DEMO_OUT/crm-frames.gray"
"$crm" rgb "$clip" 320 180 0 "$count" > "$TAVRO_DEMO_OUT/crm-frames.rgb"
echo "gray: $(stat -c %s "$TAVRO_DEMO_OUT/crm-frames.gray") bytes, rgb: $(stat -c %s "$TAVRO_DEMO_OUT/crm-frames.rgb") bytes ($count frames)"

montage -size 320x180 -depth 8 "gray:$TAVRO_DEMO_OUT/crm-frames.gray" \
  -tile 4x -geometry +4+4 -background '#202020' "$TAVRO_DEMO_OUT/crm-gray-sheet.png"
montage -size 320x180 -depth 8 "rgb:$TAVRO_DEMO_OUT/crm-frames.rgb" \
  -tile 4x -geometry +4+4 -background '#202020' "$TAVRO_DEMO_OUT/crm-rgb-sheet.png"
echo "contact sheets: crm-gray-sheet.png, crm-rgb-sheet.png"
