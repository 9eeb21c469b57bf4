# shellcheck shell=bash
# The app beside the browser: the same fleet watched by the app under Xvfb and by the
# daemon's dashboard in headless chromium, then the poll cycle and the history search.

# Notes why the comparison stopped; the step that calls it returns at once.
cmp_fail() {
  cmp_failed=$*
  log "the comparison stopped: $*"
}
# Runs one step of the comparison; fails when the step stopped it.
cmp_step() {
  "$@"
  [ -z "$cmp_failed" ]
}

# The comparison, step by step: a step that fails says why with cmp_fail and ends it. The steps
# (and run_day) share the locals declared here.
run_compare() {
  local cmp=$work/compare cmp_secs=${BENCH_COMPARE_SECONDS:-30} starts=${BENCH_COMPARE_STARTS:-5}
  local settle=${BENCH_COMPARE_SETTLE_SECONDS:-5}
  local app_bin=$build/Skeldrin/Skeldrin floor_bin=$build/bench/skeldrin-first-frame-floor
  # The fleet's address and its token, the desktop's and the app's environments, the command
  # that starts the app and the app that runs.
  local base= github= token= app_pid=
  local -a desk=() appenv=() launch=()
  cmp_failed= cmp_events= cmp_bytes= poll_csv= cmp_renderer=
  cmp_rows=() cmp_starts_ms=() cmp_again_ms=() cmp_cold_ms=() cmp_floor_ms=() cmp_before_ms=()
  cmp_step cmp_check_tools || return
  cmp_build_app_before
  cmp_step cmp_start_fleet || return
  cmp_step cmp_start_desktop || return
  cmp_step cmp_set_up_app || return
  [ -n "$day_only" ] && { run_day; return; }
  cmp_step cmp_time_starts || return
  cmp_step cmp_measure_pages || return
  cmp_step cmp_time_starts_again || return
  run_day
  cmp_step cmp_measure_dashboard || return
  cmp_measure_poll
}

# The programs the comparison runs.
cmp_check_tools() {
  local missing=() t
  for t in Xvfb openbox gtk-sni-tray-standalone xdotool chromium dbus-daemon python3 curl; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  [ -x "$app_bin" ] || missing+=("$app_bin")
  [ -x "$floor_bin" ] || missing+=("$floor_bin")
  if [ ${#missing[@]} -gt 0 ]; then
    cmp_fail "missing ${missing[*]}"
    return
  fi
}

# BENCH_APP_BEFORE=REV: REV's release app, built apart, whose starts the comparison takes in
# turn with this one's. Without it, or when it cannot be built, there is no such comparison.
cmp_build_app_before() {
  before_app=
  [ -n "${BENCH_APP_BEFORE:-}" ] || return 0
  local src=$work/app-before-src out=$work/app-before-build
  bench_checkout_before "$BENCH_APP_BEFORE" "$src" "the app" || return 0
  if cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$out" --target Skeldrin >/dev/null; then
    before_app=$out/Skeldrin/Skeldrin
  else
    log "building $BENCH_APP_BEFORE's app failed; no comparison"
  fi
  git worktree remove --force "$src" >/dev/null 2>&1
}

# The bench env's fleet, its dashboard answering.
cmp_start_fleet() {
  mkdir -p "$cmp"/{home,config,data,cache,runtime,bin,chrome} "$cmp/config/Skeldrin"
  chmod 700 "$cmp/runtime"

  log "comparison: starting the daemon with $slots slots and 200 events"
  "$envbin" serve --slots "$slots" --events 200 >"$cmp/env.out" 2>"$cmp/env.err" &
  env_pid=$!
  for _ in $(seq 600); do
    grep -q '^ready$' "$cmp/env.out" 2>/dev/null && break
    alive "$env_pid" || break
    sleep 0.5
  done
  if ! grep -q '^ready$' "$cmp/env.out" 2>/dev/null; then
    cat "$cmp/env.err" >&2
    cmp_fail "the daemon did not come up (skeldrin-bench-env serve)"
    return
  fi
  local endpoint
  endpoint=$(sed -n 's/^endpoint=//p' "$cmp/env.out")
  base=${endpoint%/api/status}
  github=$(sed -n 's/^github=//p' "$cmp/env.out")
  token=$(sed -n 's/^token=//p' "$cmp/env.out")
  cmp_events=$(sed -n 's/^events=//p' "$cmp/env.out")
  cmp_bytes=$(sed -n 's/^status_bytes=//p' "$cmp/env.out")
  if ! curl -fsS --max-time 10 "$base/" 2>/dev/null | grep -qi '<html'; then
    cmp_fail "the daemon serves no dashboard at $base/"
    return
  fi
}

# A display, a session bus, a window manager (it closes the window on Alt+F4) and a tray host,
# as on a plain desktop.
cmp_start_desktop() {
  cmp_start "$cmp/xvfb.log" Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset 9>"$cmp/display"
  for _ in $(seq 100); do
    [ -s "$cmp/display" ] && break
    sleep 0.05
  done
  if [ ! -s "$cmp/display" ]; then
    cmp_fail "Xvfb did not start: $(tail -n 3 "$cmp/xvfb.log")"
    return
  fi
  desk=(env -u WAYLAND_DISPLAY -u SKELDRIN_ISOLATED_STORE "HOME=$cmp/home"
    "XDG_CONFIG_HOME=$cmp/config" "XDG_DATA_HOME=$cmp/data" "XDG_CACHE_HOME=$cmp/cache"
    "XDG_RUNTIME_DIR=$cmp/runtime" "DISPLAY=:$(head -n 1 "$cmp/display")" NO_AT_BRIDGE=1)
  cmp_start "$cmp/bus.out" "${desk[@]}" dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$cmp/runtime/bus" --print-address=1
  for _ in $(seq 100); do
    [ -S "$cmp/runtime/bus" ] && break
    sleep 0.05
  done
  [ -S "$cmp/runtime/bus" ] || { cmp_fail "the session bus did not start"; return; }
  desk+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$cmp/runtime/bus")
  cmp_start "$cmp/openbox.log" "${desk[@]}" openbox --sm-disable
  cmp_start "$cmp/tray.log" "${desk[@]}" gtk-sni-tray-standalone --watcher --top
  local tray_up=
  for _ in $(seq 200); do
    if "${desk[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true'; then
      tray_up=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$tray_up" ]; then
    cmp_fail "the tray host did not start its watcher: $(tail -n 3 "$cmp/tray.log")"
    return
  fi
}

# The app set up as a user's: the daemon's own setup stores the token and writes the
# configuration; systemd answers that the service is loaded; the introduction is done.
cmp_set_up_app() {
  printf '#!/bin/sh\ncase " $* " in *" show "*) printf "LoadState=loaded\\nUnitFileState=linked\\n" ;; esac\nexit 0\n' \
    >"$cmp/bin/systemctl"
  printf '#!/bin/sh\nexit 0\n' >"$cmp/bin/xdg-open"
  chmod 755 "$cmp/bin/systemctl" "$cmp/bin/xdg-open"
  appenv=("${desk[@]}" "PATH=$cmp/bin:$PATH" QT_QPA_PLATFORM=xcb
    "SKELDRIN_GITHUB_API=$github" "SKELDRIN_GITHUB_WEB=$github" "SKELDRIN_DAEMON_BINARY=$skeldrin")
  if ! echo "$token" | "${appenv[@]}" "$skeldrin" setup --config "$cmp/home/.skeldrin/config.json" \
    --target acme/web --size 1 --overcommit --localhost-only --listen "${base#http://}" \
    --token-stdin --force >"$cmp/setup.log" 2>&1; then
    cmp_fail "the app's setup failed: $(tail -n 3 "$cmp/setup.log")"
    return
  fi
  printf '[General]\nonboardingCompleted=true\n' >"$cmp/config/Skeldrin/Skeldrin.conf"
}

# Starts "$@" (stamped) with its output in $1, waits for its first frame and sets cmp_ms to the
# time from just before its exec; it stays running as cmp_pid. Fails, naming $2, when none comes.
cmp_first_frame() {
  local out=$1 what=$2 frame=
  shift 2
  rm -f "$cmp/start" "$out"
  cmp_start "$out" "$@"
  for _ in $(seq 600); do
    frame=$(sed -n 's/^first_frame_monotonic_ns=//p' "$out" 2>/dev/null)
    [ -n "$frame" ] && break
    alive "$cmp_pid" || break
    sleep 0.1
  done
  if [ -z "$frame" ]; then
    cmp_fail "$what showed no frame in 60 s: $(tail -n 5 "$out")"
    return
  fi
  cmp_ms=$(awk -v a="$(cat "$cmp/start")" -v b="$frame" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')
}

# The app's starts, each after a start of the minimal window (and of the app of
# BENCH_APP_BEFORE, in a HOME of its own set up the same way).
cmp_time_starts() {
  # Starts: the monotonic clock just before exec, and the app's own at its first frame.
  local -a stamp=(SKELDRIN_BENCH_FIRST_FRAME=1 python3 -c '
import os, sys, time
with open(sys.argv[1], "w") as f:
    f.write("%d\n" % time.monotonic_ns())
os.execv(sys.argv[2], sys.argv[2:])' "$cmp/start")
  launch=("${appenv[@]}" "${stamp[@]}" "$app_bin" -daemonURL "$base")
  local -a before=("${appenv[@]}" "HOME=$cmp/before/home" "XDG_CONFIG_HOME=$cmp/before/config"
    "XDG_DATA_HOME=$cmp/before/data" "XDG_CACHE_HOME=$cmp/before/cache" "${stamp[@]}"
    "$before_app" -daemonURL "$base")
  if [ -n "$before_app" ]; then
    rm -rf "$cmp/before"
    mkdir -p "$cmp/before"/{data,cache}
    cp -a "$cmp/home" "$cmp/config" "$cmp/before/"
  fi
  local i
  # Each start of the app follows one of the floor, started the same way: a minimal Qt Quick
  # Controls window, which shows how long Qt itself takes on this machine now.
  for ((i = 1; i <= starts; i++)); do
    cmp_first_frame "$cmp/floor.log" "the minimal Qt Quick window" "${appenv[@]}" "${stamp[@]}" \
      "$floor_bin"
    cmp_stop "$cmp_pid"
    [ -z "$cmp_failed" ] || return
    cmp_floor_ms+=("$cmp_ms")
    log "comparison: minimal window $i, first frame after $cmp_ms ms"

    if [ -n "$before_app" ]; then
      cmp_first_frame "$cmp/before.log" "the app of $BENCH_APP_BEFORE" "${before[@]}"
      cmp_stop "$cmp_pid"
      [ -z "$cmp_failed" ] || return
      cmp_before_ms+=("$cmp_ms")
      log "comparison: the app of $BENCH_APP_BEFORE, start $i, first frame after $cmp_ms ms"
    fi

    cmp_first_frame "$cmp/app.log" "the app" "${launch[@]}"
    [ -z "$cmp_failed" ] || return
    app_pid=$cmp_pid
    cmp_starts_ms+=("$cmp_ms")
    log "comparison: start $i, first frame after $cmp_ms ms"
    [ "$i" -lt "$starts" ] && cmp_stop "$app_pid"
  done
}

# The main window on each page, then only the tray.
cmp_measure_pages() {
  local win
  win=
  for _ in $(seq 100); do
    win=$("${desk[@]}" xdotool search --onlyvisible --pid "$app_pid" --name '^Skeldrin$' 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { cmp_fail "xdotool finds no main window"; return; }
  # The fleet shows before anything is measured.
  sleep "$settle"
  local page key t0 t1 s0 s1 m secs
  for page in Overview Runners Runs History Tray; do
    case $page in
      Overview) key=ctrl+1 ;; Runners) key=ctrl+2 ;; Runs) key=ctrl+3 ;; History) key=ctrl+4 ;;
      Tray) key=alt+F4 ;;
    esac
    "${desk[@]}" xdotool windowactivate --sync "$win" >/dev/null 2>&1 ||
      "${desk[@]}" xdotool windowfocus --sync "$win" >/dev/null 2>&1
    "${desk[@]}" xdotool key --delay 50 "$key"
    if [ "$page" = Tray ]; then
      for _ in $(seq 100); do
        "${desk[@]}" xdotool search --onlyvisible --pid "$app_pid" --name '^Skeldrin$' >/dev/null 2>&1 ||
          break
        sleep 0.1
      done
      if "${desk[@]}" xdotool search --onlyvisible --pid "$app_pid" --name '^Skeldrin$' >/dev/null 2>&1; then
        cmp_fail "the main window did not close on Alt+F4"
        return
      fi
      # The app lets its QML engine go a grace after its last window closed.
      cmp_released "$cmp/app.log" 1 || { cmp_fail "the app kept its QML engine with only the tray"; return; }
    fi
    sleep "$settle"
    alive "$app_pid" || { cmp_fail "the app ended on the $page step"; return; }
    [ -n "${BENCH_COMPARE_SHOTS:-}" ] && mkdir -p "$BENCH_COMPARE_SHOTS" &&
      "${desk[@]}" import -window root "$BENCH_COMPARE_SHOTS/$page.png" 2>/dev/null
    # The tray alone is measured four times as long: at a fifth of a percent, 30 s hold six of
    # the clock's ticks.
    secs=$cmp_secs
    [ "$page" = Tray ] && secs=$((4 * cmp_secs))
    log "comparison: the app, $page, ${secs}s"
    t0=$(cmp_ticks "$app_pid")
    s0=$(date +%s.%N)
    sleep "$secs"
    t1=$(cmp_ticks "$app_pid")
    s1=$(date +%s.%N)
    m=$(mem_of "$app_pid")
    # What draws the window: a Mesa driver mapped in means OpenGL through it.
    if [ -z "$cmp_renderer" ]; then
      cmp_renderer=$(grep -o '[^/]*\(_dri\.so\|libgallium[^ ]*\.so\)' "/proc/$app_pid/maps" 2>/dev/null | head -n 1)
      cmp_renderer=${cmp_renderer:-none}
    fi
    cmp_rows+=("$page $m $(pct_of $((t1 - t0)) "$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')")")
  done
}

# Started again while it lives on in the tray: from the new process's exec (it hands over and
# ends) to the first frame of the main window the running app makes; then closed again. First
# each time after the app let its QML engine go, then each within the grace, the engine alive.
cmp_time_starts_again() {
  local i win frame ms seen kind
  for ((i = 1; i <= 2 * starts; i++)); do
    kind=cold
    [ "$i" -gt "$starts" ] && kind=warm
    if [ "$kind" = cold ]; then
      cmp_released "$cmp/app.log" "$i" || { cmp_fail "the app kept its QML engine after start again $((i - 1))"; return; }
    fi
    seen=$(grep -c '^first_frame_monotonic_ns=' "$cmp/app.log")
    rm -f "$cmp/start"
    "${launch[@]}" >/dev/null 2>&1 </dev/null
    frame=
    for _ in $(seq 300); do
      frame=$(sed -n 's/^first_frame_monotonic_ns=//p' "$cmp/app.log" | sed -n "$((seen + 1))p")
      [ -n "$frame" ] && break
      sleep 0.1
    done
    [ -n "$frame" ] || { cmp_fail "a start again showed no main window in 30 s"; return; }
    ms=$(awk -v a="$(cat "$cmp/start")" -v b="$frame" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')
    if [ "$kind" = cold ]; then
      cmp_cold_ms+=("$ms")
    else
      cmp_again_ms+=("$ms")
    fi
    log "comparison: start again $i ($kind engine), first frame after $ms ms"
    win=$("${desk[@]}" xdotool search --onlyvisible --pid "$app_pid" --name '^Skeldrin$' 2>/dev/null | head -n 1)
    "${desk[@]}" xdotool windowactivate --sync "$win" >/dev/null 2>&1
    "${desk[@]}" xdotool key --delay 50 alt+F4
    for _ in $(seq 100); do
      "${desk[@]}" xdotool search --onlyvisible --pid "$app_pid" --name '^Skeldrin$' >/dev/null 2>&1 ||
        break
      sleep 0.1
    done
    sleep 1
  done
  cmp_stop "$app_pid"
}

# The dashboard in headless chromium: every process of its session, by type.
cmp_measure_dashboard() {
  log "comparison: chromium on the dashboard, ${cmp_secs}s"
  local -a sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
  cmp_start "$cmp/chromium.log" env -u DISPLAY -u WAYLAND_DISPLAY "HOME=$cmp/chrome" \
    "XDG_CONFIG_HOME=$cmp/chrome/config" "XDG_CACHE_HOME=$cmp/chrome/cache" \
    chromium --headless=new "${sandbox[@]}" --user-data-dir="$cmp/chrome/profile" --no-first-run \
    --no-default-browser-check --disable-background-networking --disable-component-update \
    --disable-sync --disable-default-apps --window-size=1040,720 "$base/"
  local chrome=$cmp_pid renderer= p s0 s1 t0 t1 secs args type
  for _ in $(seq 300); do
    for p in $(tree_pids "$chrome"); do
      grep -q -- '--type=renderer' "/proc/$p/cmdline" 2>/dev/null && renderer=$p
    done
    [ -n "$renderer" ] && break
    sleep 0.1
  done
  if [ -z "$renderer" ]; then
    cmp_fail "chromium started no renderer: $(tail -n 3 "$cmp/chromium.log")"
    return
  fi
  sleep "$settle"
  tree_ticks "$chrome" >"$cmp/ticks0"
  s0=$(date +%s.%N)
  sleep "$cmp_secs"
  tree_ticks "$chrome" >"$cmp/ticks1"
  s1=$(date +%s.%N)
  secs=$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')
  : >"$cmp/chrome.procs"
  for p in $(tree_pids "$chrome"); do
    args=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
    type=$(echo "$args" | sed -n 's/.*--type=\([a-z-]*\).*/\1/p')
    case $type in
      "") type=browser ;;
      utility) type="utility ($(echo "$args" | sed -n 's/.*--utility-sub-type=\([^ ]*\).*/\1/p'))" ;;
      renderer) case $args in *--top-chrome-webui*) type="renderer (chromium's own UI)" ;; esac ;;
    esac
    t0=$(awk -v p="$p" '$1 == p { print $2 }' "$cmp/ticks0")
    t1=$(awk -v p="$p" '$1 == p { print $2 }' "$cmp/ticks1")
    [ -n "$t1" ] || continue
    # A process that came during the window counts all of its time.
    echo "$type|$(mem_of "$p")|$(pct_of $((t1 - ${t0:-0})) "$secs")|$t1" >>"$cmp/chrome.procs"
  done
  # The tab's renderer is the one that has worked the most since the start (it draws the
  # dashboard and polls); any other is a spare kept for the next page.
  awk -F'|' '$1 == "renderer" && $4 > best { best = $4 } { row[NR] = $0; t[NR] = $1; c[NR] = $4 }
    END { for (i = 1; i <= NR; i++) { r = row[i]
        if (t[i] == "renderer") sub(/^renderer/, c[i] == best && !done++ ? "renderer (the tab)" : "renderer (spare)", r)
        sub(/\|[^|]*$/, "", r); print r } }' "$cmp/chrome.procs" >"$cmp/chrome.rows"
  cmp_stop "$chrome"
  cmp_stop_all
}

# The poll cycle against the same daemon, then the daemon stopped; the history search unless
# the app's benchmarks measured it.
cmp_measure_poll() {
  log "comparison: the poll cycle"
  poll_csv=$(SKELDRIN_BENCH_DAEMON_URL=$base google_bench "$build/bench/skeldrin-poll-bench")
  kill -TERM "$env_pid" 2>/dev/null
  wait "$env_pid" 2>/dev/null
  env_pid=
  if [ -z "${history_csv:-}" ]; then
    log "comparison: the history search"
    history_csv=$(google_bench "$build/bench/skeldrin-history-bench" \
      --benchmark_filter='BM_FoldedSearch|BM_KindCountsOfASearch|BM_GuiStall')
  fi
}
