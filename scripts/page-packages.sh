#!/usr/bin/env bash
# Installs the page's npm packages from its lock file (npm ci), unless the installed ones are
# current: npm ci deletes node_modules and installs everything again, every time. Current means
# npm's record of the install, node_modules/.package-lock.json, is newer than package.json and
# package-lock.json. The set-up and the program's build (cmake/Page.cmake) both run this.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
installed=node_modules/.package-lock.json
if [ -f "$installed" ] && [ "$installed" -nt package-lock.json ] && [ "$installed" -nt package.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund
