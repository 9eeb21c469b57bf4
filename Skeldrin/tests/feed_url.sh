#!/usr/bin/env bash
# The update feed's address set at configure time (SKELDRIN_FEED_URL) lands in the bundle's
# Info.plist; none leaves the key out; every build but Debug refuses anything but a plain https
# address.
#   feed_url.sh <cmake> <Skeldrin/bundle folder>
set -euo pipefail
cmake="$1"
script="$2/feedurl.cmake"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# entry <url> <build type>: the plist's feed entry, "none" without one, "refused" on an error.
entry() {
  rm -f "$work/Info.plist"
  "$cmake" -DURL="$1" -DTYPE="$2" -DOUT="$work/Info.plist" -P "$script" >"$work/out" 2>&1 ||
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

while IFS='|' read -r url type want; do
  got="$(entry "$url" "$type")"
  [ "$got" = "$want" ] || fail "'$url' in a $type build gave '$got', not '$want'"
done <<'CASES'
|Release|none
|Debug|none
https://updates.example.org/skeldrin/appcast.json|Release|https://updates.example.org/skeldrin/appcast.json
https://updates.example.org:8443/feed?channel=stable|RelWithDebInfo|https://updates.example.org:8443/feed?channel=stable
http://127.0.0.1:8080/appcast.json|Debug|http://127.0.0.1:8080/appcast.json
http://updates.example.org/appcast.json|Release|refused
http://updates.example.org/appcast.json|RelWithDebInfo|refused
http://updates.example.org/appcast.json|MinSizeRel|refused
http://updates.example.org/appcast.json||refused
http://127.0.0.1:8080/appcast.json|release|refused
https://updates.example.org/appcast.json||https://updates.example.org/appcast.json
ftp://updates.example.org/appcast.json|Debug|refused
https://updates.example.org/a</string><key>x|Debug|refused
https://updates.example.org/a&b|Release|refused
https://updates example.org/|Release|refused
updates.example.org/appcast.json|Release|refused
CASES
echo ok
