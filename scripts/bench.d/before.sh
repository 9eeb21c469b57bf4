# shellcheck shell=bash
# BENCH_BEFORE=REV: the daemon of REV, built as this tree's is (release), measured beside this
# tree's in the same run: both fleets start and idle together, wrk takes their status in turn,
# and the turnaround runs each in turn. The report sets the figures side by side.

# Builds REV's daemon in a worktree of its own; before_daemon names it, or stays empty.
bench_before_build() {
  before_daemon=
  before_rev=
  [ -n "${BENCH_BEFORE:-}" ] || return 0
  case "$only" in app | compare | redact) return 0 ;; esac
  if ! before_rev=$(git rev-parse --short "$BENCH_BEFORE^{commit}" 2>/dev/null); then
    log "no commit $BENCH_BEFORE; no comparison"
    before_rev=
    return 0
  fi
  local src=$work/before-src out=$work/before-build
  log "building the daemon of $before_rev to compare with"
  if ! git worktree add --detach -f "$src" "$before_rev" >/dev/null 2>&1; then
    log "cannot check out $before_rev; no comparison"
    before_rev=
    return 0
  fi
  if cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKELDRIN_APP=OFF >/dev/null &&
    cmake --build "$out" --target skeldrin >/dev/null; then
    before_daemon=$out/cmd/skeldrin/skeldrin
  else
    log "building $before_rev's daemon failed; no comparison"
    before_rev=
  fi
  git worktree remove --force "$src" >/dev/null 2>&1
}

# Starts the bench env with REV's daemon beside this tree's (called as that one starts).
bench_before_start() {
  b_env_pid=
  [ -n "$before_daemon" ] || return 0
  log "starting the daemon of $before_rev with $slots slots"
  "${on_server_cpus[@]}" "$envbin" serve --slots "$slots" --events 200 --daemon "$before_daemon" \
    >"$work/b-env.out" 2>"$work/b-env.err" &
  b_env_pid=$!
}

# Waits for it; b_ok once it is ready.
bench_before_ready() {
  b_ok=
  [ -n "$b_env_pid" ] || return 0
  for _ in $(seq 600); do
    grep -q '^ready$' "$work/b-env.out" 2>/dev/null && break
    kill -0 "$b_env_pid" 2>/dev/null || break
    sleep 0.5
  done
  if grep -q '^ready$' "$work/b-env.out" 2>/dev/null; then
    b_ok=1
    b_endpoint=$(sed -n 's/^endpoint=//p' "$work/b-env.out")
    b_daemon_pid=$(sed -n 's/^pid=//p' "$work/b-env.out")
  else
    log "the daemon of $before_rev did not come up; no comparison:"
    cat "$work/b-env.err" >&2
  fi
}

bench_before_stop() {
  [ -n "${b_env_pid:-}" ] || return 0
  kill -TERM "$b_env_pid" 2>/dev/null
  wait "$b_env_pid" 2>/dev/null
  b_env_pid=
}

# Its idle figures, read at the moment this tree's are (t0 is taken with this tree's).
bench_before_idle_start() { [ -n "$b_ok" ] && b_t0=$(proc_ticks "$b_daemon_pid"); }
bench_before_idle_end() {
  [ -n "$b_ok" ] || return 0
  local t1
  t1=$(proc_ticks "$b_daemon_pid")
  b_rss_kb=$(proc_status_kb "$b_daemon_pid" VmRSS)
  b_anon_kb=$(proc_status_kb "$b_daemon_pid" RssAnon)
  b_file_kb=$(proc_status_kb "$b_daemon_pid" RssFile)
  b_threads=$(proc_status_kb "$b_daemon_pid" Threads)
  b_cpu_pct=$(awk -v a="$b_t0" -v b="$t1" -v s0="$s0" -v s1="$s1" -v hz="$tck" \
    'BEGIN { printf "%.2f", (b - a) / hz / (s1 - s0) * 100 }')
}

# The idle figures as key=value lines (BENCH_ONLY=idle).
bench_before_print_idle() {
  [ -n "$b_ok" ] || return 0
  printf 'before=%s\nbefore_rss_kb=%s\nbefore_anon_kb=%s\nbefore_file_kb=%s\n' \
    "$before_rev" "$b_rss_kb" "$b_anon_kb" "$b_file_kb"
  printf 'before_threads=%s\nbefore_cpu_pct=%s\n' "$b_threads" "$b_cpu_pct"
}

# wrk on its status, each run right after this tree's of the same kind.
bench_before_load() {
  [ -n "$b_ok" ] || return 0
  read -r b_rps b_p50 b_p99 b_err < <(wrk_run "$b_endpoint")
}
bench_before_load1() {
  [ -n "$b_ok" ] || return 0
  read -r b1_rps b1_p50 b1_p99 b1_err < <(wrk_run "$b_endpoint" 1)
}

# The turnaround with REV's daemon, after this tree's.
bench_before_turnaround() {
  b_turn_ok=
  [ -n "$before_daemon" ] && [ "$cycles" -gt 0 ] || return 0
  log "turnaround of $before_rev over $cycles cycles"
  if "$envbin" turnaround --cycles "$cycles" --job-ms "$job_ms" --daemon "$before_daemon" \
    >"$work/turn-before.out" 2>"$work/turn-before.err"; then
    b_turn_ok=1
  else
    log "the turnaround of $before_rev failed:"
    cat "$work/turn-before.err" >&2
  fi
}
tvb() { sed -n "s/^$1=//p" "$work/turn-before.out"; }

# The report's section: this tree's figures beside REV's.
bench_before_section() {
  [ -n "$b_ok$b_turn_ok" ] || return 0
  echo "## Beside $before_rev"
  echo
  echo "The same run measured the daemon of $before_rev (\`BENCH_BEFORE\`, built with the same"
  echo "release settings) beside this one: both fleets started and idled at the same time, wrk"
  echo "took their status in turn, and the turnaround ran for each in turn. Load average at the"
  echo "start $load_start, at the end $(cut -d ' ' -f 1-3 /proc/loadavg)."
  echo
  echo "| | This commit | $before_rev |"
  echo "|---|---|---|"
  if [ -n "$b_ok" ]; then
    echo "| VmRSS, $slots idle slots | $rss_kb kB | $b_rss_kb kB |"
    echo "| of which anonymous | $anon_kb kB | $b_anon_kb kB |"
    echo "| of which file-backed | $file_kb kB | $b_file_kb kB |"
    echo "| Threads, idle | $threads | $b_threads |"
    echo "| CPU over ${idle_secs}s idle | ${cpu_pct}% | ${b_cpu_pct}% |"
    if [ -n "${b_rps:-}" ]; then
      echo "| /api/status, $conns connections | $d_rps req/s, p99 $d_p99 ms | $b_rps req/s, p99 $b_p99 ms |"
      echo "| /api/status, 1 connection | $d1_rps req/s, p99 $d1_p99 ms | $b1_rps req/s, p99 $b1_p99 ms |"
    fi
  fi
  if [ -n "$turn_ok" ] && [ -n "$b_turn_ok" ]; then
    echo "| Runner exit to next runner listening, jobs of $(tv job_ms) ms (median, p95) | $(tv turnaround_median), $(tv turnaround_p95) ms | $(tvb turnaround_median), $(tvb turnaround_p95) ms |"
    echo "| The same, jobs that end as they begin (median, p95) | $(tv quick_turnaround_median), $(tv quick_turnaround_p95) ms | $(tvb quick_turnaround_median), $(tvb quick_turnaround_p95) ms |"
    echo "| Exit to registration request, jobs of $(tv job_ms) ms (median) | $(tv copy_median) ms | $(tvb copy_median) ms |"
    echo "| The same, jobs that end as they begin (median) | $(tv quick_copy_median) ms | $(tvb quick_copy_median) ms |"
    echo "| Daemon's own share (median) | $(tv daemon_share_median) ms | $(tvb daemon_share_median) ms |"
  fi
  echo
}
