#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: each step in scripts/test.d,
# in the order of their names. Stops at the first failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
for step in scripts/test.d/*.sh; do
  echo "==> ${step#scripts/test.d/}"
  bash -euo pipefail "$step"
done
echo "==> all test steps passed"
