# Sourced by the tests of the scripts that install packages and build: a folder "$work" removed
# at exit, fail, and fakes in "$work/bin" to put on PATH that note how they were called in "$LOG"
# ("$work/log"). dpkg-query knows every package as installed and notes each one asked for in
# "$LOG/asked"; cmake, apt-get, sudo and npm only note their arguments, in a file of their name.
# Nothing is installed or built. A test asked for --help or -h says what it checks instead.
case "${1:-}" in
  -h | --help)
    echo "Usage: scripts/tests/$(basename "$0") SOURCE-TREE"
    echo
    # The comment the test opens with says what it checks.
    sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'
    exit 0
    ;;
esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/home" "$work/log"
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
for a in "$@"; do
  case "$a" in -*) ;; *) echo "$a" >>"$LOG/asked"; printf '%s:installed ' "$a" ;; esac
done
FAKE
for tool in cmake apt-get sudo npm; do
  printf '#!/usr/bin/env bash\necho "$*" >>"$LOG/%s"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*
