# shellcheck shell=bash
# A day of use of the app, inside the comparison's desktop.

# A day of use: the app started against the fleet, then BENCH_DAY_ROUNDS rounds of every page of
# the main window and every secondary window opened and closed by its keys, the memory after each
# round; then the main window closed to the tray, and a fresh start with only the tray beside it.
# Called from run_compare, with its desk, appenv, base, app_bin and settle.
day_rows=() day_notes=()
run_day() {
  local rounds=${BENCH_DAY_ROUNDS:-10} pid win r k m
  day_rows=() day_notes=()
  day_note() {
    day_notes+=("$*")
    log "day: $*"
  }
  # "uss anonymous" in kB.
  day_mem() {
    echo "$(mem_of "$1" | cut -d ' ' -f 1) $(awk '$1 == "Anonymous:" { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null)"
  }
  day_shown() { "${desk[@]}" xdotool search --all --onlyvisible --pid "$pid" --name "^$1\$" 2>/dev/null | head -n 1; }
  day_focus() {
    "${desk[@]}" xdotool windowactivate --sync "$1" >/dev/null 2>&1 ||
      "${desk[@]}" xdotool windowfocus --sync "$1" >/dev/null 2>&1
  }
  # Presses keys on the focused window, waits for the window titled $1 to show; its id on stdout.
  day_open() {
    local title=$1 w k
    shift
    for k in "$@"; do
      "${desk[@]}" xdotool key "$k"
      sleep 0.4
    done
    w=$(timeout 10 "${desk[@]}" xdotool search --all --sync --onlyvisible --pid "$pid" --name "^$title\$" 2>/dev/null | head -n 1)
    [ -n "$w" ] && sleep 1
    echo "$w"
  }
  # Escape on the window $2 (titled $1), then waits for it to go.
  day_close() {
    day_focus "$2"
    "${desk[@]}" xdotool key Escape
    for _ in $(seq 100); do
      [ -z "$(day_shown "$1")" ] && return 0
      sleep 0.1
    done
    return 1
  }
  # One secondary window from the main window: its title, then the keys that open it.
  day_window() {
    local title=$1 w
    shift
    day_focus "$win"
    w=$(day_open "$title" "$@")
    if [ -z "$w" ]; then
      day_note "$title did not open on $* (round $r)"
      "${desk[@]}" xdotool key Escape
      return 1
    fi
    day_close "$title" "$w" || day_note "$title did not close on Escape (round $r)"
  }

  log "day: $rounds rounds of use"
  # It tells when it lets its QML engine go (SKELDRIN_BENCH_FIRST_FRAME).
  cmp_start "$cmp/day.log" "${appenv[@]}" SKELDRIN_BENCH_FIRST_FRAME=1 "$app_bin" -daemonURL "$base"
  pid=$cmp_pid
  win=$(timeout 60 "${desk[@]}" xdotool search --all --sync --onlyvisible --pid "$pid" --name '^Skeldrin$' 2>/dev/null | head -n 1)
  if [ -z "$win" ]; then
    day_note "the app showed no main window: $(tail -n 3 "$cmp/day.log")"
    cmp_stop "$pid"
    return
  fi
  sleep "$settle"
  local settings picker tabs="(General|Fleet|Updates|Advanced)"
  for ((r = 1; r <= rounds; r++)); do
    for k in ctrl+1 ctrl+2 ctrl+3 ctrl+4; do
      day_focus "$win"
      "${desk[@]}" xdotool key "$k"
      sleep 1
    done
    # Settings opens on the tab it was left on. On its Fleet tab (Ctrl+2) the first stop of Tab is
    # "Edit…", which opens the target picker; with an account shown, "Sign Out…" comes before it
    # (Space there only asks, and Escape takes the question back).
    day_focus "$win"
    settings=$(day_open "$tabs" ctrl+comma)
    if [ -z "$settings" ]; then
      day_note "Settings did not open on ctrl+comma (round $r)"
    else
      day_focus "$settings"
      if [ -z "$(day_open Fleet ctrl+2)" ]; then
        day_note "the settings' Fleet tab did not show on ctrl+2 (round $r)"
      else
        picker=$(day_open Repositories Tab space)
        [ -n "$picker" ] || picker=$(day_open Repositories Escape Tab space)
        if [ -z "$picker" ]; then
          day_note "Repositories did not open on Tab and Space in the settings' Fleet tab (round $r)"
        else
          day_close Repositories "$picker" || day_note "Repositories did not close on Escape (round $r)"
        fi
      fi
      day_close "$tabs" "$settings" || day_note "Settings did not close on Escape (round $r)"
    fi
    day_window "Open on Your Phone" ctrl+shift+d
    # The Help menu: Report a Bug, the site, What's New, Check for Updates, About.
    day_window "Report a Bug" alt+h Return
    day_window "Release Notes" alt+h Down Down Return
    day_window "About Skeldrin" alt+h Down Down Down Down Return
    alive "$pid" || { day_note "the app ended in round $r: $(tail -n 3 "$cmp/day.log")"; return; }
    sleep "$settle"
    m=$(day_mem "$pid")
    day_rows+=("$r $m")
    log "day: after round $r: $m (uss, anonymous kB)"
  done
  day_focus "$win"
  "${desk[@]}" xdotool key alt+F4
  for _ in $(seq 100); do
    [ -z "$(day_shown Skeldrin)" ] && break
    sleep 0.1
  done
  if [ -n "$(day_shown Skeldrin)" ]; then
    day_note "the main window did not close on Alt+F4"
  else
    # Measured once the grace after the last window has passed and the engine went.
    cmp_released "$cmp/day.log" 1 || day_note "the app kept its QML engine for 60 s with only the tray"
    sleep "$settle"
    m=$(day_mem "$pid")
    day_rows+=("tray $m")
    log "day: closed to the tray: $m"
  fi
  cmp_stop "$pid"

  # Only the tray from the start: the main window is not opened.
  cmp_start "$cmp/day-tray.log" "${appenv[@]}" "$app_bin" -daemonURL "$base" -showDockIcon false
  pid=$cmp_pid
  # Settled from the moment its icon is in the tray (Qt names the item after the process).
  for _ in $(seq 300); do
    "${desk[@]}" dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
      /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
      string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems 2>/dev/null |
      grep -q -- "-$pid-" && break
    alive "$pid" || break
    sleep 0.1
  done
  sleep "$settle"
  if ! alive "$pid"; then
    day_note "the tray-only start ended: $(tail -n 3 "$cmp/day-tray.log")"
  elif [ -n "$(day_shown Skeldrin)" ]; then
    day_note "the tray-only start showed the main window"
  else
    m=$(day_mem "$pid")
    day_rows+=("fresh $m")
    log "day: a fresh start with only the tray: $m"
  fi
  cmp_stop "$pid"
}
