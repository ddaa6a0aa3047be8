#!/usr/bin/env bash
# tavro-shield on a private X server: a fake editor, the overlay for a few
# seconds, a screenshot, then the Stop button pressed.
set -euo pipefail
: "${TAVRO_BUILD:?}" "${TAVRO_DIST:?}" "${TAVRO_DEMO_OUT:?}"

work=$(mktemp -d)
pids=()
cleanup() {
  # Newest first: the overlay and editor before the server they talk to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display number and writes it once it accepts clients.
exec {ready}<> <(:)
Xvfb -displayfd "$ready" -screen 0 1280x800x24 -nolisten tcp -br -noreset 2>/dev/null &
pids+=($!)
read -r -t 15 -u "$ready" number || { echo "shield: Xvfb did not start" >&2; exit 1; }
exec {ready}>&-
export DISPLAY=":$number"

"$TAVRO_BUILD/bin/fakeeditor" --log "$work/editor.log" --focus >"$work/editor.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/editor.out" 2>/dev/null && break; sleep 0.1; done

stop_file="$work/stop"
HOME="$work" XDG_CONFIG_HOME="$work" "$TAVRO_DIST/bin/tavro-shield" 0 60 \
  "Tavro is working in Premiere. Hands off until this goes away." "$stop_file" &
overlay=$!
pids+=($overlay)
sleep 3  # a few pulses

shot="$TAVRO_DEMO_OUT/shield.png"
import -window root "$shot"
echo "shield: screenshot $shot"

# Press Stop: 50 points left of the banner's right end, half way down.
read -r bx by bw < <(xwininfo -root -children | awk '/"Tavro-shield"/ && /x46\+/ {
  split($NF, a, "+"); split($(NF-1), g, /[x+]/); print g[3], g[4], g[1]; exit }')
xdotool mousemove $((bx + bw - 50)) $((by + 23)) click 1
status=0
wait "$overlay" || status=$?
echo "shield: overlay ended with status $status; stop file holds \"$(cat "$stop_file" 2>/dev/null)\""
