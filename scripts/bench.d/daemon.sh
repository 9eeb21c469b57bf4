# shellcheck shell=bash
# The daemon's figures: idle memory, threads and CPU, and /api/status under load beside
# nginx serving the same document.

# A loopback port nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || {
      echo "$p"
      return
    }
  done
}

# wrk's requests per second, median and p99 latency (ms) as "rps p50 p99 errors".
wrk_run() {
  local out c=${2:-$conns} t=4
  [ "$c" -lt 4 ] && t=$c
  out=$("${on_client_cpus[@]}" wrk -t "$t" -c "$c" -d "${wrk_secs}s" --latency "$1" 2>&1)
  echo "$out" >>"$work/wrk.log"
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { err += $5 }
    /Socket errors:/ { err += 1 }
    END { printf "%s %s %s %d\n", rps, p50, p99, err }'
}

# utime + stime in clock ticks (fields 14 and 15, counted after the command name).
proc_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# A field of /proc/<pid>/status (in kB, or a count such as Threads) or of smaps_rollup.
proc_status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
proc_rollup_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }

# The bench env's daemon with BENCH_SLOTS slots; status_ok once it is ready.
bench_daemon_start() {
  log "starting the daemon with $slots slots"
  "${on_server_cpus[@]}" "$envbin" serve --slots "$slots" --events 200 --status-file "$work/www/status.json" \
    >"$work/env.out" 2>"$work/env.err" &
  env_pid=$!
  bench_before_start
  mkdir -p "$work/www"
  for _ in $(seq 600); do
    grep -q '^ready$' "$work/env.out" 2>/dev/null && break
    kill -0 "$env_pid" 2>/dev/null || break
    sleep 0.5
  done
  status_ok=
  if grep -q '^ready$' "$work/env.out" 2>/dev/null; then
    status_ok=1
    endpoint=$(sed -n 's/^endpoint=//p' "$work/env.out")
    daemon_pid=$(sed -n 's/^pid=//p' "$work/env.out")
    status_bytes=$(sed -n 's/^status_bytes=//p' "$work/env.out")
    events=$(sed -n 's/^events=//p' "$work/env.out")
  else
    log "the daemon did not come up:"
    cat "$work/env.err" >&2
  fi
  bench_before_ready
}

# Its memory, threads and CPU while idle; BENCH_ONLY=idle prints them and ends the run.
bench_daemon_idle() {
  rss_kb= hwm_kb= cpu_pct= threads= rss_after_kb= anon_kb= file_kb= pss_kb= uss_kb= floor_kb=
  threads_after=
  [ -n "$status_ok" ] || return 0
  log "idle for ${idle_secs}s"
  tck=$(getconf CLK_TCK)
  t0=$(proc_ticks "$daemon_pid")
  bench_before_idle_start
  s0=$(date +%s.%N)
  sleep "$idle_secs"
  t1=$(proc_ticks "$daemon_pid")
  s1=$(date +%s.%N)
  bench_before_idle_end
  rss_kb=$(proc_status_kb "$daemon_pid" VmRSS)
  threads=$(proc_status_kb "$daemon_pid" Threads)
  anon_kb=$(proc_status_kb "$daemon_pid" RssAnon)
  file_kb=$(proc_status_kb "$daemon_pid" RssFile)
  pss_kb=$(proc_rollup_kb "$daemon_pid" Pss)
  uss_kb=$(awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { s += $2 } END { print s }' \
    "/proc/$daemon_pid/smaps_rollup")
  # What loading the same binary and its libraries costs before it does anything.
  floor_kb=unknown
  [ -x /usr/bin/time ] &&
    floor_kb=$( { /usr/bin/time -f '%M' "$skeldrin" version >/dev/null; } 2>&1 | tail -n 1)
  cpu_pct=$(awk -v a="$t0" -v b="$t1" -v s0="$s0" -v s1="$s1" -v hz="$tck" \
    'BEGIN { printf "%.2f", (b - a) / hz / (s1 - s0) * 100 }')
  if [ "$only" = idle ]; then
    printf 'slots=%s\nidle_seconds=%s\nrss_kb=%s\nanon_kb=%s\nfile_kb=%s\npss_kb=%s\n' \
      "$slots" "$idle_secs" "$rss_kb" "$anon_kb" "$file_kb" "$pss_kb"
    printf 'uss_kb=%s\nfloor_kb=%s\nthreads=%s\ncpu_pct=%s\n' \
      "$uss_kb" "$floor_kb" "$threads" "$cpu_pct"
    bench_before_print_idle
    exit 0
  fi
}

# wrk on /api/status, then with one keep-alive connection.
bench_daemon_load() {
  log "wrk on /api/status ($conns connections, ${wrk_secs}s)"
  read -r d_rps d_p50 d_p99 d_err < <(wrk_run "$endpoint")
  bench_before_load
  # One keep-alive connection shows the per-request latency without queueing.
  read -r d1_rps d1_p50 d1_p99 d1_err < <(wrk_run "$endpoint" 1)
  bench_before_load1
  rss_after_kb=$(proc_status_kb "$daemon_pid" VmRSS)
  hwm_kb=$(proc_status_kb "$daemon_pid" VmHWM)
  threads_after=$(proc_status_kb "$daemon_pid" Threads)
}

# nginx serving the same document as a static file, under the same load.
bench_nginx() {
  # nginx's workers drop root: let them read the document.
  chmod 0755 "$work" "$work/www"
  chmod 0644 "$work/www/status.json"
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/status { try_files /status.json =404; }
  }
}
EOF
  "${on_server_cpus[@]}" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
    2>>"$work/nginx/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.1
  done
  log "wrk on nginx serving the same document"
  read -r n_rps n_p50 n_p99 n_err < <(wrk_run "http://127.0.0.1:$nginx_port/api/status")
  read -r n1_rps n1_p50 n1_p99 n1_err < <(wrk_run "http://127.0.0.1:$nginx_port/api/status" 1)
  kill -TERM "$nginx_pid" 2>/dev/null
  wait "$nginx_pid" 2>/dev/null
  nginx_pid=
}

bench_daemon_stop() {
  kill -TERM "$env_pid" 2>/dev/null
  wait "$env_pid" 2>/dev/null
  env_pid=
}
