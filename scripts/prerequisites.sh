#!/usr/bin/env bash
# The two prerequisites that Debian 12's own archive may not carry in a version the build can use:
# Node.js for the page and the .NET SDK for the WebView2 SDK of the Windows build.
#   prerequisites.sh
# Prints the Debian packages that would provide a missing one (one a line, for scripts/setup.sh to
# install). When a prerequisite is missing and no configured package source offers it, prints one
# line per such prerequisite on the error stream (what, which version, why) and fails.
set -uo pipefail

# The page's build tools (Vite 7) take Node.js ^20.19.0 || >=22.12.0, as frontend/package.json says.
node_fits() {
  [[ $1 =~ ^v?([0-9]+)\.([0-9]+)\.[0-9]+ ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major >= 23))
}

# The WebView2 SDK is restored with a PackageDownload item; any supported SDK (6 and later) reads it.
dotnet_sdk_fits() {
  [[ $1 =~ ^([0-9]+)\. ]] && ((BASH_REMATCH[1] >= 6))
}

# The version a configured package source would install, without the Debian revision.
candidate() {
  local v
  v=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | head -n 1)
  [ -n "$v" ] && [ "$v" != "(none)" ] || return 1
  v=${v#*:}
  printf '%s' "${v%%[-+~]*}"
}

problems=()

if command -v node >/dev/null; then
  have=$(node --version 2>/dev/null)
  node_fits "$have" ||
    problems+=("Node.js ^20.19.0 or >=22.12.0 is needed to build the page (Vite 7), but node is $have: install a newer one first (for example from nodejs.org)")
  command -v npm >/dev/null ||
    problems+=("npm (the one of Node.js $have) is needed to install the page's packages, but there is no npm beside node")
elif v=$(candidate nodejs) && node_fits "$v"; then
  echo nodejs
  # Debian's own Node.js leaves npm to a package of its own; other sources build it in.
  candidate npm >/dev/null && echo npm
else
  problems+=("Node.js ^20.19.0 or >=22.12.0 is needed to build the page (Vite 7); the package sources offer ${v:-none} (Debian 12: 18): install it first (for example from nodejs.org)")
fi

sdk_ok=false
if command -v dotnet >/dev/null; then
  while read -r sdk _; do
    dotnet_sdk_fits "$sdk" && sdk_ok=true
  done < <(dotnet --list-sdks 2>/dev/null)
fi
if ! $sdk_ok; then
  if v=$(candidate dotnet-sdk-8.0); then
    echo dotnet-sdk-8.0
  else
    problems+=(".NET SDK 6 or newer (dotnet) is needed to fetch the WebView2 SDK for the Windows build (dotnet restore); Debian 12 has none: install it first (for example Microsoft's dotnet-sdk-8.0 package)")
  fi
fi

for p in "${problems[@]}"; do
  echo "setup: missing $p" >&2
done
((${#problems[@]} == 0))
