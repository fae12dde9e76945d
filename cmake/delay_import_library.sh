#!/usr/bin/env bash
# Makes a delay-load import library for one system DLL from the toolchain's ordinary import
# library: every function it exports (data exports cannot be delay-loaded and stay with the
# ordinary library). Usage: delay_import_library.sh NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT
set -euo pipefail
nm=$1 dlltool=$2 import=$3 dll=$4 out=$5
def="$out.def"
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  # A function has its call thunk (T NAME) beside its address slot (I __imp_NAME).
  "$nm" -g "$import" | awk '
    $2 == "I" && $3 ~ /^__imp_/ { slot[substr($3, 7)] = 1 }
    $2 == "T" { thunk[$3] = 1 }
    END { for (n in slot) if (n in thunk) print n }' | sort
} >"$def"
"$dlltool" --input-def "$def" --dllname "$dll" --output-delaylib "$out"
