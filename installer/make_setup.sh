#!/usr/bin/env bash
# Builds the set-up program around a program file: make_setup.sh PROGRAM VERSION OUTFILE
# With TOLVERA_SIGN_CERT set (see sign_file.sh), every image the set-up carries or writes is
# signed: the uninstaller while it is built, and the NSIS plugins it unpacks, from a signed copy.
# The set-up program itself is signed by whoever calls this, once it is built. An image that
# cannot be signed fails the build, naming the image: nothing unsigned is packed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# makensis runs this for the uninstaller it has just written (setup.nsi), and stops on a failure.
if [ "${1:-}" = --sign-uninstaller ]; then
  [ $# -eq 2 ] || { echo "usage: make_setup.sh --sign-uninstaller FILE" >&2; exit 2; }
  bash "$here/sign_file.sh" "$2" ||
    { echo "refused: the uninstaller (uninstall.exe, written by the set-up) could not be signed" >&2; exit 1; }
  exit 0
fi

[ $# -eq 3 ] || { echo "usage: make_setup.sh PROGRAM VERSION OUTFILE" >&2; exit 2; }
program="$(realpath "$1")"
outfile="$(realpath -m "$3")"
signing=()
if [ -n "${TOLVERA_SIGN_CERT:-}" ]; then
  plugins="$(mktemp -d)"
  trap 'rm -rf "$plugins"' EXIT
  for dll in /usr/share/nsis/Plugins/amd64-unicode/*.dll; do
    cp "$dll" "$plugins/"
    bash "$here/sign_file.sh" "$plugins/$(basename "$dll")" ||
      { echo "refused: the set-up's plugin $(basename "$dll") could not be signed" >&2; exit 1; }
  done
  signing=("-DSIGN=bash \"$here/make_setup.sh\" --sign-uninstaller" "-DSIGNED_PLUGINS=$plugins")
fi
makensis -V2 -INPUTCHARSET UTF8 "-DPROGRAM=$program" "-DVERSION=$2" "-DOUTFILE=$outfile" "${signing[@]}" "$here/setup.nsi"
