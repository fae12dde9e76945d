#!/usr/bin/env bash
# Makes the Windows release from one command:
#
#   scripts/release-windows.sh OUT_DIR [-DTOLVERA_SERVICE_ORIGIN=... other settings of the build]
#       builds the program as it ships (preset mingw-release), then packages it as below.
#   scripts/release-windows.sh --program EXE --version X.Y.Z OUT_DIR
#       packages a program built already (stripped, without test hooks).
#
# Into OUT_DIR: the program under its release file name (TolveraReforgedCompanion-X.Y.Z-windows-amd64.exe,
# what the updater downloads), the set-up program around it (...-setup.exe), the signed manifest
# (current.json), and symbols/TolveraReforgedCompanion.exe.debug, the symbols for reading crash
# reports, which are kept and never published.
#
# Settings from the environment (never written into the tree):
#   TOLVERA_RELEASE_KEY     Ed25519 private key of releases (tolvera-release-tool keygen); required
#   TOLVERA_SIGN_CERT       PKCS#12 file of the Authenticode certificate and its key; without it
#                           nothing is Authenticode-signed, and this script says so
#   TOLVERA_SIGN_PASSWORD   the PKCS#12 file's password (handed to osslsigncode through a pipe)
#   TOLVERA_SIGN_TIMESTAMP  an RFC 3161 time-stamp server, so signatures outlive the certificate
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

program="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
out="$1"; shift
[ -n "${TOLVERA_RELEASE_KEY:-}" ] || { echo "TOLVERA_RELEASE_KEY must name the release signing key" >&2; exit 2; }

if [ -z "$program" ]; then
  cmake --preset mingw-release "$@"
  cmake --build --preset mingw-release
  program=build-mingw-release/TolveraReforgedCompanion.exe
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-mingw-release/CMakeCache.txt)"
fi
[ -n "$version" ] || { echo "--version is needed with --program" >&2; exit 2; }

# What ships has no test hook and no debug information, only the link to its symbols.
if python3 - "$program" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
hook = "TOLVERA_TEST_WEBVIEW2_LOADER"
sys.exit(0 if hook.encode() in data or hook.encode("utf-16-le") in data else 1)
PY
then
  echo "refused: $program has the test hook (build it with the mingw-release preset)" >&2; exit 1
fi
sections="$(x86_64-w64-mingw32-objdump -h "$program")"
if grep -q ' \.debug_' <<<"$sections" || ! grep -q ' \.gnu_debuglink' <<<"$sections"; then
  echo "refused: $program carries debug information or no link to its symbols" >&2; exit 1
fi

# The manifest is made by the release tool, built for this machine.
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-release-tool >/dev/null
tool=build/tolvera-release-tool

name="TolveraReforgedCompanion-$version-windows-amd64"
mkdir -p "$out/symbols"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Authenticode: signs $1 into $2, or copies it when no certificate is given.
authenticode() {
  if [ -z "${TOLVERA_SIGN_CERT:-}" ]; then
    cp "$1" "$2"
    return
  fi
  local stamp=()
  [ -z "${TOLVERA_SIGN_TIMESTAMP:-}" ] || stamp=(-ts "$TOLVERA_SIGN_TIMESTAMP")
  osslsigncode sign -pkcs12 "$TOLVERA_SIGN_CERT" -readpass <(printf '%s' "${TOLVERA_SIGN_PASSWORD:-}") \
    -h sha256 -n "Tolvera Reforged Companion" "${stamp[@]}" -in "$1" -out "$2" >/dev/null
}
if [ -z "${TOLVERA_SIGN_CERT:-}" ]; then
  echo "not Authenticode-signed: TOLVERA_SIGN_CERT is not set" >&2
fi

# The program is signed first, so that the manifest's digest and signature describe the bytes
# that ship, and the set-up program carries the signed program.
authenticode "$program" "$work/$name.exe"
"$tool" sign "$TOLVERA_RELEASE_KEY" windows "$version" "$work/$name.exe" "$out" >/dev/null
bash installer/make_setup.sh "$out/$name.exe" "$version" "$work/$name-setup.exe"
authenticode "$work/$name-setup.exe" "$out/$name-setup.exe"
debug="$(dirname "$program")/TolveraReforgedCompanion.exe.debug"
[ ! -f "$debug" ] || cp "$debug" "$out/symbols/"
ls -1 "$out/$name.exe" "$out/$name-setup.exe" "$out/current.json"
