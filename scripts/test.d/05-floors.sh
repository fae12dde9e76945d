# The floors of src/: every include points down (scripts/check_floors.sh). The check must also
# refuse each kind of break, shown on a small tree made here.
bash scripts/check_floors.sh

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
refused() {  # FILE TEXT: a tree whose only fault is TEXT in FILE must be refused
  rm -rf "$scratch/src"
  mkdir -p "$scratch/src/core" "$scratch/src/bridge" "$scratch/src/detect"
  printf '#include "base/error.hpp"\n' >"$scratch/src/bridge/ok.cpp"
  mkdir -p "$(dirname "$scratch/src/$1")"
  printf '%s\n' "$2" >"$scratch/src/$1"
  if bash scripts/check_floors.sh "$scratch" >/dev/null; then
    echo "check_floors.sh let through: $1: $2" >&2
    exit 1
  fi
}
refused core/companion.cpp '#include "bridge/bridge.hpp"'
refused detect/map_verify.cpp '#include "update/release.hpp"'
refused core/x.cpp '#include "nowhere/x.hpp"'
refused bridge/x.cpp '#include <gtk/gtk.h>'
refused bridge/x.cpp '#include "WebView2.h"'
refused lobby/x.cpp '#include "base/error.hpp"'
# and a tree without faults passes
rm -rf "$scratch/src/lobby"
printf '#include "core/companion.hpp"\n' >"$scratch/src/bridge/x.cpp"
bash scripts/check_floors.sh "$scratch" >/dev/null
echo "floors: the check refuses each kind of break"

# The link holds the floors too: each room's units, linked with only the rooms below it, must
# leave nothing undefined (a call up a floor, which no include check sees, fails here).
cmake --preset default >/dev/null
cmake --build --preset default --target tolvera_floor_checks
echo "floors: each room links with only the rooms below it"
