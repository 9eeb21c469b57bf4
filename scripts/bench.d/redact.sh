# shellcheck shell=bash
# The redactor's speed (a realistic job log, whole and line by line, and the worst inputs found,
# in MB/s) and the memory of a process that holds one.

# BENCH_REDACT_BEFORE=REV: the same benchmark program built against REV's redactor (its release
# libraries, linked as this tree's are), so the report sets the two side by side.
bench_redact_build_before() {
  before_bin=
  [ -n "${BENCH_REDACT_BEFORE:-}" ] || return 0
  local src=$work/redact-before-src out=$work/redact-before-build
  bench_checkout_before "$BENCH_REDACT_BEFORE" "$src" "the redactor" || return 0
  if cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$out" --target skeldrin_redact skeldrin_base >/dev/null &&
    c++ -std=c++23 -O3 -DNDEBUG -I"$src" bench/redact_bench.cpp \
      "$out/internal/redact/libskeldrin_redact.a" "$out/internal/base/libskeldrin_base.a" \
      -lfmt -lcrypto -lre2 -pthread -o "$work/skeldrin-redact-bench-before"; then
    before_bin=$work/skeldrin-redact-bench-before
  else
    log "building $BENCH_REDACT_BEFORE's redactor failed; no comparison"
  fi
  git worktree remove --force "$src" >/dev/null 2>&1
}

# Each key's better value of two runs: the larger speed, the smaller memory.
bench_redact_best() {
  awk -F= 'FNR == NR { a[$1] = $2; next }
    $1 ~ /_mb_per_s$/ && $2 + 0 < a[$1] + 0 { $2 = a[$1] }
    $1 ~ /_kb$/ && $2 + 0 > a[$1] + 0 { $2 = a[$1] }
    { print $1 "=" $2 }' "$1.1" "$1.2" >"$1"
}

# Cleans the texts of skeldrin-redact-bench and renders the report's section of the redactor.
bench_redact() {
  redact_ok=
  bench_redact_build_before
  log "the redactor on a 16 MB job log and its worst inputs"
  redact_ok=1
  for round in 1 2; do
    if [ -n "$before_bin" ] && ! "$before_bin" >"$work/redact-before.out.$round" 2>>"$work/redact.err"; then
      log "$BENCH_REDACT_BEFORE's redactor failed its benchmark; no comparison"
      before_bin=
    fi
    "$build/bench/skeldrin-redact-bench" >"$work/redact.out.$round" 2>>"$work/redact.err" || redact_ok=
  done
  if [ -n "$redact_ok" ]; then
    bench_redact_best "$work/redact.out"
    [ -n "$before_bin" ] && bench_redact_best "$work/redact-before.out"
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
      echo "with its admin token held; the best of 3 rounds in each of two runs, measured"
      echo "$(date -u '+%Y-%m-%d %H:%M UTC') with a load average of $(cut -d ' ' -f 1 /proc/loadavg) on $(nproc) cores. The job log is $(($(rv log_bytes) >> 20)) MB of a runner's timestamped lines (steps, compiler"
      echo "output, test and coloured output, JSON records, requests, paths, links, hashes, the odd unmasked"
      echo "token). The worst inputs are"
      echo "$(($(rv worst_bytes) >> 20)) MB each: backslashes (each may open an escape), a line break after every character"
      echo "(each a seam), runs of both in turn, JSON members named for a secret whose values"
      echo "open and never close, and YAML whose every line names a secret (list items, lists under"
      echo "a name, one anchor's name anchored again and aliased, deeper names, quotes never closed)."
      if [ -n "$before_bin" ]; then
        echo "Beside it, the same program built against the redactor of $(git rev-parse --short "$BENCH_REDACT_BEFORE"),"
        echo "its runs taken in turn with this one's."
      fi
      echo
      row() {
        if [ -n "$before_bin" ]; then
          echo "| $1 | $(rv "$2") | $(rv "$2" redact-before) |"
        else
          echo "| $1 | $(rv "$2") |"
        fi
      }
      if [ -n "$before_bin" ]; then
        echo "| Input | MB/s | MB/s at $(git rev-parse --short "$BENCH_REDACT_BEFORE") |"
        echo "|---|---|---|"
      else
        echo "| Input | MB/s |"
        echo "|---|---|"
      fi
      row "Job log" log_mb_per_s
      row "Job log, line by line" log_lines_mb_per_s
      row "Backslashes" backslashes_mb_per_s
      row "A line break after every character" breaks_mb_per_s
      row "Runs of backslashes and breaks in turn" both_mb_per_s
      row "Values that open and never close" opened_mb_per_s
      row "Documents whose every line names a secret" documents_mb_per_s
      row "The worst of them" worst_mb_per_s
      echo
      mb() { awk -v kb="$(rv redactor_peak_kb "$1")" 'BEGIN { printf "%.1f", kb / 1024 }'; }
      echo -n "A process holding one redactor, after its first lines, peaks at $(mb redact) MB"
      if [ -n "$before_bin" ]; then
        echo " ($(mb redact-before) MB at $(git rev-parse --short "$BENCH_REDACT_BEFORE"))."
      else
        echo "."
      fi
    else
      echo "Not measured in this run."
    fi
    echo "$redact_end"
  } >"$redact_section"
}

# The value of key $1 in the benchmark's output ($2: redact, or redact-before for the comparison).
rv() { sed -n "s/^$1=//p" "$work/${2:-redact}.out"; }

# BENCH_ONLY=redact: the redactor's section replaces its place in the report.
bench_redact_write_report() {
  replace_section "$redact_begin" "$redact_end" "$redact_section" "$app_begin"
  log "wrote the redactor's section of $report"
  cat "$redact_section"
}
