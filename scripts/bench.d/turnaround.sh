# shellcheck shell=bash
# A runner's turnaround: from its exit to the next runner of the slot listening.

# One slot's turnaround (BENCH_CYCLES cycles of jobs of BENCH_JOB_MS, then as many that end as
# they begin; 0 skips it).
bench_turnaround() {
  turn_ok=
  if [ "$cycles" -gt 0 ]; then
    log "turnaround over $cycles cycles"
    if "$envbin" turnaround --cycles "$cycles" --job-ms "$job_ms" >"$work/turn.out" \
      2>"$work/turn.err"; then
      turn_ok=1
    else
      log "turnaround failed:"
      cat "$work/turn.err" >&2
    fi
  fi
  bench_before_turnaround
}

tv() { sed -n "s/^$1=//p" "$work/turn.out"; }
