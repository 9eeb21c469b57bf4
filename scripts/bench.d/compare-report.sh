# shellcheck shell=bash
# The comparison's section of the report, with the day's table and goals.

# The comparison's section of the report.
write_compare_section() {
  local secs=${BENCH_COMPARE_SECONDS:-30}
  echo "$cmp_begin"
  echo "## The app beside the browser"
  echo
  if [ -n "$cmp_failed" ] && [ ${#cmp_rows[@]} -eq 0 ]; then
    echo "Not measured in this run: $cmp_failed."
    echo
    echo "$cmp_end"
    return
  fi
  echo "One \`skeldrin-bench-env serve\` fleet ($slots slots, ${cmp_events:-?} events, a status of"
  echo "${cmp_bytes:-?} bytes; the runners listen and idle) watched in turn by the release app and by"
  echo "the daemon's own dashboard. The app runs under Xvfb (1280 x 800) with openbox and a tray host"
  echo "(\`gtk-sni-tray-standalone\`), a temporary HOME set up as a user's (the daemon's setup stored"
  if [ -n "$cmp_renderer" ] && [ "$cmp_renderer" != none ]; then
    echo "the token and wrote the configuration), Qt's default renderer there (OpenGL through Mesa,"
    echo "\`$cmp_renderer\`). The dashboard runs in Debian's chromium (\`--headless=new\`, a fresh"
  else
    echo "the token and wrote the configuration), Qt Quick's software renderer (no OpenGL driver was"
    echo "mapped in: without a GPU device the app draws without OpenGL). The dashboard runs in"
    echo "Debian's chromium (\`--headless=new\`, a fresh"
  fi
  echo "profile, 1040 x 720). Memory is each process's private pages (USS: Private_Clean +"
  echo "Private_Dirty of /proc/PID/smaps_rollup) at the end of the window, PSS beside it; CPU is"
  echo "utime + stime over ${secs} s (with only the tray, $((4 * secs)) s), after"
  echo "${BENCH_COMPARE_SETTLE_SECONDS:-5} s to settle on each page (with only the tray, from the moment the app"
  echo "let its QML engine go, a grace after the main window closed)."
  [ -n "$cmp_failed" ] && { echo; echo "The comparison stopped early: $cmp_failed."; }
  echo
  echo "| Watching the fleet | USS | PSS | CPU |"
  echo "|---|---|---|---|"
  local row page uss pss cpu
  for row in "${cmp_rows[@]}"; do
    read -r page uss pss cpu <<<"$row"
    if [ "$page" = Tray ]; then
      echo "| The app, only the tray (main window closed) | $(kib_mib "$uss") MiB | $(kib_mib "$pss") MiB | ${cpu}% |"
    else
      echo "| The app, main window on $page | $(kib_mib "$uss") MiB | $(kib_mib "$pss") MiB | ${cpu}% |"
    fi
  done
  local tab_uss= tab_pss= tab_cpu= all_uss= all_pss= all_cpu=
  if [ -s "$work/compare/chrome.rows" ]; then
    read -r tab_uss tab_pss tab_cpu all_uss all_pss all_cpu < <(awk -F'|' '
      { split($2, m, " "); all_u += m[1]; all_p += m[2]; all_c += $3
        if ($1 == "browser" || $1 == "gpu-process" || $1 == "renderer (the tab)") {
          tab_u += m[1]; tab_p += m[2]; tab_c += $3 } }
      END { printf "%d %d %.2f %d %d %.2f\n", tab_u, tab_p, tab_c, all_u, all_p, all_c }' \
      "$work/compare/chrome.rows")
    echo "| The browser tab: chromium's browser process, its GPU process and the tab's renderer | $(kib_mib "$tab_uss") MiB | $(kib_mib "$tab_pss") MiB | ${tab_cpu}% |"
    echo "| All of chromium's processes | $(kib_mib "$all_uss") MiB | $(kib_mib "$all_pss") MiB | ${all_cpu}% |"
    echo
    echo "Chromium's processes, by type (every descendant of the browser process). The tab's renderer"
    echo "is the renderer that worked the most since the start; a spare one waits for the next page."
    echo "The browser tab above counts the browser process, the GPU process and the tab's renderer."
    echo
    echo "| Process | USS | PSS | CPU over ${secs} s |"
    echo "|---|---|---|---|"
    awk -F'|' -v OFS='' '{ split($2, m, " ")
      printf "| %s | %.1f MiB | %.1f MiB | %s%% |\n", $1, m[1] / 1024, m[2] / 1024, $3 }' \
      "$work/compare/chrome.rows"
  fi
  echo
  # A row of the start table from its times in ms.
  start_row() {
    local what=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v what="$what" -v first="$1" '{ v[NR] = $1 }
      END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "| %s | %d | %s ms | %.0f ms | %s ms | %s ms |\n", what, NR, first, m, v[1], v[NR] }'
  }
  # The median of the times given.
  median_of() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
      END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  local n=${#cmp_starts_ms[@]} median= first= floor= cold= before=
  [ ${#cmp_floor_ms[@]} -gt 0 ] && floor=$(median_of "${cmp_floor_ms[@]}")
  [ ${#cmp_before_ms[@]} -gt 0 ] && before=$(median_of "${cmp_before_ms[@]}")
  [ ${#cmp_cold_ms[@]} -gt 0 ] && cold=$(median_of "${cmp_cold_ms[@]}")
  if [ "$n" -gt 0 ]; then
    first=${cmp_starts_ms[0]}
    median=$(median_of "${cmp_starts_ms[@]}")
    echo "Start to the main window's first frame: the monotonic clock just before the app's exec, and"
    echo "the app's own at the window's first \`frameSwapped\` (printed when SKELDRIN_BENCH_FIRST_FRAME is"
    echo "set), over $n starts one after another (the first with a fresh HOME; each later one quits the"
    echo "one before). Before each, a minimal Qt Quick Controls window (\`skeldrin-first-frame-floor\`:"
    echo "an \`ApplicationWindow\` with a label and a button, the same renderer) is started and timed the"
    echo "same way: the floor Qt itself sets on this machine in this run. Started again, the app lives"
    echo "on in the tray (its main window closed) and the new process hands over to it: until the first"
    echo "frame of the main window the running app makes, each time once the app has let its QML engine"
    echo "go (a grace after its last window closed), then each time within the grace."
    if [ ${#cmp_before_ms[@]} -gt 0 ]; then
      echo "Between the two, the app of $(git rev-parse --short "$BENCH_APP_BEFORE") (\`BENCH_APP_BEFORE\`, built the same"
      echo "way) starts as often, with a HOME of its own set up as the app's."
    fi
    echo
    echo "| Start | Starts | First | Median | Fastest | Slowest |"
    echo "|---|---|---|---|---|---|"
    [ ${#cmp_floor_ms[@]} -gt 0 ] && start_row "A minimal Qt Quick Controls window" "${cmp_floor_ms[@]}"
    [ ${#cmp_before_ms[@]} -gt 0 ] &&
      start_row "A new app of $(git rev-parse --short "$BENCH_APP_BEFORE")" "${cmp_before_ms[@]}"
    start_row "A new app" "${cmp_starts_ms[@]}"
    [ ${#cmp_cold_ms[@]} -gt 0 ] && start_row "Again, after the app let its QML engine go" "${cmp_cold_ms[@]}"
    [ ${#cmp_again_ms[@]} -gt 0 ] && start_row "Again, while the app's QML engine lives" "${cmp_again_ms[@]}"
    echo
  fi
  if [ -n "${poll_csv:-}" ]; then
    echo "\`skeldrin-poll-bench\` against the same daemon (the app's \`StatusClient\` and \`Status::decode\`,"
    echo "wall-clock time; CPU is the whole process's, the decode runs on the pool):"
    echo
    echo "| Operation | Time | CPU | Iterations |"
    echo "|---|---|---|---|"
    echo "$poll_csv" | awk -F, '
      { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
        what = name
        if (name == "BM_PollCycle") what = "A poll cycle: two GET api/status on one session, one of them decoded"
        if (name == "BM_AppPoll") what = "The app'"'"'s own poll: one GET api/status, decoded off the GUI thread"
        if (name == "BM_Request") what = "One GET api/status on the app'"'"'s session, not decoded"
        if (name == "BM_CurlRequest") what = "Reference: the same GET through the daemon'"'"'s libcurl client on a pool thread"
        if (name == "BM_CurlPollCycle") what = "Reference: the poll cycle through the libcurl client"
        if (name == "BM_DecodeStatus") what = "The decode alone"
        if ($3 == "") { printf "| %s | not measured | - | - |\n", what; next }
        printf "| %s | %.3f %s | %.3f %s | %s |\n", what, $3, $5, $4, $5, $2 }'
    echo
  fi
  local search= stall= first_page=
  if [ -n "${history_csv:-}" ]; then
    search=$(echo "$history_csv" | awk -F, '{ n = $1; gsub(/"/, "", n); sub(/\/.*/, "", n) }
      n == "BM_FoldedSearchFirstPage" || n == "BM_KindCountsOfASearch" {
        s += $3; k++ } END { if (k == 2) printf "%.1f\n", s }')
    first_page=$(echo "$history_csv" | awk -F, '{ n = $1; gsub(/"/, "", n) }
      n == "BM_FoldedSearchFirstPage" { printf "%.1f\n", $3 }')
    stall=$(echo "$history_csv" | awk -F, '{ n = $1; gsub(/"/, "", n) }
      n ~ /^BM_GuiStall/ { if ($3 > m) m = $3; k++ } END { if (k) printf "%.2f\n", m }')
    echo "History search over 100,000 events (\`skeldrin-history-bench\`, as in the app's history"
    echo "store above): a keystroke asks the store, on its own thread, for the newest 2,000 matches"
    echo "and the counts per kind (their sum is the count); meanwhile the GUI thread's event loop"
    echo "keeps turning, and its longest time without a turn is the stall."
    echo
    echo "| Operation | Time | Iterations |"
    echo "|---|---|---|"
    echo "$history_csv" | awk -F, '
      { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
        what = ""
        if (name == "BM_FoldedSearchFirstPage") what = "Folded search, the newest 2,000 matches"
        if (name == "BM_FoldedSearchCount") what = "Folded search, count of all matches"
        if (name == "BM_KindCountsOfASearch") what = "Counts per kind of a folded search"
        if (name == "BM_GuiStallSearchKeystroke") what = "Longest GUI thread stall during a search keystroke"
        if (name == "BM_GuiStallIngest200") what = "Longest GUI thread stall while a poll archives 200 events"
        if (what != "") printf "| %s | %.2f %s | %s |\n", what, $3, $5, $2 }'
    echo
  fi
  write_day_table
  echo "### Goals"
  echo
  echo "Measured from outside before this run: the app 110 MiB PSS and 0.6% CPU beside chromium's"
  echo "415 MiB and 4-6% on a 4-slot fleet; 0.55 s to the first window."
  echo
  echo "| Goal | Measured | Result |"
  echo "|---|---|---|"
  local worst_uss= worst_cpu= tray_cpu= tray_uss= history_cpu= others_low= others_high=
  for row in "${cmp_rows[@]}"; do
    read -r page uss pss cpu <<<"$row"
    if [ "$page" = Tray ]; then
      tray_cpu=$cpu tray_uss=$uss
    else
      awk -v a="$uss" -v b="${worst_uss:-0}" 'BEGIN { exit !(a > b) }' && worst_uss=$uss
      awk -v a="$cpu" -v b="${worst_cpu:--1}" 'BEGIN { exit !(a > b) }' && worst_cpu=$cpu
      if [ "$page" = History ]; then
        history_cpu=$cpu
      else
        awk -v a="$cpu" -v b="${others_low:-101}" 'BEGIN { exit !(a < b) }' && others_low=$cpu
        awk -v a="$cpu" -v b="${others_high:--1}" 'BEGIN { exit !(a > b) }' && others_high=$cpu
      fi
    fi
  done
  if [ -n "$worst_uss" ] && [ -n "$tab_uss" ]; then
    echo "| The app's private memory at most a fifth of the browser tab's | $(kib_mib "$worst_uss") MiB (its largest page) vs $(kib_mib "$tab_uss") MiB (a fifth: $(kib_mib $((tab_uss / 5))) MiB) | $(verdict "$worst_uss * 5 <= $tab_uss") |"
    echo "| The app's CPU at most a fifth of the browser tab's | ${worst_cpu}% (its busiest page) vs ${tab_cpu}% (a fifth: $(awk -v c="$tab_cpu" 'BEGIN { printf "%.2f", c / 5 }')%) | $(verdict "$worst_cpu * 5 <= $tab_cpu") |"
  else
    echo "| The app at most a fifth of the browser tab's memory and CPU | not measured | - |"
  fi
  if [ -n "$tray_cpu" ]; then
    echo "| Only the tray: under 0.2% of a core | ${tray_cpu}% | $(verdict "$tray_cpu < 0.2") |"
  else
    echo "| Only the tray: under 0.2% of a core | not measured | - |"
  fi
  if [ -n "$tray_uss" ]; then
    echo "| Only the tray: private memory at most 45 MiB | $(kib_mib "$tray_uss") MiB | $(verdict "$tray_uss <= 45 * 1024") |"
  else
    echo "| Only the tray: private memory at most 45 MiB | not measured | - |"
  fi
  # Retired: between polls History draws what the other pages draw, and a clock tick over 30 s
  # (0.03%) is all that parts them. The row stays, for the figure.
  if [ -n "$history_cpu" ] && [ -n "$others_high" ]; then
    echo "| The History page idle within the other pages' range (retired: the difference is a clock tick or two over 30 s) | ${history_cpu}% vs ${others_low}-${others_high}% | retired |"
  else
    echo "| The History page idle within the other pages' range (retired: the difference is a clock tick or two over 30 s) | not measured | retired |"
  fi
  if [ -n "$median" ] && [ -n "$floor" ]; then
    echo "| First frame at most 1.15x a minimal Qt Quick Controls window's | $median ms median of $n (first: $first ms) vs $floor ms ($(awk -v a="$median" -v b="$floor" 'BEGIN { printf "%.2fx", a / b }')) | $(verdict "$median <= $floor * 1.15") |"
  else
    echo "| First frame at most 1.15x a minimal Qt Quick Controls window's | not measured | - |"
  fi
  if [ -n "$before" ] && [ -n "$median" ]; then
    echo "| First frame no slower than $(git rev-parse --short "$BENCH_APP_BEFORE")'s | $median ms vs $before ms (medians; $(awk -v a="$median" -v b="$floor" 'BEGIN { printf "%.2fx", a / b }') vs $(awk -v a="$before" -v b="$floor" 'BEGIN { printf "%.2fx", a / b }') of the minimal window) | $(verdict "$median <= $before") |"
  fi
  if [ -n "$cold" ] && [ -n "$median" ]; then
    echo "| Opened again after the engine went no slower than a new start's first frame | $cold ms vs $median ms (medians) | $(verdict "$cold <= $median") |"
  else
    echo "| Opened again after the engine went no slower than a new start's first frame | not measured | - |"
  fi
  if [ -n "$search" ]; then
    echo "| A history search under 50 ms off the GUI thread | $search ms, a keystroke's two asks (the newest 2,000 matches alone: $first_page ms) | $(verdict "$search < 50") |"
  else
    echo "| A history search under 50 ms off the GUI thread | not measured | - |"
  fi
  if [ -n "$stall" ]; then
    echo "| The GUI thread never blocked over 4 ms | $stall ms, the longest stall (mean over iterations) of a search keystroke or a poll's archiving | $(verdict "$stall <= 4") |"
  else
    echo "| The GUI thread never blocked over 4 ms | not measured | - |"
  fi
  write_day_goals
  echo
  # Run alone (BENCH_ONLY=compare), this section is all the report gets of this run.
  echo "| Measured | |"
  echo "|---|---|"
  echo "| Date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
  echo "| CPU | $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores (nproc) |"
  echo "| Build | release (\`$build\`) |"
  echo "| Load average at the end | $(cut -d ' ' -f 1-3 /proc/loadavg) (other work on the machine shows here) |"
  echo "| Commit | $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet 2>/dev/null || echo ' (uncommitted changes)') |"
  echo
  echo "$cmp_end"
}

# One of the day's measures in kB: a round's number, "tray" or "fresh", then the field (2: USS,
# 3: anonymous).
day_kib() {
  local row
  for row in "${day_rows[@]}"; do
    [ "${row%% *}" = "$1" ] && { echo "$row" | cut -d ' ' -f "$2"; return; }
  done
}
# The day's table, in the comparison's section.
write_day_table() {
  [ ${#day_rows[@]} -gt 0 ] || [ ${#day_notes[@]} -gt 0 ] || return 0
  local rounds=${BENCH_DAY_ROUNDS:-10} settle=${BENCH_COMPARE_SETTLE_SECONDS:-5} row key note
  local label uss anon
  echo "A day of use: the app started against the same fleet (its polls running), then $rounds rounds,"
  echo "each visiting the main window's four pages (Ctrl+1 to Ctrl+4) and opening and closing every"
  echo "secondary window by its keys: Settings (Ctrl+comma; on its Fleet tab, Tab to \"Edit…\" and Space"
  echo "open the target picker), Open on Your Phone (Ctrl+Shift+D), and from the Help menu Report a"
  echo "Bug, Release Notes and About; each is waited for until it shows, and after Escape until it"
  echo "goes. Memory is the app's private pages (USS) and its anonymous memory, $settle s after each"
  echo "round; then the main window closed to the tray (Alt+F4) and the app's QML engine let go a grace"
  echo "later, and a fresh start of the app with only the tray (\`-showDockIcon false\`), each measured"
  echo "after $settle s to settle. The goals below judge the anonymous memory, and closed to the tray"
  echo "the USS too: the USS also counts the pages of the Qt libraries that no other process on the"
  echo "machine has mapped, so it moves with what else runs."
  echo
  for note in "${day_notes[@]}"; do echo "- Not as planned: $note."; done
  [ ${#day_notes[@]} -gt 0 ] && echo
  echo "| A day of use | USS | Anonymous |"
  echo "|---|---|---|"
  for key in $(printf '%s\n' 1 $(((rounds + 1) / 2)) "$rounds" | uniq) tray fresh; do
    for row in "${day_rows[@]}"; do
      read -r label uss anon <<<"$row"
      [ "$label" = "$key" ] || continue
      case $label in
        tray) label="After the rounds, closed to the tray" ;;
        fresh) label="A fresh start with only the tray" ;;
        *) label="After round $label" ;;
      esac
      echo "| $label | $(kib_mib "$uss") MiB | $(kib_mib "$anon") MiB |"
    done
  done
  echo
}
# The day's rows of the Goals table, judged by the anonymous memory, the USS beside it (the USS
# also counts the pages of the Qt libraries that no other process on the machine has mapped, and
# so moves with what else runs); closed to the tray, the USS has a goal of its own.
write_day_goals() {
  local rounds=${BENCH_DAY_ROUNDS:-10} first last tray fresh words
  words=$rounds
  [ "$rounds" = 10 ] && words=ten
  first=$(day_kib 1 3) last=$(day_kib "$rounds" 3) tray=$(day_kib tray 3) fresh=$(day_kib fresh 3)
  # "a MiB vs b MiB (+c%)": field $3 of the measures $1 and $2.
  versus() {
    local a b
    a=$(day_kib "$1" "$3") b=$(day_kib "$2" "$3")
    echo "$(kib_mib "$a") MiB vs $(kib_mib "$b") MiB ($(awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }'))"
  }
  if [ -n "$first" ] && [ -n "$last" ]; then
    echo "| Memory after $words rounds of use at most 5% above the first round | anonymous after round $rounds vs round 1: $(versus "$rounds" 1 3); USS: $(versus "$rounds" 1 2) | $(verdict "$last * 100 <= $first * 105") |"
  else
    echo "| Memory after $words rounds of use at most 5% above the first round | not measured | - |"
  fi
  if [ -n "$tray" ] && [ -n "$fresh" ]; then
    echo "| Only the tray after the rounds: anonymous memory at most 1.3x a fresh start's with only the tray | anonymous closed to the tray vs a fresh start: $(versus tray fresh 3); USS: $(versus tray fresh 2) | $(verdict "$tray * 10 <= $fresh * 13") |"
  else
    echo "| Only the tray after the rounds: anonymous memory at most 1.3x a fresh start's with only the tray | not measured | - |"
  fi
  local tray_uss
  tray_uss=$(day_kib tray 2)
  if [ -n "$tray_uss" ]; then
    echo "| Only the tray after the rounds: private memory at most 45 MiB | $(kib_mib "$tray_uss") MiB | $(verdict "$tray_uss <= 45 * 1024") |"
  else
    echo "| Only the tray after the rounds: private memory at most 45 MiB | not measured | - |"
  fi
}

# A run of the daemon's figures alone keeps the report's comparison as it is.
bench_compare_keep_section() {
  awk -v b="$cmp_begin" -v e="$cmp_end" '$0 == b { on = 1 } on { print } $0 == e { on = 0 }' \
    "$report" >"$compare_section" 2>/dev/null
}

# BENCH_ONLY=day: the day alone, its figures printed; the report is left as it is.
bench_day_alone() {
  run_compare
  [ -n "$cmp_failed" ] && echo "The day stopped early: $cmp_failed."
  write_day_table
  echo "| Goal | Measured | Result |"
  echo "|---|---|---|"
  write_day_goals
}

# BENCH_ONLY=compare: the comparison alone, its section put in its place in the report; fails
# when the comparison stopped.
bench_compare_alone() {
  run_compare
  write_compare_section >"$compare_section"
  if ! grep -qxF "$cmp_begin" "$report" 2>/dev/null && grep -qxF "$app_end" "$report" 2>/dev/null; then
    # A first comparison goes right after the app's section.
    awk -v m="$app_end" -v f="$compare_section" '
      { print } $0 == m { print ""; while ((getline line < f) > 0) print line }' \
      "$report" >"$report.new"
    mv "$report.new" "$report"
  else
    replace_section "$cmp_begin" "$cmp_end" "$compare_section" "$kept_marker"
  fi
  log "wrote the comparison's section of $report"
  cat "$compare_section"
  [ -z "$cmp_failed" ]
}
