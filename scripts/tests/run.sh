#!/usr/bin/env bash
# scripts/run builds and runs the daemon alone: it installs only the daemon's packages and
# configures and builds a tree without the app, then names that tree's daemon. cmake, dpkg-query,
# apt-get, sudo and npm are fakes on PATH that note how they were called; nothing is installed
# or built.
#   run.sh <source tree>
set -euo pipefail
src="$1"
. "$(dirname "$0")/fakes.sh"

# --help says what it does, and does nothing.
help="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$src/scripts/run" --help 2>&1)" || fail "--help failed: $help"
[[ "$help" == "Usage: scripts/run "* ]] || fail "--help does not say what it does: $help"
[[ "$help" != *"No configuration"* ]] || fail "--help says there is no configuration: $help"
[ -z "$(ls "$work/log")" ] || fail "--help installed or built: $(ls "$work/log")"

out="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$src/scripts/run" 2>&1)" && fail "ran without a configuration: $out"

# The daemon's packages only: no Qt, no browser, no npm.
for pkg in libcurl4-openssl-dev libcpp-httplib-dev cmake; do
  grep -qx "$pkg" "$work/log/asked" || fail "$pkg was not asked for"
done
for pkg in qt6-base-dev qcoro-qt6-dev chromium xvfb; do
  ! grep -qx "$pkg" "$work/log/asked" || fail "the app's $pkg was asked for"
done
[ ! -e "$work/log/npm" ] || fail "npm ran: $(cat "$work/log/npm")"
[ ! -e "$work/log/apt-get" ] && [ ! -e "$work/log/sudo" ] || fail "installed what was there"

# The tree it configures and builds leaves the app out, and its daemon is the one it names.
configure="$(grep -m1 -- '^--preset ' "$work/log/cmake")" || fail "no configure: $(cat "$work/log/cmake")"
build="$(grep -m1 -- '^--build ' "$work/log/cmake")" || fail "no build: $(cat "$work/log/cmake")"
python3 - "$src/CMakePresets.json" "${configure#--preset }" "$build" "$out" "$src/README.md" <<'CHECK' || exit 1
import json, re, sys
presets = json.load(open(sys.argv[1]))
configure_name, build_line, said = sys.argv[2].split()[0], sys.argv[3], sys.argv[4]
configures = {p["name"]: p for p in presets["configurePresets"]}
def variables(name):
    p = configures[name]
    v = variables(p["inherits"]) if "inherits" in p else {}
    v.update(p.get("cacheVariables", {}))
    return v
def binary_dir(name):
    p = configures[name]
    return p.get("binaryDir") or binary_dir(p["inherits"])
def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)
if variables(configure_name).get("SKELDRIN_APP") != "OFF":
    fail(f"preset {configure_name} builds the app")
m = re.search(r"--preset[ =](\S+)", build_line)
if m:
    built = next(p for p in presets["buildPresets"] if p["name"] == m.group(1))["configurePreset"]
    targets = next(p for p in presets["buildPresets"] if p["name"] == m.group(1)).get("targets", [])
else:
    built, targets = configure_name, []
targets += re.findall(r"--target\s+(.+)", build_line)[0].split() if "--target" in build_line else []
if built != configure_name:
    fail(f"builds {built}, configured {configure_name}")
if not targets or any(t not in ("skeldrin", "skeldrin-dnssd") for t in targets):
    fail(f"builds {targets or 'everything'}")
tree = binary_dir(configure_name).replace("${sourceDir}/", "").replace("${presetName}", configure_name)
if f"/{tree}/cmd/skeldrin/skeldrin setup" not in said:
    fail(f"names another daemon than the one in {tree}: {said}")
# The setup line works without the GitHub CLI, and the next steps work with nothing on PATH.
if not re.search(rf"/{re.escape(tree)}/cmd/skeldrin/skeldrin setup --target \S+ --token-stdin\n", said):
    fail(f"its setup line does not read the token from stdin: {said}")
if "export PATH='" not in said or f"/{tree}/cmd/skeldrin':" not in said:
    fail(f"does not say how to reach the daemon it built: {said}")
# The README's daemon path names the same program and lines.
readme = open(sys.argv[5]).read()
for line in (f"{tree}/cmd/skeldrin/skeldrin setup --target owner/repo --token-stdin",
             f'export PATH="$PWD/{tree}/cmd/skeldrin:$PATH"', "scripts/run"):
    if line not in readme:
        fail(f"README.md does not say: {line}")
if '"Administration: read & write"' not in readme or "admin:org" not in readme:
    fail("README.md does not list the token's permissions")
# Both say what setup's default opens the status page to, and how to keep it on this computer.
for text, name in ((said, "scripts/run"), (readme, "README.md")):
    if "local network" not in text or "--localhost-only" not in text:
        fail(f"{name} does not say the status page is served to the local network, or how to keep it local")
if "http://127.0.0.1:8825" not in readme:
    fail("README.md names no address that opens on this computer")
CHECK

# With a config it names, before the daemon starts, an address that opens on this computer, and
# beside a LAN one how to keep the page local. (The daemon itself is not built here.)
mkdir -p "$work/home/.skeldrin"
bin="/build/daemon/cmd/skeldrin/skeldrin"
while IFS='|' read -r name config want; do
  printf '%s\n' "$config" >"$work/home/.skeldrin/config.json"
  said="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
    "$src/scripts/run" 2>&1)" || true
  line="$(grep -m1 '^Status page: ' <<<"$said")" || fail "$name: no status page address: $said"
  [[ "$line" == "Status page: $want"* ]] || fail "$name: says $line, not $want"
  if [[ "$want" == *"on this computer; served to the local network"* ]]; then
    [[ "$line" == *"$bin setup --force --localhost-only" ]] || fail "$name: no way to keep it local: $line"
  else
    [[ "$line" != *"local network"* ]] || fail "$name: a page kept local is said to be on the LAN: $line"
  fi
done <<'CASES'
the default listen|{"pools": []}|http://127.0.0.1:8825 on this computer; served to the local network
every IPv4 address|{"listen": "0.0.0.0:9000"}|http://127.0.0.1:9000 on this computer; served to the local network
every IPv6 address|{"listen": "[::]:9000"}|http://[::1]:9000 on this computer; served to the local network
kept local by the config|{"listen": "0.0.0.0:9000", "lanDashboard": false}|http://127.0.0.1:9000
loopback only|{	"listen" :"127.0.0.1:8826"}|http://127.0.0.1:8826
CASES

# From a clone whose path holds a blank, with a config whose path holds one and begins with a
# dash, every printed command reads back in the shell as the words it means.
ln -s "$src" "$work/my clone"
clone_bin="$work/my clone/build/daemon/cmd/skeldrin/skeldrin"
said="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$work/my clone/scripts/run" --config "$work/no such/config.json" 2>&1)" || true
line="$(grep -m1 'setup --target' <<<"$said")" || fail "no setup line: $said"
eval "set -- $line"
[ "$1" = "$clone_bin" ] && [ "$2" = setup ] || fail "the setup line reads back as $*: $line"
# It writes the config that was named, which serve then reads.
[ "${*: -1}" = "--config=$work/no such/config.json" ] || fail "the setup line names another config: $line"
line="$(grep -m1 'export PATH=' <<<"$said")" || fail "no PATH line: $said"
(eval "$line" && [ "${PATH%%:*}" = "$(dirname "$clone_bin")" ]) || fail "the PATH line misses: $line"
mkdir -p "$work/-my config"
printf '%s\n' '{"listen": "0.0.0.0:9000"}' >"$work/-my config/config.json"
said="$(cd "$work" && env -i PATH="$work/bin:$PATH" HOME="$work/home" LOG="$work/log" \
  "$work/my clone/scripts/run" --config="$work/-my config/config.json" 2>&1)" || true
line="$(grep -m1 '^Status page: ' <<<"$said")" || fail "no status page address: $said"
eval "set -- ${line#*this computer: }"
[ "$1" = "$clone_bin" ] && [ "$*" = "$clone_bin setup --force --localhost-only --config=$work/-my config/config.json" ] ||
  fail "the way to keep it local reads back as $*: $line"
echo ok
