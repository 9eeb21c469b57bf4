# shellcheck shell=bash
# The whole report, docs/benchmarks.md, from every part's figures.

# Writes the report: the machine, the goals, the daemon's figures, the app's and the
# comparison's sections, and the sections kept from the last report.
bench_write_report() {
  mem_total=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
  cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  version=$("$skeldrin" version 2>/dev/null | head -n 1)
  load=$(cut -d ' ' -f 1-3 /proc/loadavg)
  mkdir -p docs
  {
    echo "# Benchmarks"
    echo
    echo "Produced by \`scripts/bench\`: the release \`skeldrin serve\` runs against the fake GitHub API"
    echo "and the fake runner distribution (\`tests/support\`), everything on 127.0.0.1 with a"
    echo "temporary HOME. The distribution comes over https under a certificate authority made for the"
    echo "run, which only the daemon trusts (its own mount namespace holds the one certificate bundle"
    echo "with it). The load generator runs on the same machine and competes for its cores."
    echo
    echo "## Machine"
    echo
    echo "| | |"
    echo "|---|---|"
    echo "| Date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
    echo "| CPU | ${cpu_model:-unknown}, $(nproc) cores (nproc) |"
    echo "| Memory | $mem_total |"
    echo "| Kernel | $(uname -r) |"
    echo "| Build | release preset, ${version:-skeldrin} |"
    echo "| Load average at the start | $load_start |"
    echo "| Load average at the end | $load (other work on the machine shows here) |"
    echo "| Commit | $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet 2>/dev/null || echo ' (uncommitted changes)') |"
    echo
    echo "## Goals"
    echo
    echo "| Goal | Measured | Result |"
    echo "|---|---|---|"
    if [ -n "$status_ok" ]; then
      half=$(awk -v n="$n_rps" 'BEGIN { printf "%.0f", n / 2 }')
      echo "| Status throughput at least half of nginx's static serve | $d_rps vs $n_rps req/s (half: $half) | $(verdict "$d_rps >= $n_rps / 2") |"
      sratio=$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", d / n }')
      echo "| Status throughput at least 0.8x of nginx at $conns connections | ${sratio}x | $(verdict "$sratio >= 0.8") |"
      echo "| Status throughput at least 1.0x of nginx at $conns connections | ${sratio}x | $(verdict "$sratio >= 1.0") |"
      echo "| Status p99 latency no worse than nginx's at $conns connections | $d_p99 vs $n_p99 ms | $(verdict "$d_p99 <= $n_p99") |"
      echo "| Resident memory at most 25 MB with $slots idle slots | $((rss_kb / 1024)) MB idle ($rss_kb kB) | $(verdict "$rss_kb <= 25600") |"
      echo "| Resident memory under 20 MB with $slots slots | $((rss_kb / 1024)) MB idle ($rss_kb kB; $floor_kb kB of it is loading the program) | $(verdict "$rss_kb < 20480") |"
      echo "| Idle CPU under 1% of one core | ${cpu_pct}% over ${idle_secs}s | $(verdict "$cpu_pct < 1") |"
    else
      echo "| Status throughput, memory, idle CPU | not measured: the daemon did not come up | - |"
    fi
    if [ -n "$turn_ok" ]; then
      echo "| Daemon share of the turnaround under 20 ms | $(tv daemon_share_median) ms median, $(tv daemon_share_p95) ms p95 | $(verdict "$(tv daemon_share_median) < 20") |"
      floor=$(awk -v c="$(tv floor_cp_median)" -v r="$(tv floor_remove_median)" 'BEGIN { printf "%.3f", c + r }')
      ratio=$(awk -v t="$(tv quick_turnaround_median)" -v f="$floor" 'BEGIN { printf "%.2f", t / f }')
      echo "| Turnaround at most 0.8x of the \`cp -a\` + removal floor | $(tv quick_turnaround_median) ms vs $floor ms median (${ratio}x; jobs that end as they begin) | $(verdict "$ratio <= 0.8") |"
      ratio=$(awk -v t="$(tv turnaround_median)" -v f="$floor" 'BEGIN { printf "%.2f", t / f }')
      echo "| Turnaround with the next copy ready at most 0.25x of the floor | $(tv turnaround_median) ms vs $floor ms median (${ratio}x; jobs of $(tv job_ms) ms, $(tv spare_ready_cycles) of $(tv cycles) ended with the copy ready) | $(verdict "$ratio <= 0.25") |"
    else
      echo "| Daemon share of the turnaround under 20 ms | not measured | - |"
    fi
    echo
    bench_before_section
    if [ -n "$status_ok" ]; then
      echo "## /api/status under load"
      echo
      echo "$slots slots, all idle; $events events in the document ($status_bytes bytes)."
      echo "\`wrk -t 4 -c $conns -d ${wrk_secs}s --latency\`; nginx serves the same document as a static"
      echo "file (\`worker_processes auto\`, access log off). The daemon logs every request and serves"
      echo "a rendering of the status that is at most 100 ms old."
      if [ -n "$server_cpus$client_cpus" ]; then
        echo "The servers ran on cores ${server_cpus:-any} and wrk on cores ${client_cpus:-any} (taskset)."
      fi
      echo
      echo "| Server | Connections | Requests/s | p50 latency | p99 latency | Errors |"
      echo "|---|---|---|---|---|---|"
      echo "| skeldrin /api/status | $conns | $d_rps | $d_p50 ms | $d_p99 ms | $d_err |"
      echo "| nginx static file | $conns | $n_rps | $n_p50 ms | $n_p99 ms | $n_err |"
      echo "| skeldrin /api/status | 1 | $d1_rps | $d1_p50 ms | $d1_p99 ms | $d1_err |"
      echo "| nginx static file | 1 | $n1_rps | $n1_p50 ms | $n1_p99 ms | $n1_err |"
      echo
      echo "## Resident memory and CPU"
      echo
      echo "| | |"
      echo "|---|---|"
      echo "| VmRSS, $slots idle slots | $rss_kb kB |"
      echo "| of which anonymous (heap, stacks) | $anon_kb kB |"
      echo "| of which file-backed (the program and its shared libraries) | $file_kb kB |"
      echo "| PSS (shared pages divided among their users) | $pss_kb kB |"
      echo "| Private pages (USS) | $uss_kb kB |"
      echo "| VmRSS of \`skeldrin version\` (same binary and libraries, nothing running) | $floor_kb kB |"
      echo "| VmRSS after the load | $rss_after_kb kB |"
      echo "| VmHWM (peak) | $hwm_kb kB |"
      echo "| Threads, idle | $threads |"
      echo "| Threads right after the load (HTTP workers end after 10 s idle) | $threads_after |"
      echo "| CPU (utime+stime) over ${idle_secs}s idle | ${cpu_pct}% of one core |"
      echo
      echo "The file-backed part is the program and the shared libraries it links (libcurl with its"
      echo "TLS, LDAP and SSH back ends, libarchive with libxml2 and ICU, libsecret with GLib, Avahi"
      echo "with D-Bus): \`skeldrin version\` maps the same pages before doing anything, so that part"
      echo "does not shrink with the daemon's own work. The anonymous part holds one small stack per"
      echo "thread (each slot has its own threads) and the heap."
      echo
    fi
    echo "## Turnaround"
    echo
    if [ -n "$turn_ok" ]; then
      echo "One slot, serving a fake runner distribution of a real runner's size (about 180 MB in"
      echo "5,000 files; the status and memory runs above use the small one, as 32 slots of 180 MB"
      echo "would measure the disk). Each fake runner prints \"Listening for Jobs\", runs a job until the bench cues"
      echo "it, finishes it and marks its exit in its control folder as its last step. The bench times"
      echo "from that mark to the next runner of the slot listening (inotify). The daemon makes the"
      echo "slot's next copy while a job runs: $(tv cycles) cycles hold each job $(tv job_ms) ms, as real"
      echo "jobs run for seconds ($(tv spare_ready_cycles) of them ended with the next copy ready), then"
      echo "$(tv quick_cycles) end each job as it begins, before the copy is made ($(tv quick_spare_ready_cycles) with it ready)."
      echo "The split ($(tv split_cycles) and $(tv quick_split_cycles) cycles with every mark) joins the daemon's own event"
      echo "times with outside marks: the slot's copy begun after the exit (inotify on the folder where the"
      echo "daemon makes a copy before renaming it into \"slots\"; none when the copy was made during the job,"
      echo "$(tv copy_split_cycles) and $(tv quick_copy_split_cycles) cycles with one) and the generate-jitconfig request arriving at, and its answer leaving, a"
      echo "forwarding stop the bench puts between the daemon and the fake API (wall clock, same"
      echo "machine). Medians and p95s are per row, so they do not add up exactly."
      echo
      echo "| Step | Next copy ready: median (ms) | p95 (ms) | Jobs that end as they begin: median (ms) | p95 (ms) | Counted as |"
      echo "|---|---|---|---|---|---|"
      trow() { echo "| $1 | $(tv "$2_median") | $(tv "$2_p95") | $(tv "quick_$2_median") | $(tv "quick_$2_p95") | $3 |"; }
      trow "Runner exit to next runner listening" turnaround total
      trow "exit → \"exited\" event (the daemon sees the exit)" exit_to_exited_event daemon
      trow "\"exited\" → slot copy begun (disk and distribution checks, old copy set aside for removal behind the slot)" exited_to_slot_folder copy
      trow "slot copy begun → registration request arrives (distribution copied and renamed in, request sent)" slot_folder_to_registration copy
      trow "registration request → answer (generate-jitconfig, through the forwarding stop)" registration registration
      trow "answer → \"provisioned\" event" registration_to_provisioned daemon
      trow "\"provisioned\" → \"started\" (the runner process spawned)" provisioned_to_started daemon
      trow "\"started\" → runner listening (fake runner start-up)" started_to_listening runner
      echo
      echo "| Share | Next copy ready: median (ms) | p95 (ms) | Jobs that end as they begin: median (ms) | p95 (ms) |"
      echo "|---|---|---|---|---|"
      srow() { echo "| $1 | $(tv "$2_median") | $(tv "$2_p95") | $(tv "quick_$2_median") | $(tv "quick_$2_p95") |"; }
      srow "Exit seen to registration request (checks, the copy or the rename of the one made ahead)" copy
      srow "Registration call" registration
      srow "Daemon's own share (the rows counted as daemon, per cycle)" daemon_share
      echo
      echo "Floors and copy methods, measured by the bench on the same distribution, each cycle in turn:"
      echo
      echo "| Floor | Median (ms) | p95 (ms) |"
      echo "|---|---|---|"
      echo "| \`cp -a\` of the distribution | $(tv floor_cp_median) | $(tv floor_cp_p95) |"
      echo "| The daemon's copy on one thread (FICLONE where the file system clones, else \`copy_file_range\`) | $(tv copy_one_thread_median) | $(tv copy_one_thread_p95) |"
      echo "| The daemon's copy spread over $(tv copy_threads) workers (what a slot uses) | $(tv copy_spread_median) | $(tv copy_spread_p95) |"
      echo "| Removing that copy (in process) | $(tv floor_remove_median) | $(tv floor_remove_p95) |"
      echo "| One generate-jitconfig call straight to the fake API | $(tv floor_registration_median) | $(tv floor_registration_p95) |"
      echo "| Bare process spawn (\`/bin/true\`) | $(tv floor_spawn_median) | $(tv floor_spawn_p95) |"
      echo "| Fake runner from spawn to listening | $(tv floor_runner_start_median) | $(tv floor_runner_start_p95) |"
      echo
      echo "The copy rows include the daemon's disk and distribution checks before the copy and"
      echo "the building and sending of the registration request after it: the bench cannot see"
      echo "those apart without help from the daemon, so the daemon's share leaves them out. The"
      echo "spawn is the daemon's own work and stays in its share; the bare spawn beside it is its"
      echo "floor. The registration row includes the forwarding stop's own loopback hop; the"
      echo "straight call beside it does not."
    else
      echo "Not measured in this run."
    fi
    echo
    if [ -s "$redact_section" ]; then
      cat "$redact_section"
      echo
    fi
    cat "$app_section"
    if [ -s "$compare_section" ]; then
      echo
      cat "$compare_section"
    fi
    if grep -qxF "$kept_marker" "$report" 2>/dev/null; then
      echo
      awk -v m="$kept_marker" 'kept || $0 == m { kept = 1; print }' "$report"
    fi
  } >"$report.new"
  mv "$report.new" "$report"
  log "wrote $report"
  cat "$report"
}
