#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with, the page's npm packages
# and the WebView2 SDK. Safe to run again: it installs only what is missing or out of date.
set -euo pipefail

packages=(
  # the root certificates that the downloads below check their servers against (dotnet restore);
  # installing without recommends leaves them out
  ca-certificates
  # build (ccache keeps the objects of earlier runs: six configurations compile the same units)
  cmake ninja-build g++ pkg-config git ccache
  # libraries of the program
  libcurl4-openssl-dev libgcrypt20-dev nlohmann-json3-dev
  # tests, benchmarks, dev service
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev clang libclang-rt-14-dev python3
  # the matchers' test oracle (RE2), the hash benchmark's reference (openssl) and the proxy
  # tests' throw-away certificates (libssl-dev)
  libre2-dev openssl libssl-dev
  # what holds a port, for run.sh's word when the dev service cannot listen, and the loopback of
  # its test's own network namespace
  iproute2
  # Linux shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus dbus-x11 x11-utils imagemagick python3-websocket python3-gi python3-xlib
  binutils
  # Windows cross build and its test run
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libgcrypt-mingw-w64-dev wine wine64
  # the Windows set-up program and the releases' Authenticode signatures: a key on a token goes
  # through OpenSSL's pkcs11 engine; SoftHSM is the token of the signing test
  nsis osslsigncode libengine-pkcs11-openssl softhsm2
  # what a set-up program carries, listed and unpacked by the release test
  p7zip-full
  # the page's browser checks (a Korean font, so the screenshots show the texts)
  chromium fonts-nanum
)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# A fresh system has no package lists yet, and what they offer decides the next step.
compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || "${sudo_cmd[@]}" apt-get update -q

# Node.js and the .NET SDK: from the package sources when they offer a version that fits,
# otherwise setup stops here, before installing anything, with one line for each.
prerequisites=$(bash "$(dirname "$0")/prerequisites.sh") || exit 1
packages+=($prerequisites)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's own dependencies come from its lock file.
bash "$(dirname "$0")/page-packages.sh"

# The WebView2 SDK for the Windows build: NuGet restores the package named in webview2.proj into
# its package cache (~/.nuget/packages), where CMake finds its headers and loader. The restore
# runs in a scratch folder, so that nothing of it lands in the tree.
restore_dir="$(mktemp -d)"
trap 'rm -rf "$restore_dir"' EXIT
cp "$(dirname "$0")/webview2.proj" "$restore_dir/"
dotnet restore "$restore_dir/webview2.proj" --verbosity quiet
