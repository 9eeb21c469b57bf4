#!/usr/bin/env bash
# scripts/app installs only what building and running the app needs: Qt and the daemon's
# libraries, none of the tests' desktop, browser or npm packages, so it builds without a
# registry's answer when they are there. cmake, dpkg-query, apt-get, sudo and npm are fakes on
# PATH that note how they were called; nothing is installed or built.
#   app.sh <source tree>
set -euo pipefail
src="$1"
. "$(dirname "$0")/fakes.sh"

# --help says what it does, and does nothing.
help="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$src/scripts/app" --help 2>&1)" || fail "--help failed: $help"
[[ "$help" == "Usage: scripts/app "* ]] || fail "--help does not say what it does: $help"
[ -z "$(ls "$work/log")" ] || fail "--help installed or built: $(ls "$work/log")"

# It ends starting the app it did not really install.
(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$src/scripts/app" --prefix "$work/prefix" >"$work/out" 2>&1) || true

for pkg in cmake libcurl4-openssl-dev qt6-base-dev qt6-declarative-dev qcoro-qt6-dev \
  qml6-module-qtquick-controls adwaita-icon-theme; do
  grep -qx "$pkg" "$work/log/asked" || fail "$pkg was not asked for: $(cat "$work/out")"
done
for pkg in chromium nodejs npm xvfb openbox qml6-module-qttest clang-format gnome-keyring; do
  ! grep -qx "$pkg" "$work/log/asked" || fail "the tests' $pkg was asked for"
done
[ ! -e "$work/log/npm" ] || fail "npm ran: $(cat "$work/log/npm")"
[ ! -e "$work/log/apt-get" ] && [ ! -e "$work/log/sudo" ] || fail "installed what was there"
grep -qx -- "--preset release" "$work/log/cmake" || fail "no release build: $(cat "$work/log/cmake")"
echo ok
