# shellcheck shell=bash
# The redactor's speed (a realistic job log, whole and line by line, and the worst inputs found,
# in MB/s) and the memory of a process that holds one.

# Cleans the texts of skeldrin-redact-bench and renders the report's section of the redactor.
bench_redact() {
  redact_ok=
  log "the redactor on a 16 MB job log and its worst inputs"
  if "$build/bench/skeldrin-redact-bench" >"$work/redact.out" 2>"$work/redact.err"; then
    redact_ok=1
  else
    log "the redactor's benchmark failed:"
    cat "$work/redact.err" >&2
  fi
  {
    echo "$redact_begin"
    echo "## The redactor"
    echo
    if [ -n "$redact_ok" ]; then
      echo "\`skeldrin-redact-bench\` (release build): one \`Redactor::String\` call over each text, as"
      echo "the daemon cleans a text, and over each line of the job log, as it cleans a runner's output,"
      echo "with its admin token held; the best of 3 rounds, measured"
      echo "$(date -u '+%Y-%m-%d %H:%M UTC') with a load average of $(cut -d ' ' -f 1 /proc/loadavg) on $(nproc) cores. The job log is $(($(rv log_bytes) >> 20)) MB of a runner's timestamped lines (steps, compiler"
      echo "output, test and coloured output, JSON records, requests, paths, links, hashes, the odd unmasked"
      echo "token). The worst inputs are"
      echo "$(($(rv worst_bytes) >> 20)) MB each: backslashes (each may open an escape), a line break after every character"
      echo "(each a seam), runs of both in turn, and JSON members named for a secret whose values"
      echo "open and never close."
      echo
      echo "| Input | MB/s |"
      echo "|---|---|"
      echo "| Job log | $(rv log_mb_per_s) |"
      echo "| Job log, line by line | $(rv log_lines_mb_per_s) |"
      echo "| Backslashes | $(rv backslashes_mb_per_s) |"
      echo "| A line break after every character | $(rv breaks_mb_per_s) |"
      echo "| Runs of backslashes and breaks in turn | $(rv both_mb_per_s) |"
      echo "| Values that open and never close | $(rv opened_mb_per_s) |"
      echo "| The worst of them | $(rv worst_mb_per_s) |"
      echo
      echo "A process holding one redactor, after its first lines, peaks at $(awk -v kb="$(rv redactor_peak_kb)" 'BEGIN { printf "%.1f", kb / 1024 }') MB."
    else
      echo "Not measured in this run."
    fi
    echo "$redact_end"
  } >"$redact_section"
}

rv() { sed -n "s/^$1=//p" "$work/redact.out"; }

# BENCH_ONLY=redact: the redactor's section replaces its place in the report.
bench_redact_write_report() {
  replace_section "$redact_begin" "$redact_end" "$redact_section" "$app_begin"
  log "wrote the redactor's section of $report"
  cat "$redact_section"
}
