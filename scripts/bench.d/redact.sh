# shellcheck shell=bash
# The redactor's speed (a job log, whole and line by line, the worst inputs found, and logs of
# several mixes, in MB/s) and the memory of a process that holds one, beside the redactors of
# two other commits measured in turn in the same run.

# The commits set beside this tree: the one before (BENCH_REDACT_BEFORE, HEAD~) and a fixed
# reference (BENCH_REDACT_REFERENCE, c3885e9); either set empty is left out.
redact_revs=()
redact_bins=()

# The benchmark program of this tree built against REV's redactor (its release libraries, linked
# as this tree's are) at $work/skeldrin-redact-bench-$2; fails when REV cannot be built.
bench_redact_build_at() {
  local rev=$1 src=$work/redact-$2-src out=$work/redact-$2-build bin=$work/skeldrin-redact-bench-$2
  bench_checkout_before "$rev" "$src" "the redactor" || return 1
  local ok='' said=$work/redact-$2-build.log
  if cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKELDRIN_APP=OFF \
    -DSKELDRIN_BENCHMARKS=OFF >"$said" 2>&1 &&
    cmake --build "$out" --target skeldrin_redact skeldrin_base >>"$said" 2>&1 &&
    c++ -std=c++23 -O3 -DNDEBUG -I"$src" bench/redact_bench.cpp \
      "$out/internal/redact/libskeldrin_redact.a" "$out/internal/base/libskeldrin_base.a" \
      -lfmt -lcrypto -lre2 -pthread -o "$bin" >>"$said" 2>&1; then
    ok=1
  else
    log "building $rev's redactor failed; no comparison with it:"
    tail -n 20 "$said" >&2
  fi
  git worktree remove --force "$src" >/dev/null 2>&1
  rm -rf "$out"
  [ -n "$ok" ]
}

# The programs measured: this tree's first, then each commit's that builds, each commit once.
bench_redact_programs() {
  redact_revs=(HEAD)
  redact_bins=("$build/bench/skeldrin-redact-bench")
  local rev full seen i=0
  for rev in "${BENCH_REDACT_BEFORE-HEAD~}" "${BENCH_REDACT_REFERENCE-c3885e9}"; do
    [ -n "$rev" ] || continue
    full=$(git rev-parse --verify -q "$rev^{commit}") || {
      log "no commit $rev; no comparison with it"
      continue
    }
    for seen in "${redact_revs[@]:1}"; do
      [ "$(git rev-parse "$seen^{commit}")" = "$full" ] && continue 2
    done
    i=$((i + 1))
    if bench_redact_build_at "$rev" "$i"; then
      redact_revs+=("$rev")
      redact_bins+=("$work/skeldrin-redact-bench-$i")
    fi
  done
}

# Each key's better value of two runs: the larger speed, the smaller memory.
bench_redact_best() {
  awk -F= 'FNR == NR { a[$1] = $2; next }
    $1 ~ /mb_per_s$/ && $2 + 0 < a[$1] + 0 { $2 = a[$1] }
    $1 ~ /_kb$/ && $2 + 0 > a[$1] + 0 { $2 = a[$1] }
    { print $1 "=" $2 }' "$1.1" "$1.2" >"$1"
}

# The mixes to measure: BENCH_REDACT_MIXES, or all that the program writes.
bench_redact_write_mixes() {
  mkdir -p "$work/mixes"
  "$build/bench/skeldrin-redact-bench" write "$work/mixes" >"$work/mixes.txt" || return 1
  redact_mixes=()
  local name
  for name in ${BENCH_REDACT_MIXES:-$(cut -d = -f 1 "$work/mixes.txt")}; do
    if grep -q "^$name=" "$work/mixes.txt"; then
      redact_mixes+=("$name")
    else
      log "no mix named $name (the mixes: $(cut -d = -f 1 "$work/mixes.txt" | tr '\n' ' '))"
    fi
  done
}

# Runs program $1 of the list (an index) on everything, the run's number $2 in the file names;
# fails when a measure failed.
bench_redact_run() {
  local i=$1 round=$2 bin=${redact_bins[$1]} mix mode ok=0
  if [ -z "${BENCH_REDACT_MIXES_ONLY:-}" ]; then
    "$bin" >"$work/redact-$i.out.$round" 2>>"$work/redact.err" || ok=1
  fi
  for mix in "${redact_mixes[@]}"; do
    for mode in whole lines; do
      "$bin" "$mode" "$work/mixes/$mix.log" 2>>"$work/redact.err" |
        sed "s/^/${mix}_${mode}_/" >>"$work/redact-$i.out.$round"
      [ "${PIPESTATUS[0]}" -eq 0 ] || ok=1
    done
  done
  return $ok
}

# Cleans the texts with each program in turn, twice, and renders the report's section.
bench_redact() {
  redact_ok=
  redact_mixes=()
  bench_redact_programs
  if ! bench_redact_write_mixes; then
    log "the mixed logs could not be written"
    redact_mixes=()
  fi
  local what="${#redact_mixes[@]} mixed logs"
  [ -z "${BENCH_REDACT_MIXES_ONLY:-}" ] && what="a ${BENCH_REDACT_LOG_MB:-16} MB job log, its worst inputs and $what"
  log "the redactor on $what${redact_revs[1]:+, beside ${redact_revs[*]:1}}"
  redact_ok=1
  local round i
  for round in 1 2; do
    for i in "${!redact_bins[@]}"; do
      : >"$work/redact-$i.out.$round"
      bench_redact_run "$i" "$round" && continue
      if [ "$i" -eq 0 ]; then
        redact_ok=
      else
        log "${redact_revs[$i]}'s redactor failed a measure; its figures may be missing"
      fi
    done
  done
  if [ -n "$redact_ok" ]; then
    for i in "${!redact_bins[@]}"; do bench_redact_best "$work/redact-$i.out"; done
  else
    log "the redactor's benchmark failed:"
    cat "$work/redact.err" >&2
  fi
  bench_redact_section >"$redact_section"
}

# The value of key $1 in the output of program $2 (an index; 0, this tree's, unless given).
rv() { sed -n "s/^$1=//p" "$work/redact-${2:-0}.out"; }

# The commit a program's figures are of, as the table names it.
redact_label() {
  if [ "$1" -eq 0 ]; then
    echo "this tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- internal/redact 2>/dev/null || echo ', changed'))"
  else
    git rev-parse --short "${redact_revs[$1]}"
  fi
}

# Key $1's value in MB of each program, then ratio of this tree's to the last program's.
redact_cells() {
  local i n=${#redact_bins[@]} last
  for i in "${!redact_bins[@]}"; do
    echo -n " $(rv "$1" "$i") |"
  done
  if [ "$n" -gt 1 ]; then
    last=$(rv "$1" $((n - 1)))
    echo -n " $(awk -v a="$(rv "$1")" -v b="$last" 'BEGIN { if (a != "" && b + 0 > 0) printf "%.2fx", a / b; else printf "-" }') |"
  fi
}
redact_mb_cells() {
  local i
  for i in "${!redact_bins[@]}"; do
    echo -n " $(awk -v kb="$(rv "$1" "$i")" 'BEGIN { if (kb == "") printf "-"; else printf "%.1f", kb / 1024 }') |"
  done
}
# The head of a table: its first column, then a column of each program's (and their ratio).
redact_head() {
  local i n=${#redact_bins[@]} line="| $1 |" rule="|---|"
  for i in "${!redact_bins[@]}"; do
    line+=" $2 $(redact_label "$i") |"
    rule+="---|"
  done
  if [ "${3:-}" = ratio ] && [ "$n" -gt 1 ]; then
    line+=" This tree / $(redact_label $((n - 1))) |"
    rule+="---|"
  fi
  echo "$line"
  echo "$rule"
}

# The report's section of the redactor.
bench_redact_section() {
  echo "$redact_begin"
  echo "## The redactor"
  echo
  if [ -z "$redact_ok" ]; then
    echo "Not measured in this run."
    echo "$redact_end"
    return
  fi
  local n=${#redact_bins[@]} others=
  [ "$n" -gt 1 ] && others=" Beside this tree's, the same program built against the redactors of $(for ((i = 1; i < n; i++)); do echo -n "$(redact_label "$i")"; [ $i -lt $((n - 1)) ] && echo -n " and "; done), each run taken in turn with this one's; the last column divides this tree's figure by the last commit's."
  local holds="the two secrets a daemon holds (its GitHub token and its admin token)"
  [ "${BENCH_REDACT_HOLD_JIT:-0}" != 0 ] &&
    holds="the two secrets a daemon holds (its GitHub token and its admin token) and a runner's 2.4 kB JIT configuration"
  echo "\`skeldrin-redact-bench\` (release build): one \`Redactor::String\` call over each text, as"
  echo "the daemon cleans a text, and over each line, as it cleans a runner's output, with $holds"
  echo "held; the best of ${BENCH_REDACT_ROUNDS:-3} rounds in each of two runs, measured $(date -u '+%Y-%m-%d %H:%M UTC') with a load"
  echo "average of $(cut -d ' ' -f 1 /proc/loadavg) on $(nproc) cores.$others"
  echo
  if [ -z "${BENCH_REDACT_MIXES_ONLY:-}" ]; then
    echo "The job log is $(($(rv log_bytes) >> 20)) MB of a runner's timestamped lines (steps, compiler output, test and"
    echo "coloured output, JSON records, requests, paths, links, hashes, the odd unmasked token). The"
    echo "worst inputs are $(($(rv worst_bytes) >> 20)) MB each: backslashes (each may open an escape), a line break after"
    echo "every character (each a seam), runs of both in turn, JSON members named for a secret whose"
    echo "values open and never close, and YAML whose every line names a secret (list items, lists under"
    echo "a name, one anchor's name anchored again and aliased, deeper names, quotes never closed)."
    echo
    redact_head Input MB/s, ratio
    while IFS='|' read -r key what; do
      echo "| $what |$(redact_cells "$key")"
    done <<'EOF'
log_mb_per_s|Job log
log_lines_mb_per_s|Job log, line by line
backslashes_mb_per_s|Backslashes
breaks_mb_per_s|A line break after every character
both_mb_per_s|Runs of backslashes and breaks in turn
opened_mb_per_s|Values that open and never close
documents_mb_per_s|Documents whose every line names a secret
worst_mb_per_s|The worst of them
EOF
    echo
    # Without the mixes, whose table says it, the memory of a process holding one.
    if [ ${#redact_mixes[@]} -eq 0 ]; then
      redact_head Process MB
      echo "| Holding one redactor, after its first lines |$(redact_mb_cells redactor_peak_kb)"
      echo
    fi
  fi
  if [ ${#redact_mixes[@]} -gt 0 ]; then
    local mix mb=$(($(rv "${redact_mixes[0]}_whole_bytes") >> 20))
    echo "### Mixed logs"
    echo
    echo "Logs of one mix each, $mb MB, written at the start of the run (\`skeldrin-redact-bench write\`,"
    echo "a fixed seed: the same bytes every run) into the run's own temporary folder, and cleaned by"
    echo "each program, each measure in a process of its own. One line in 400 holds a token or a held"
    echo "secret (a token in an export, a URL or a header, a held one in a header, base64 in a proxy's"
    echo "echoed credentials, or on a command line). The mixes:"
    echo
    for mix in "${redact_mixes[@]}"; do
      echo "- $mix: $(sed -n "s/^$mix=//p" "$work/mixes.txt")"
    done
    echo
    echo "Whole: the log in one call. Line by line: the log read 256 KiB at a time and each line"
    echo "cleaned in its own call; only the calls are timed."
    echo
    redact_head Mix "MB/s, whole," ratio
    for mix in "${redact_mixes[@]}"; do echo "| $mix |$(redact_cells "${mix}_whole_mb_per_s")"; done
    echo
    redact_head Mix "MB/s, line by line," ratio
    for mix in "${redact_mixes[@]}"; do echo "| $mix |$(redact_cells "${mix}_lines_mb_per_s")"; done
    echo
    echo "Peak memory of the process that cleans the log line by line (it holds one redactor and a"
    echo "256 KiB piece of the log), and of the one that cleans it whole above what it held once the"
    echo "text was read (the cleaned copy and the redactor's own work):"
    echo
    redact_head Mix "MB, line by line,"
    echo "| Holding one redactor, after its first lines |$(redact_mb_cells "${redact_mixes[0]}_lines_first_kb")"
    for mix in "${redact_mixes[@]}"; do echo "| $mix |$(redact_mb_cells "${mix}_lines_peak_kb")"; done
    echo
    redact_head Mix "MB above the text, whole,"
    for mix in "${redact_mixes[@]}"; do echo "| $mix |$(redact_mb_cells "${mix}_whole_above_text_kb")"; done
    echo
  fi
  echo "$redact_end"
}

# BENCH_ONLY=redact: the redactor's section replaces its place in the report.
bench_redact_write_report() {
  replace_section "$redact_begin" "$redact_end" "$redact_section" "$app_begin"
  log "wrote the redactor's section of $report"
  cat "$redact_section"
}
