#!/usr/bin/env bash
# Builds the set-up program around a program file: make_setup.sh PROGRAM VERSION OUTFILE
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: make_setup.sh PROGRAM VERSION OUTFILE" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"
outfile="$(realpath -m "$3")"
makensis -V2 -INPUTCHARSET UTF8 "-DPROGRAM=$program" "-DVERSION=$2" "-DOUTFILE=$outfile" "$here/setup.nsi"
