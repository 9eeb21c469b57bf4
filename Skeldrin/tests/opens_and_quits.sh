#!/usr/bin/env bash
# The app opens its main window on a real X server and quits cleanly on a signal, without a
# QML warning.
set -euo pipefail
app="$1"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

window_of() {
  local pid="$1"
  for _ in $(seq 1 200); do
    if id="$(xdotool search --onlyvisible --pid "$pid" --name '^Skeldrin$' 2>/dev/null | head -n1)" &&
      [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no main window appeared" >&2
  cat "$log" >&2
  return 1
}

ended() {
  local pid="$1" how="$2" status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "app exited with $status after $how" >&2
    cat "$log" >&2
    exit 1
  fi
  if grep -E -i "warning|error|qml|not installed" "$log" >&2; then
    echo "app wrote the lines above after $how" >&2
    exit 1
  fi
}

QT_QPA_PLATFORM=xcb "$app" >"$log" 2>&1 &
pid=$!
id="$(window_of "$pid")"
geometry="$(xdotool getwindowgeometry "$id")"
echo "$geometry" | grep -q "Geometry: 1040x720" || { echo "unexpected size: $geometry" >&2; exit 1; }
# Quit while the launch's first setup check waits on a child process: the check must still end
# (nothing left suspended for LeakSanitizer to find) and take its child with it.
for _ in $(seq 1 30); do pgrep -P "$pid" >/dev/null && break; sleep 0.1; done
kill -TERM "$pid"
ended "$pid" "SIGTERM"

echo "ok"
