#!/usr/bin/env bash
# tavro-updater: a direct-mode install with the test build, whose system tools
# are stand-ins that record every call; a refused bundle; and the fingerprint
# of a small tree, checked against openssl over the same byte stream.
set -euo pipefail
build="${TAVRO_BUILD:?}"
updater="$build/bin/tavro-updater-test"
work="${TAVRO_DEMO_OUT:?}/updater"
rm -rf "$work"
mkdir -p "$work/tools" "$work/tmp"
cd "$work"
team=$(sed -n 's/^TAVRO_UPDATER_TEAM_ID:[A-Z]*=//p' "$build/CMakeCache.txt")

bundle() {  # bundle <path> <version>
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '<plist>%s</plist>\n' "$2" >"$1/Contents/Info.plist"
  printf '#!/bin/sh\necho %s\n' "$2" >"$1/Contents/MacOS/Tavro"
  chmod 755 "$1/Contents/MacOS/Tavro"
  printf '%s' "$2" >"$1/Contents/Resources/version"
  printf '%s\n' "$team" >"$1/Contents/standin-team"
}

show_calls() {  # the stand-in tools' call log, one call per line
  python3 - "$work/tools/calls.log" <<'PY'
import shlex, sys
data = open(sys.argv[1], "rb").read().decode()
i = 0
while i < len(data):
    j = data.index("\n", i); i = j + 1
    j = data.index("\n", i); count = int(data[i:j]); i = j + 1
    args = []
    for _ in range(count):
        colon = data.index(":", i); n = int(data[i:colon])
        args.append(data[colon + 1:colon + 1 + n]); i = colon + 1 + n + 1
    print("   ", " ".join(shlex.quote(a) for a in args))
PY
  rm -f "$work/tools/calls.log"
}

run() {  # run <label> <args...>: the updater with a host that has already quit
  true & local host=$!
  wait "$host"
  echo "-- $1"
  shift
  local status=0
  TAVRO_STANDIN_DIR="$work/tools" TAVRO_UPDATER_TEST_TMPDIR="$work/tmp" \
    TAVRO_UPDATER_TEST_TIME_DIVISOR=10 \
    "$updater" "$host" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  echo "   exit status $status; stdout: $(wc -c <"$work/stdout") bytes; stderr:"
  sed 's/^/    | /' "$work/stderr"
  echo "   system tools started:"
  show_calls
}

bundle "Apps/Tavro.app" "1.0"
bundle "Download/Tavro.app" "2.0"
run "direct install of Download/Tavro.app over Apps/Tavro.app" \
  direct "Download/Tavro.app" "Apps/Tavro.app" "Apps/Tavro.app"
echo "   installed bundle (version $(cat Apps/Tavro.app/Contents/Resources/version)):"
find Apps Download 2>/dev/null | sort | sed 's/^/    /'

bundle "Download/Tavro.app" "3.0"
touch "Download/Tavro.app/Contents/standin-unsigned"
run "a bundle whose signature does not verify" \
  direct "Download/Tavro.app" "Apps/Tavro.app" "Apps/Tavro.app"
echo "   Download/Tavro.app exists afterwards: $([[ -e Download/Tavro.app ]] && echo yes || echo no)"
echo "   still installed: version $(cat Apps/Tavro.app/Contents/Resources/version)"

echo "-- fingerprint of a folder (mode 755) holding a (mode 644) with content abc"
mkdir -m 755 tree && printf abc >tree/a && chmod 644 tree/a
"$build/bin/updater_fingerprint" tree | sed 's/^/    /'
printf '\0\0\0\0\0\0\0\0\x64\xed\x41\0\0\x02\0\0\0\0\0\0\0\x2fa\x66\xa4\x81\0\0abc\x03\0\0\0\0\0\0\0' \
  | openssl dgst -sha256 | sed 's/^/    openssl over the 39-byte stream: /'
