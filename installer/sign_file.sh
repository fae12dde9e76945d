#!/usr/bin/env bash
# Authenticode-signs one Windows image in place with the release's certificate:
#   sign_file.sh FILE
# Settings from the environment, as scripts/release-windows.sh takes them: TOLVERA_SIGN_CERT
# (PKCS#12), TOLVERA_SIGN_PASSWORD and TOLVERA_SIGN_TIMESTAMP (an RFC 3161 time-stamp server,
# required: a signature without a time stamp dies with the certificate).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: sign_file.sh FILE" >&2; exit 2; }
: "${TOLVERA_SIGN_CERT:?TOLVERA_SIGN_CERT must name the Authenticode certificate (PKCS#12)}"
: "${TOLVERA_SIGN_TIMESTAMP:?TOLVERA_SIGN_TIMESTAMP must name an RFC 3161 time-stamp server}"
signed="$1.signing"
rm -f "$signed"
osslsigncode sign -pkcs12 "$TOLVERA_SIGN_CERT" -readpass <(printf '%s' "${TOLVERA_SIGN_PASSWORD:-}") \
  -h sha256 -n "Tolvera Reforged Companion" -ts "$TOLVERA_SIGN_TIMESTAMP" -in "$1" -out "$signed" >/dev/null
mv -f "$signed" "$1"
