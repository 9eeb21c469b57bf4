#!/usr/bin/env bash
# scripts/test --help and -h say what the run does and which variables it reads, and start
# nothing of it; any other argument is refused, also before anything starts. cmake, ctest,
# dpkg-query, apt-get, sudo and npm are fakes on PATH that note being called.
#   test.sh <source tree>
set -euo pipefail
src="$1"
. "$(dirname "$0")/fakes.sh"
printf '#!/usr/bin/env bash\necho "$*" >>"$LOG/ctest"\n' >"$work/bin/ctest"
chmod +x "$work/bin/ctest"

while IFS='|' read -r arg code says; do
  rc=0
  out="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
    "$src/scripts/test" "$arg" 2>&1)" || rc=$?
  [ "$rc" -eq "$code" ] || fail "scripts/test $arg exited $rc, not $code: $out"
  for text in $says; do
    grep -qF -- "$text" <<<"$out" || fail "scripts/test $arg does not say $text: $out"
  done
  started="$(ls "$work/log")"
  [ -z "$started" ] || fail "scripts/test $arg started the run: $started"
done <<'CASES'
--help|0|Usage: install-deps format asan tsan appopt SKELDRIN_PRESETS
-h|0|Usage: SKELDRIN_PRESETS
--hel|2|--help
CASES
echo ok
