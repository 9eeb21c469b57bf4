# shellcheck shell=bash
# The processes the comparison starts (each the leader of a session of its own), and what
# it measures of them: memory, CPU ticks, the QML engine let go.

cmp_groups=()
# Ends each process group the comparison started (the last started first), then waits for it.
cmp_stop_all() {
  local i g
  for ((i = ${#cmp_groups[@]} - 1; i >= 0; i--)); do
    g=${cmp_groups[$i]}
    kill -TERM -- "-$g" 2>/dev/null
  done
  for g in "${cmp_groups[@]}"; do
    for _ in $(seq 100); do
      group_alive "$g" || break
      sleep 0.1
    done
    kill -KILL -- "-$g" 2>/dev/null
    wait "$g" 2>/dev/null
  done
  cmp_groups=()
}
# Whether a process group has a member that has not ended (a zombie has).
group_alive() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { f = 1 } END { exit !f }'; }
# Whether a process runs (neither ended nor a zombie).
alive() { ps -o stat= -p "$1" 2>/dev/null | grep -q '^[^Z]'; }
# A process and all its descendants, one pid a line.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { kids[$2] = kids[$2] " " $1 }
    END { todo[1] = root; n = 1
      while (n > 0) { p = todo[n--]; print p; k = split(kids[p], c, " ")
        for (i = 1; i <= k; i++) todo[++n] = c[i] } }'
}
# Ends one group started by cmp_start, and whatever of its tree left the group.
cmp_stop() {
  local g=$1 keep=() x tree
  tree=$(tree_pids "$g")
  kill -TERM -- "-$g" 2>/dev/null
  for x in $tree; do kill -TERM "$x" 2>/dev/null; done
  for _ in $(seq 300); do
    group_alive "$g" || break
    sleep 0.1
  done
  kill -KILL -- "-$g" 2>/dev/null
  wait "$g" 2>/dev/null
  for x in "${cmp_groups[@]}"; do [ "$x" = "$g" ] || keep+=("$x"); done
  cmp_groups=("${keep[@]}")
}
# Starts a command as the leader of a session of its own (so it and all it starts end together);
# its pid in cmp_pid.
cmp_start() {
  local out=$1
  shift
  setsid "$@" </dev/null >"$out" 2>&1 &
  cmp_pid=$!
  cmp_groups+=("$cmp_pid")
}
# Private pages (USS) and PSS of a process in kB, as "uss pss".
mem_of() {
  awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { u += $2 } $1 == "Pss:" { p += $2 }
    END { printf "%d %d\n", u, p }' "/proc/$1/smaps_rollup" 2>/dev/null
}
# utime + stime in clock ticks (fields 14 and 15, counted after the command name).
cmp_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }
# "pid ticks" of a process and every descendant.
tree_ticks() {
  local p
  for p in $(tree_pids "$1"); do
    [ -r "/proc/$p/stat" ] && echo "$p $(cmp_ticks "$p")"
  done
}
# Waits until the app whose log is $1 has let its QML engine go $2 times (it reports each when
# SKELDRIN_BENCH_FIRST_FRAME is set); fails after 60 s.
cmp_released() {
  for _ in $(seq 600); do
    [ "$(grep -c '^engine_released_monotonic_ns=' "$1" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
kib_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
pct_of() { awk -v t="$1" -v s="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz / s * 100 }'; }
