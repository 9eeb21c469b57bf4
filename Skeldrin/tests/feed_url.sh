#!/usr/bin/env bash
# The update feed's address set at configure time (SKELDRIN_FEED_URL) lands in the bundle's
# Info.plist; none leaves the key out; a build without the test hooks, whatever its type, refuses
# anything but a plain https address.
#   feed_url.sh <cmake> <Skeldrin/bundle folder>
set -euo pipefail
cmake="$1"
script="$2/feedurl.cmake"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# entry <url> <test hooks>: the plist's feed entry, "none" without one, "refused" on an error.
entry() {
  rm -f "$work/Info.plist"
  "$cmake" -DURL="$1" -DTEST_HOOKS="$2" -DOUT="$work/Info.plist" -P "$script" >"$work/out" 2>&1 ||
    { echo refused; return; }
  local plist
  plist="$(tr -d '\n\t' <"$work/Info.plist")"
  case "$plist" in
  *"<key>SkeldrinFeedURL</key><string>"*)
    plist="${plist#*<key>SkeldrinFeedURL</key><string>}"
    echo "${plist%%</string>*}"
    ;;
  *) echo none ;;
  esac
}

while IFS='|' read -r url hooks want; do
  got="$(entry "$url" "$hooks")"
  [ "$got" = "$want" ] || fail "'$url' with the test hooks '$hooks' gave '$got', not '$want'"
done <<'CASES'
|OFF|none
|ON|none
https://updates.example.org/skeldrin/appcast.json|OFF|https://updates.example.org/skeldrin/appcast.json
https://updates.example.org:8443/feed?channel=stable|OFF|https://updates.example.org:8443/feed?channel=stable
http://127.0.0.1:8080/appcast.json|ON|http://127.0.0.1:8080/appcast.json
http://127.0.0.1:8080/appcast.json|OFF|refused
http://127.0.0.1:8080/appcast.json||refused
http://updates.example.org/appcast.json|OFF|refused
https://updates.example.org/appcast.json||https://updates.example.org/appcast.json
ftp://updates.example.org/appcast.json|ON|refused
https://updates.example.org/a</string><key>x|ON|refused
https://updates.example.org/a&b|OFF|refused
https://updates example.org/|OFF|refused
updates.example.org/appcast.json|OFF|refused
CASES
echo ok
