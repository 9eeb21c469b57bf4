#!/usr/bin/env bash
# `cmake --install` lays out the app bundle, and the daemon installed inside it knows it runs
# from the app: the service commands leave the service to the app.
#   bundle.sh <app> <build dir>
set -euo pipefail
build="$2"
prefix="$(mktemp -d)/with space"
trap 'rm -rf "$(dirname "$prefix")"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
contents="$prefix/Skeldrin.app/Contents"

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in MacOS/Skeldrin Resources/bin/skeldrin Resources/bin/skeldrin-dnssd; do
  [ -x "$contents/$f" ] || fail "$f is not an executable in the bundle"
done
for f in Info.plist Library/systemd/com.skeldrin.daemon.service Resources/skeldrin-test.yml; do
  [ -f "$contents/$f" ] || fail "$f is missing from the bundle"
done
[ -f "$prefix/share/applications/com.skeldrin.app.desktop" ] || fail "no launcher entry"
# The skeldrin command is in the prefix's bin: a link to the bundle's daemon, which runs.
[ -L "$prefix/bin/skeldrin" ] || fail "no link to the daemon in $prefix/bin"
[ "$(readlink -f "$prefix/bin/skeldrin")" = "$(readlink -f "$contents/Resources/bin/skeldrin")" ] ||
  fail "bin/skeldrin leads to $(readlink -f "$prefix/bin/skeldrin")"
"$prefix/bin/skeldrin" version | grep -Eqx "skeldrin [0-9]+\.[0-9]+\.[0-9]+.*" ||
  fail "bin/skeldrin version: $("$prefix/bin/skeldrin" version 2>&1)"
[ -f "$prefix/share/icons/hicolor/scalable/apps/com.skeldrin.app.svg" ] || fail "no launcher icon"

plist="$(tr -d '\n\t ' <"$contents/Info.plist")"
for kv in "CFBundleIdentifier</key><string>com.skeldrin.app<" "CFBundleExecutable</key><string>Skeldrin<" \
  "CFBundleShortVersionString</key><string>[0-9]+\.[0-9]+\.[0-9]+<" "CFBundleVersion</key><string>[0-9]+<"; do
  echo "$plist" | grep -Eq "<key>$kv" || fail "Info.plist lacks $kv"
done

# The unit and the launcher name the installed programs, quoted as the path has a blank.
unit="$contents/Library/systemd/com.skeldrin.daemon.service"
grep -qxF "ExecStart=\"$contents/Resources/bin/skeldrin\" serve --log-files" "$unit" ||
  fail "unit ExecStart: $(grep ExecStart "$unit")"
grep -qxF "Restart=always" "$unit" || fail "unit does not restart the daemon"
grep -qxF "LimitNOFILE=4096:524288" "$unit" || fail "unit keeps systemd's descriptor limit"
grep -qxF "Exec=\"$contents/MacOS/Skeldrin\"" "$prefix/share/applications/com.skeldrin.app.desktop" ||
  fail "desktop Exec: $(grep Exec "$prefix/share/applications/com.skeldrin.app.desktop")"

# The bundled daemon leaves its service to the app and writes no unit of its own.
note="Skeldrin.app manages the background service (Settings › Fleet). install-service and uninstall-service only apply to a standalone skeldrin binary."
for cmd in install-service uninstall-service; do
  out="$("$contents/Resources/bin/skeldrin" "$cmd" 2>&1)" || fail "$cmd failed: $out"
  [ "$out" = "$note" ] || fail "$cmd said: $out"
done
[ ! -e "$HOME/.config/systemd/user/com.skeldrin.daemon.service" ] || fail "a unit was written"
# Through the link too: it runs the bundle's daemon, which knows where it lies.
out="$("$prefix/bin/skeldrin" install-service 2>&1)" || fail "install-service through the link: $out"
[ "$out" = "$note" ] || fail "install-service through the link said: $out"

# Installing again over the link keeps it; a program of the user's own there is left alone.
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -L "$prefix/bin/skeldrin" ] || fail "a second install lost the link"
own="$(mktemp -d)/prefix"
mkdir -p "$own/bin"
printf '#!/bin/sh\necho mine\n' >"$own/bin/skeldrin"
chmod +x "$own/bin/skeldrin"
cmake --install "$build" --prefix "$own" >/dev/null 2>&1
[ "$("$own/bin/skeldrin")" = "mine" ] || fail "the install replaced a skeldrin of the user's own"
rm -rf "$(dirname "$own")"
echo "ok"
