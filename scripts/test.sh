#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: each step in scripts/test.d,
# in the order of their names. Stops at the first failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
SECONDS=0
bash scripts/setup.sh
echo "==> set-up done after ${SECONDS} s"
# Every configuration compiles through ccache, so a second run rebuilds only what changed; paths
# are taken relative to the checkout and the build folder is left out of the key, so another clone
# of the same tree hits the same objects (their debug information may then name the other clone).
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
for step in scripts/test.d/*.sh; do
  echo "==> ${step#scripts/test.d/}"
  started=$SECONDS
  bash -euo pipefail "$step"
  echo "==> ${step#scripts/test.d/} passed in $((SECONDS - started)) s"
done
echo "==> all test steps passed in ${SECONDS} s"
