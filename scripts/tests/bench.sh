#!/usr/bin/env bash
# scripts/bench --help says what the benchmark measures and starts none of it: cmake, dpkg-query,
# apt-get, sudo and npm are fakes on PATH that note how they were called.
#   bench.sh <source tree>
set -euo pipefail
src="$1"
. "$(dirname "$0")/fakes.sh"

for flag in --help -h; do
  help="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
    "$src/scripts/bench" "$flag" 2>&1)" || fail "$flag failed: $help"
  [[ "$help" == "Usage: scripts/bench"* ]] || fail "$flag does not say what it does: $help"
  [[ "$help" == *"writes docs/benchmarks.md"* ]] || fail "$flag does not say what it writes: $help"
  [ -z "$(ls "$work/log")" ] || fail "$flag installed or built: $(ls "$work/log")"
done
echo ok
