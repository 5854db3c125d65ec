#!/usr/bin/env bash
# Fails when an include in src/ points up the layers. From the top:
#   linux            backends and the process entry
#   app              the shell's logic
#   session          the road of one recording
#   server           the server link
#   state            the hub: application handle, controller, snapshot, settings
#   platform, media, runtime   the ground
# A folder may include itself and what its rule lists; the session reaches the shell only through
# state/shell_windows.h, which the shell implements.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

declare -A allowed=(
  [runtime]="runtime"
  [media]="runtime media"
  [platform]="runtime media platform"
  [state]="runtime platform state"
  [server]="runtime media platform state server"
  [session]="runtime media platform state server session"
  [app]="runtime media platform state server session app"
)

status=0
for layer in "${!allowed[@]}"; do
  [ -d "$layer" ] || continue
  while IFS= read -r -d '' file; do
    while IFS= read -r line; do
      target="${line#*\"}"
      target="${target%%\"*}"
      folder="${target%%/*}"
      [ "$folder" = "$target" ] && continue
      ok=0
      for permitted in ${allowed[$layer]}; do
        [ "$folder" = "$permitted" ] && ok=1
      done
      if [ "$ok" = 0 ]; then
        echo "$file: \"$target\" points up from $layer" >&2
        status=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done
exit $status
