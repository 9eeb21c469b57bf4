#!/usr/bin/env bash
# docs/ARCHITECTURE.md, the map of the code, names every folder of the app (`Skeldrin/<folder>`).
#   folders_documented.sh <source tree>
set -euo pipefail
src="$1"
status=0
for dir in "$src"/Skeldrin/*/; do
  name="Skeldrin/$(basename "$dir")"
  if ! grep -qF "\`$name\`" "$src/docs/ARCHITECTURE.md"; then
    echo "FAIL: docs/ARCHITECTURE.md does not name $name" >&2
    status=1
  fi
done
exit $status
