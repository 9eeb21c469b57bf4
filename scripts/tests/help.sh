#!/usr/bin/env bash
# Every script a user runs (scripts/*, scripts/tests/*.sh) answers --help and -h by saying what
# it does, and starts nothing: cmake, ctest, clang-format, qmllint, git, dpkg-query, apt-get,
# sudo and npm are fakes on PATH that note being called.
#   help.sh <source tree>
set -euo pipefail
src="$1"
. "$(dirname "$0")/fakes.sh"
for tool in ctest clang-format qmllint git; do
  printf '#!/usr/bin/env bash\necho "$*" >>"$LOG/%s"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*

checked=0
for script in "$src"/scripts/* "$src"/scripts/tests/*.sh; do
  [ -f "$script" ] && [ -x "$script" ] || continue
  name="${script#"$src"/}"
  for flag in --help -h; do
    rc=0
    out="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
      "$script" "$flag" 2>&1)" || rc=$?
    [ "$rc" -eq 0 ] || fail "$name $flag exited $rc: $out"
    [[ "$out" == "Usage: $name"* ]] || fail "$name $flag does not say what it does: $out"
    [ "$(wc -l <<<"$out")" -ge 3 ] || fail "$name $flag says no more than its usage: $out"
    started="$(ls "$work/log")"
    [ -z "$started" ] || fail "$name $flag started something: $started"
  done
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "no script was found under $src/scripts"
echo ok
