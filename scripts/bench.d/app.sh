# shellcheck shell=bash
# The app's benchmarks (Google Benchmark), rendered as the report's app section.

# Renders the app's section of the report from its Google benchmarks; a run of the daemon's
# figures alone keeps the report's section as it is.
bench_app() {
  if [ "$only" = daemon ]; then
    awk -v b="$app_begin" -v e="$app_end" '$0 == b { on = 1 } on { print } $0 == e { on = 0 }' \
      "$report" >"$app_section" 2>/dev/null
  elif [ "$only" != idle ] && [ "$only" != compare ]; then
    log "history store benchmark"
    history_csv=$(google_bench "$build/bench/skeldrin-history-bench")
    {
      echo "$app_begin"
      echo "## The app's history store"
      echo
      echo "\`skeldrin-history-bench\` (Google Benchmark, release build): a store file (SQLite in WAL"
      echo "mode) filled as the app fills it, one daemon status of 200 new events at a time, up to"
      echo "100,000 events (twice the app's cap, so the reads see a full archive and more). Searches"
      echo "fold every message and slot name (decomposed, marks removed, case-folded) as they go."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      echo "$history_csv" | awk -F, '
        {
          name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
          what = name
          if (name == "BM_Ingest100k") what = "Archive 100,000 events, 500 statuses of 200"
          if (name == "BM_FoldedSearchFirstPage") what = "Folded search, the newest 2,000 matches"
          if (name == "BM_FoldedSearchCount") what = "Folded search, count of all 12,500 matches"
          if (name == "BM_KindCounts") what = "Counts per kind over the whole archive"
          if (name == "BM_KindCountsOfASearch") what = "Counts per kind of a folded search"
          if (name ~ /^BM_GuiStall/) next
          printf "| %s | %.1f %s | %.1f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      [ -n "$history_csv" ] || echo "| not measured: the benchmark failed | - | - | - |"
      echo
      echo "The store answers on a thread of its own. While the app's calls run there, the GUI"
      echo "thread's event loop keeps turning; below, the longest time it went without a turn from"
      echo "the call until the answer came, averaged over the iterations (goal: under 4 ms, a quarter"
      echo "of a frame)."
      echo
      echo "| While | Longest stall of the GUI thread | Iterations |"
      echo "|---|---|---|"
      echo "$history_csv" | awk -F, '
        {
          name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
          what = ""
          if (name ~ /^BM_GuiStallSearchKeystroke/) what = "A search keystroke: first page, kind counts"
          if (name ~ /^BM_GuiStallIngest200/) what = "A poll archiving 200 events into the full archive"
          if (what != "") printf "| %s | %.2f %s | %s |\n", what, $3, $5, $2
        }'
      [ -n "$history_csv" ] || echo "| not measured: the benchmark failed | - | - |"
      echo
      echo "## The app's repository catalog"
      echo
      echo "\`skeldrin-github-catalog-bench\`: 3,000 repositories of 30 pages of 100, as the target"
      echo "picker loads them, and the picker's filter over them (run on the GUI thread at every key)."
      echo "The picker's model at a keystroke: the query's rows filtered, built and changed in place,"
      echo "per keystroke (each iteration types the query and another one: half its time is one key;"
      echo "goal: under 4 ms), and the highlight moved one row over all 3,040 rows."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      google_bench "$build/bench/skeldrin-github-catalog-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          label = $8; gsub(/"/, "", label)
          what = name
          if (name ~ /^BM_DecodePage/) what = "Decode one page of 100 repositories"
          if (name ~ /^BM_BuildCatalog/) what = "Build the catalog of 3,000"
          if (name ~ /^BM_Filter/) what = "Filter for \"" label
          if (name ~ /^BM_PickerQuery/) what = "Picker model, two keys: \"" label
          if (name ~ /^BM_PickerMove/) what = "Picker model, highlight moved (" label ")"
          sub(/ -> /, "\" (", what); sub(/ repos$/, " matches", what); sub(/ rows$/, " rows", what)
          if (name ~ /^BM_Filter/ || name ~ /^BM_PickerQuery/) what = what ")"
          printf "| %s | %.1f %s | %.1f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      echo
      echo "## The app's release notes"
      echo
      echo "\`skeldrin-releasenotes-bench\`: an update's Markdown notes read into styled runs, ordinary"
      echo "notes and text of marks that never close, at growing lengths (time grows with the length)."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      google_bench "$build/bench/skeldrin-releasenotes-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          if (name ~ /_BigO$|_RMS$/) next
          size = name; sub(/.*\//, "", size)
          what = name
          if (name ~ /^BM_NotesMarkdown/) what = "Ordinary notes, " size " characters"
          if (name ~ /^BM_NotesUnclosedEmphasis/) what = "Unclosed emphasis, " size " characters"
          if (name ~ /^BM_NotesUnclosedLinks/) what = "Unclosed links, " size " characters"
          printf "| %s | %.1f %s | %.1f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      echo
      echo "## The app's data table"
      echo
      echo "\`skeldrin-table-bench\`: a table of 10,000 runner rows in four columns (Qt Quick's software"
      echo "renderer on the offscreen platform, 1000 x 700). Only the rows in view are built."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      google_bench "$build/bench/skeldrin-table-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          what = name
          if (name ~ /^BM_Show/) what = "Show the table: build the rows in view, draw the first frame"
          if (name ~ /^BM_Resize.*\/0$/) what = "Resize, the same columns shown: lay out and draw again"
          if (name ~ /^BM_Resize.*\/1$/) what = "Resize across a column dropped and back: rebuild the cells"
          printf "| %s | %.1f %s | %.1f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      echo
      echo "## One poll on the Runs page"
      echo
      echo "\`skeldrin-runs-page-bench\`: the GUI thread's work for one poll on the Runs page (32 slots,"
      echo "48 runs in four targets, 1040 x 720, software renderer): the page's model brought to the new"
      echo "status and its table changed row by row. Every poll moves the clock 3 s on and moves a run"
      echo "between queued and in progress (and back on the next). Goal: under 4 ms."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      google_bench "$build/bench/skeldrin-runs-page-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          what = name
          if (name == "BM_RunsPagePoll") what = "One poll: model, rows, bindings and layout"
          if (name == "BM_RunsPagePollAndFrame") what = "One poll and the frame drawn"
          printf "| %s | %.2f %s | %.2f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      echo
      echo "## The app's fleet pages"
      echo
      echo "\`skeldrin-pages-bench\`: the GUI thread's share of one poll on the Overview and Runners pages"
      echo "of the main window (32 slots, 200 events; two slots and one event change per poll): the"
      echo "status fetched from loopback, decoded and applied, the page's rows and cards brought up to"
      echo "date; then the same with the frame drawn (software renderer, 1040 x 720). CPU is the GUI"
      echo "thread's own (goal: under 4 ms)."
      echo
      echo "| Operation | Time | CPU | Iterations |"
      echo "|---|---|---|---|"
      google_bench "$build/bench/skeldrin-pages-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          page = name ~ /^BM_Poll\/0\// ? "Overview" : "Runners"
          what = name ~ /\/1$/ ? "A poll on the " page " page, applied and drawn" : "A poll on the " page " page, applied"
          printf "| %s | %.2f %s | %.2f %s | %s |\n", what, $3, $5, $4, $5, $2
        }'
      echo
      echo "## The app's History page"
      echo
      echo "\`skeldrin-historypage-bench\`: the History page over a full archive (50,000 events in a"
      echo "store file), Qt Quick's software renderer on the offscreen platform, 1040 x 720. The longest"
      echo "time the GUI thread's event loop went without a turn, averaged over the iterations (goal:"
      echo "under 4 ms)."
      echo
      echo "| While | Longest stall of the GUI thread | Iterations |"
      echo "|---|---|---|"
      google_bench "$build/bench/skeldrin-historypage-bench" | awk -F, '
        {
          name = $1; gsub(/"/, "", name)
          what = name
          if (name ~ /^BM_HistoryPagePoll200/) what = "A poll of 200 new events: archived, reloaded, the new rows shown"
          if (name ~ /^BM_HistoryPageSearchKeystroke/) what = "A search keystroke: the newest 2,000 matches, counts, chips and cards"
          printf "| %s | %.2f %s | %s |\n", what, $3, $5, $2
        }'
      echo
      # Run alone (BENCH_ONLY=app), this section is all the report gets of this run: it names its
      # own machine.
      echo "## Where the app's figures were measured"
      echo
      echo "| | |"
      echo "|---|---|"
      echo "| Date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
      echo "| CPU | $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores (nproc) |"
      echo "| Build | release (\`$build\`) |"
      echo "| Load average at the end | $(cut -d ' ' -f 1-3 /proc/loadavg) (other work on the machine shows here) |"
      if [ -n "${BENCH_REALTIME:-}" ]; then
        echo "| Scheduling | real-time (\`chrt -f 10\`): other work on the machine waited for the benchmarks |"
      fi
      echo "| Commit | $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet 2>/dev/null || echo ' (uncommitted changes)') |"
      echo
      echo "$app_end"
    } >"$app_section"
  fi
}

# BENCH_ONLY=app: the app's section replaces its place in the report.
bench_app_write_report() {
  replace_section "$app_begin" "$app_end" "$app_section" "$kept_marker"
  log "wrote the app's section of $report"
  cat "$app_section"
}
