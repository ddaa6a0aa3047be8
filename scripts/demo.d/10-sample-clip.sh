#!/usr/bin/env bash
# Writes the sample Canon clip the later demo steps read ($TAVRO_DEMO_OUT/sample.crm)
# and a contact sheet of the pictures inside it.
set -euo pipefail
out="$TAVRO_DEMO_OUT"
frames_dir="$out/sample-frames"
rm -rf "$frames_dir"
mkdir -p "$frames_dir"
"$TAVRO_BUILD/bin/crmclip-write" --frames 48 --size 1920x1080 --camera 'EOS C70 "demo"' \
  --jpeg-dir "$frames_dir" "$out/sample.crm"
# Every sixth frame, numbers visible: the clip's content as the camera SDK sees it.
montage $(ls "$frames_dir"/frame_*.jpg | awk 'NR % 6 == 1') -tile 4x -geometry 320x180+4+4 \
  -background '#202020' "$out/sample-clip-sheet.png"
rm -rf "$frames_dir"
echo "sample.crm: $(stat -c %s "$out/sample.crm") bytes; contact sheet: sample-clip-sheet.png"
