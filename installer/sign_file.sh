#!/usr/bin/env bash
# Authenticode-signs one Windows image in place with the release's certificate:
#   sign_file.sh FILE
# Settings from the environment, as scripts/release-windows.sh takes them. Always:
#   TOLVERA_SIGN_CERT       the certificate (with the key when it is a PKCS#12 file)
#   TOLVERA_SIGN_TIMESTAMP  an RFC 3161 time-stamp server (the CA names its own): a signature
#                           without a time stamp dies with the certificate
# and where the key lives, one of:
#   - in TOLVERA_SIGN_CERT, a PKCS#12 file; TOLVERA_SIGN_PASSWORD is its password;
#   - on a hardware token or HSM: TOLVERA_SIGN_PKCS11_MODULE is the token's PKCS#11 module,
#     TOLVERA_SIGN_KEY the key's pkcs11: URI, TOLVERA_SIGN_CERT the certificate (PEM or DER,
#     with its chain) and TOLVERA_SIGN_PASSWORD the token's PIN (osslsigncode reaches the module
#     through OpenSSL's pkcs11 engine, Debian's libengine-pkcs11-openssl);
#   - behind a signing command (a signing service's client, a wrapper around a vendor's tool):
#     TOLVERA_SIGN_COMMAND, a bash command line in which "$1" is the unsigned image and "$2" the
#     file to write the signed one to; it finds the time-stamp server in its environment.
# Whichever signs, the signed image must carry a signature by TOLVERA_SIGN_CERT's certificate and
# a time stamp, or the file is left as it was and the script fails.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: sign_file.sh FILE" >&2; exit 2; }
: "${TOLVERA_SIGN_CERT:?TOLVERA_SIGN_CERT must name the Authenticode certificate}"
: "${TOLVERA_SIGN_TIMESTAMP:?TOLVERA_SIGN_TIMESTAMP must name an RFC 3161 time-stamp server}"
if [ -n "${TOLVERA_SIGN_COMMAND:-}" ] && [ -n "${TOLVERA_SIGN_PKCS11_MODULE:-}" ]; then
  echo "sign_file.sh: TOLVERA_SIGN_COMMAND and TOLVERA_SIGN_PKCS11_MODULE both given; set one" >&2
  exit 2
fi
export TOLVERA_SIGN_TIMESTAMP
work="$(mktemp -d)"
# Beside the file, so that the signed image replaces it in one rename.
signed="$1.signing"
rm -f "$signed"
trap 'rm -rf "$work" "$signed"' EXIT
name="Tolvera Reforged Companion"

if [ -n "${TOLVERA_SIGN_COMMAND:-}" ]; then
  bash -c "$TOLVERA_SIGN_COMMAND" sign-command "$1" "$signed" >&2 ||
    { echo "sign_file.sh: the signing command failed for $1" >&2; exit 1; }
elif [ -n "${TOLVERA_SIGN_PKCS11_MODULE:-}" ]; then
  : "${TOLVERA_SIGN_KEY:?TOLVERA_SIGN_KEY must name the key on the token (a pkcs11: URI)}"
  engine=()
  [ -z "${TOLVERA_SIGN_PKCS11_ENGINE:-}" ] || engine=(-pkcs11engine "$TOLVERA_SIGN_PKCS11_ENGINE")
  osslsigncode sign "${engine[@]}" -pkcs11module "$TOLVERA_SIGN_PKCS11_MODULE" -certs "$TOLVERA_SIGN_CERT" \
    -key "$TOLVERA_SIGN_KEY" -readpass <(printf '%s' "${TOLVERA_SIGN_PASSWORD:-}") \
    -h sha256 -n "$name" -ts "$TOLVERA_SIGN_TIMESTAMP" -in "$1" -out "$signed" >/dev/null
else
  osslsigncode sign -pkcs12 "$TOLVERA_SIGN_CERT" -readpass <(printf '%s' "${TOLVERA_SIGN_PASSWORD:-}") \
    -h sha256 -n "$name" -ts "$TOLVERA_SIGN_TIMESTAMP" -in "$1" -out "$signed" >/dev/null
fi

# What was signed, checked the same way for every kind of key: a command, above all, may sign
# with another certificate or leave out the time stamp without failing.
refuse() { echo "sign_file.sh: $1 is not $2; left unsigned" >&2; exit 1; }
[ -s "$signed" ] || refuse "$1" "signed (nothing was written)"
# As PEM: in DER, osslsigncode 2.5 (Debian 12's) writes the signature behind the 8 bytes of
# the image's certificate-table header, which openssl does not read.
osslsigncode extract-signature -pem -in "$signed" -out "$work/signature.pem" >/dev/null 2>&1 &&
  openssl pkcs7 -in "$work/signature.pem" -outform DER -out "$work/signature.der" 2>/dev/null ||
  refuse "$1" "signed (the image carries no Authenticode signature)"
if [[ $(head -c 64 "$TOLVERA_SIGN_CERT" | tr -d '\0') == *"-----BEGIN"* ]]; then
  openssl x509 -in "$TOLVERA_SIGN_CERT" -outform DER -out "$work/cert.der"
elif openssl x509 -inform DER -in "$TOLVERA_SIGN_CERT" -outform DER -out "$work/cert.der" 2>/dev/null; then
  :
else
  openssl pkcs12 -in "$TOLVERA_SIGN_CERT" -passin fd:3 -nokeys -clcerts 3< <(printf '%s' "${TOLVERA_SIGN_PASSWORD:-}") |
    openssl x509 -outform DER -out "$work/cert.der"
fi
# The signer is named by its certificate's issuer and serial number; the names are compared
# without their punctuation, which the two openssl printers write differently.
squeeze() { tr -cd '[:alnum:]' | tr '[:lower:]' '[:upper:]'; }
hex() { squeeze | sed 's/^0X//; s/^0*//'; }
want="$(openssl x509 -inform DER -in "$work/cert.der" -noout -issuer -nameopt compat | sed 's/^issuer=//' | squeeze)"
want="$want:$(openssl x509 -inform DER -in "$work/cert.der" -noout -serial | sed 's/^serial=//' | hex)"
{ read -r issuer; read -r serial; } < <(openssl pkcs7 -inform DER -in "$work/signature.der" -print |
  awk '/^ *signer_info:/ {s = 1} s && /^ *issuer: / {sub(/^ *issuer: /, ""); i = $0}
       s && !done && /^ *serial: / {sub(/^ *serial: /, ""); print i; print $0; done = 1}')
# openssl prints a small serial number in decimal, a large one in hexadecimal.
[[ ${serial:-} =~ ^[0-9]{1,18}$ ]] && serial=$(printf '%X' "$serial")
got="$(squeeze <<<"${issuer:-}"):$(hex <<<"${serial:-}")"
[ "$got" = "$want" ] || refuse "$1" "signed with the certificate of TOLVERA_SIGN_CERT"
# The time stamp is an unsigned attribute of the signer: an RFC 3161 token (1.3.6.1.4.1.311.3.3.1)
# or the older Authenticode counter-signature (countersignature, 1.2.840.113549.1.9.6).
# (Read whole: a reader that stops at the first match would fail the writer's pipe.)
openssl asn1parse -inform DER -in "$work/signature.der" >"$work/signature.txt"
grep -qE ':(1\.3\.6\.1\.4\.1\.311\.3\.3\.1|countersignature|1\.2\.840\.113549\.1\.9\.6)\b' "$work/signature.txt" ||
  refuse "$1" "time-stamped"
mv -f "$signed" "$1"
