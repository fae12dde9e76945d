#!/usr/bin/env bash
# scripts/page-packages.sh, with the real npm, on a page of one local package: it installs when
# the installed packages are missing or older than the page's package files, and leaves current
# ones alone (npm ci would delete and install them again).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
set -e
mkdir -p "$work/scripts" "$work/frontend/part"
cp "$root/scripts/page-packages.sh" "$work/scripts/"
cd "$work/frontend"
echo '{"name": "part", "version": "1.0.0"}' >part/package.json
echo '{"name": "page", "version": "0.0.0", "private": true, "dependencies": {"part": "file:./part"}}' >package.json
# Nothing of this page is on the registry: npm is kept off the network.
export npm_config_offline=true npm_config_update_notifier=false
npm install --no-audit --no-fund >/dev/null 2>&1
set +e

record=node_modules/.package-lock.json
# Times, in seconds since 1970, for the files whose order decides.
at() { touch -d "@$1" "$2"; }
# case | how the tree stands before the script runs | installs (yes/no)
cases=(
  "no packages installed|rm -rf node_modules|yes"
  "installed just now|:|no"
  "installed after the last change of both files|at 1000 package-lock.json; at 1000 package.json; at 2000 $record|no"
  "the lock file changed after the install|at 3000 package-lock.json; at 1000 package.json; at 2000 $record|yes"
  "package.json changed after the install|at 1000 package-lock.json; at 3000 package.json; at 2000 $record|yes"
  "an install that did not finish (no record)|rm -f $record|yes"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name before want <<<"$c"
  eval "$before"
  # npm ci starts by deleting node_modules: the mark is gone when the script installed.
  mkdir -p node_modules && touch node_modules/mark
  out=$(bash "$work/scripts/page-packages.sh" 2>&1)
  status=$?
  installed=yes
  [ ! -e node_modules/mark ] || installed=no
  if [ $status -ne 0 ] || [ "$installed" != "$want" ] || [ ! -L node_modules/part ]; then
    echo "FAIL $name: status $status, installed: $installed (expected $want)" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "page-packages: ${#cases[@]} cases pass"
