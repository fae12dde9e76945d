#!/usr/bin/env bash
# The rooms of src/ stand on floors, lowest first. A file under src/ROOM/ may include its own room
# and any room on a lower floor, never one on its own floor or above; nothing under src/ includes
# the shells, GTK, WebKit or WebView2. Prints every include that breaks this and fails if any does.
#   bash scripts/check_floors.sh [source root, default: this repository]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

floors=(base platform core "service" "detect update" bridge ardenix app)
declare -A floor_of
for i in "${!floors[@]}"; do
  for room in ${floors[$i]}; do floor_of[$room]=$i; done
done

status=0
while IFS= read -r file; do
  rel="${file#"$root"/src/}"
  room="${rel%%/*}"
  if [ -z "${floor_of[$room]+x}" ]; then
    echo "$file: room src/$room/ is on no floor (add it to scripts/check_floors.sh)"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    line="${hit%%:*}"
    target="$(sed -E 's/^[0-9]+:#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1/' <<<"$hit")"
    if [ "$target" = "$hit" ] || [ "$target" = "$room" ]; then continue; fi
    if [ -z "${floor_of[$target]+x}" ]; then
      echo "src/$rel:$line: includes $target/, which is no room of src/"
      status=1
    elif ((floor_of[$target] >= floor_of[$room])); then
      echo "src/$rel:$line: src/$room/ includes $target/, which is not on a lower floor"
      status=1
    fi
  done < <(grep -nE '^#[[:space:]]*include[[:space:]]*"' "$file" || true)
  while IFS= read -r hit; do
    echo "src/$rel:${hit%%:*}: includes a desktop toolkit or web view: ${hit#*:}"
    status=1
  done < <(grep -nE '^#[[:space:]]*include[[:space:]]*[<"](gtk|gdk|glib|webkit|libayatana|WebView2|shell/|win32/|gtk/|headless/|updater/)' "$file" || true)
done < <(find "$root/src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' -o -name '*.in' \) | sort)

[ "$status" -eq 0 ] && echo "floors: every include of src/ points down"
exit "$status"
