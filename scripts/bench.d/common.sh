# shellcheck shell=bash
# The settings every part reads (from the environment), the report's section markers, the
# run's folder and its clean-up, and the helpers every part uses.

slots=${BENCH_SLOTS:-32}
idle_secs=${BENCH_IDLE_SECONDS:-60}
wrk_secs=${BENCH_WRK_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
cycles=${BENCH_CYCLES:-60}
job_ms=${BENCH_JOB_MS:-3000}
only=${BENCH_ONLY:-}
# Core lists for taskset: the servers (the bench env with its daemon, nginx) and wrk apart, so
# that the load generator does not take the servers' cores. Empty: no pinning.
server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
on_server_cpus=()
on_client_cpus=()
[ -n "$server_cpus" ] && on_server_cpus=(taskset -c "$server_cpus")
[ -n "$client_cpus" ] && on_client_cpus=(taskset -c "$client_cpus")
# The day runs inside the comparison's set-up; alone it prints its figures and leaves the report.
day_only=
[ "$only" = day ] && only=compare day_only=1
report=docs/benchmarks.md
# Sections below this line are measurements made by hand (before and after a change); a run keeps
# them as they stand.
kept_marker='<!-- Kept by scripts/bench: measurements made by hand -->'
# The app's benchmarks sit between these two lines, so BENCH_ONLY=app can replace them alone.
app_begin='<!-- The app: written by scripts/bench -->'
app_end='<!-- End of the app -->'
# And the app beside the browser between these.
cmp_begin='<!-- The app beside the browser: written by scripts/bench -->'
cmp_end='<!-- End of the app beside the browser -->'
# And the redactor's speed between these.
redact_begin='<!-- The redactor: written by scripts/bench -->'
redact_end='<!-- End of the redactor -->'

log() { echo "bench: $*" >&2; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "not met"; fi; }

# The app's benchmarks run under real-time scheduling when asked (BENCH_REALTIME).
realtime=()
[ -n "${BENCH_REALTIME:-}" ] && realtime=(chrt -f 10)
google_bench() { "${realtime[@]}" "$@" --benchmark_format=csv 2>/dev/null | tail -n +2; }

# The run's own folder, removed at the end with every process the run started.
bench_make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/skeldrin-bench-XXXXXX")
  env_pid=
  b_env_pid=
  nginx_pid=
  load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
  app_section=$work/app.md
  redact_section=$work/redact.md
  compare_section=$work/compare.md
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Checks REV ($1) out at $2 for a benchmark to build what it names ($3) as it was there; says so,
# or why it cannot.
bench_checkout_before() {
  log "building $3 of $1 to compare with"
  git worktree add --detach -f "$2" "$1" >/dev/null 2>&1 && return 0
  log "cannot check out $1; no comparison"
  return 1
}

cleanup() {
  [ "$(type -t cmp_stop_all)" = function ] && cmp_stop_all
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  if [ -n "$env_pid" ]; then
    kill -TERM "$env_pid" 2>/dev/null
    wait "$env_pid" 2>/dev/null
  fi
  [ "$(type -t bench_before_stop)" = function ] && bench_before_stop
  rm -rf "$work"
}


# Puts the section file $3 in the report in place of the lines from $1 to $2; a report without
# them gets it before the line $4, or at its end.
replace_section() {
  if grep -qxF "$1" "$report" 2>/dev/null; then
    awk -v b="$1" -v e="$2" -v f="$3" '
      $0 == b { while ((getline line < f) > 0) print line; skip = 1; next }
      skip && $0 == e { skip = 0; next }
      !skip { print }' "$report" >"$report.new"
  elif grep -qxF "$4" "$report" 2>/dev/null; then
    awk -v m="$4" -v f="$3" '
      $0 == m { while ((getline line < f) > 0) print line; print "" } { print }' \
      "$report" >"$report.new"
  else
    { cat "$report" 2>/dev/null; echo; cat "$3"; } >"$report.new"
  fi
  mv "$report.new" "$report"
}
