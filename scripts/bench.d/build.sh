# shellcheck shell=bash
# The tools the run needs, and the release build of what it measures.

# The load generator and the static-file baseline come from Debian; only the benchmark needs them.
bench_install_tools() {
  missing=()
  if [ "$only" != idle ] && [ "$only" != app ] && [ "$only" != compare ] && [ "$only" != redact ]; then
    command -v wrk >/dev/null || missing+=(wrk)
    [ -x /usr/sbin/nginx ] || missing+=(nginx)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    # Installing nginx would start the packaged service on port 80; keep services from starting.
    policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
      "${sudo[@]}" chmod 0755 /usr/sbin/policy-rc.d
      policy=1
    fi
    log "installing ${missing[*]}"
    "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null || "${sudo[@]}" apt-get update -qq
    command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] ||
      "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
    [ -n "$policy" ] && "${sudo[@]}" rm -f /usr/sbin/policy-rc.d
  fi
}

# The release build (BENCH_BUILD_DIR) of the targets this run measures.
bench_build() {
  build=${BENCH_BUILD_DIR:-build/release}
  log "building the release preset in $build"
  if [ "$build" = build/release ]; then
    cmake --preset release -DSKELDRIN_BENCHMARKS=ON >/dev/null || exit 1
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKELDRIN_BENCHMARKS=ON >/dev/null ||
      exit 1
  fi
  if [ "$only" != idle ] && [ "$only" != daemon ] && [ "$only" != compare ] &&
    [ "$only" != redact ]; then
    cmake --build "$build" --target skeldrin-history-bench skeldrin-github-catalog-bench \
      skeldrin-releasenotes-bench skeldrin-table-bench skeldrin-runs-page-bench \
      skeldrin-pages-bench skeldrin-historypage-bench >/dev/null || exit 1
  fi
  if [ "$only" != app ] && [ "$only" != redact ]; then
    cmake --build "$build" --target skeldrin-bench-env >/dev/null || exit 1
  fi
  if [ -z "$only" ] || [ "$only" = daemon ] || [ "$only" = redact ]; then
    cmake --build "$build" --target skeldrin-redact-bench >/dev/null || exit 1
  fi
  if [ -z "$only" ] || [ "$only" = compare ]; then
    cmake --build "$build" --target Skeldrin skeldrin-first-frame-floor skeldrin-poll-bench \
      skeldrin-history-bench >/dev/null || exit 1
  fi
  envbin=$build/bench/skeldrin-bench-env
  skeldrin=$build/cmd/skeldrin/skeldrin
}
