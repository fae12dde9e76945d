#!/usr/bin/env bash
# installer/sign_file.sh on a small Windows image, with throw-away certificates and a throw-away
# RFC 3161 time-stamp server on loopback: a PKCS#12 file and a key on a token (SoftHSM's PKCS#11
# module) sign in place; a signing command's image is taken only when it is signed by
# TOLVERA_SIGN_CERT's certificate and time-stamped, and any other outcome leaves the file as it was.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sign_file="$root/installer/sign_file.sh"
work="$(mktemp -d)"
tsa_pid=""
cleanup() {
  [ -z "$tsa_pid" ] || { kill "$tsa_pid" 2>/dev/null; wait "$tsa_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
set -e
cd "$work"

echo 'int main(void) { return 0; }' >program.c
x86_64-w64-mingw32-gcc -s -o unsigned.exe program.c
for who in release other; do
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/C=KR/O=Tolvera, $who/CN=Tolvera test $who" -days 2 \
    -addext "extendedKeyUsage=codeSigning" -keyout "$who-key.pem" -out "$who.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$who-key.pem" -in "$who.pem" -passout pass:'pass word' -out "$who.p12"
done

# The release key on a token, as a CA ships it: SoftHSM stands in for the hardware.
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label release --pin 2468 --so-pin 1357 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in release-key.pem -out release-key.p8
softhsm2-util --import release-key.p8 --token release --label codesign --id 01 --pin 2468 >/dev/null
module=/usr/lib/softhsm/libsofthsm2.so

# openssl's own time-stamp responder behind a loopback HTTP server.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tolvera test time stamps" -days 2 \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout tsa-key.pem -out tsa.pem 2>/dev/null
echo 01 >tsa-serial
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = $work/tsa-serial
default_policy = 1.2.3.4.1
digests = sha256
signer_digest = sha256
ess_cert_id_alg = sha256
CNF
python3 "$root/tests/support/timestamp_server.py" "$work" >tsa-port 2>tsa.log &
tsa_pid=$!
for _ in $(seq 100); do [ -s tsa-port ] && break; sleep 0.1; done
[ -s tsa-port ] || { cat tsa.log; echo "the time-stamp server did not start"; exit 1; }
tsa="http://127.0.0.1:$(cat tsa-port)"
set +e

# Signing commands as a signing service's client would be: osslsigncode with a key of its own.
sign_with() {  # CERT TIMESTAMP? -> a command line
  local ts=""
  [ -z "${2:-}" ] || ts="-ts \"\$TOLVERA_SIGN_TIMESTAMP\""
  echo "osslsigncode sign -pkcs12 $work/$1.p12 -pass 'pass word' -h sha256 $ts -in \"\$1\" -out \"\$2\" >/dev/null"
}

# case | TOLVERA_SIGN_CERT | TOLVERA_SIGN_COMMAND ("" signs with the PKCS#12 file, "token:PIN" with
# the key on the token) | time-stamp server | signed (yes/no) | what the error says
cases=(
  "PKCS#12 file|release.p12||$tsa|yes|"
  "key on a token|release.pem|token:2468|$tsa|yes|"
  "key on a token, wrong PIN|release.pem|token:1111|$tsa|no|"
  "key on a token, another certificate named|other.pem|token:2468|$tsa|no|"
  "command with the certificate and a time stamp|release.pem|$(sign_with release ts)|$tsa|yes|"
  "command, certificate given as DER|release.der|$(sign_with release ts)|$tsa|yes|"
  "command that fails|release.pem|false|$tsa|no|the signing command failed"
  "command that writes nothing|release.pem|true|$tsa|no|nothing was written"
  "command that copies the image unsigned|release.pem|cp \"\$1\" \"\$2\"|$tsa|no|carries no Authenticode signature"
  "command without a time stamp|release.pem|$(sign_with release)|$tsa|no|is not time-stamped"
  "command with another certificate|release.pem|$(sign_with other ts)|$tsa|no|signed with the certificate of TOLVERA_SIGN_CERT"
  "PKCS#12 file, time-stamp server down|release.p12||http://127.0.0.1:1|no|"
)
openssl x509 -in release.pem -outform DER -out release.der

# osslsigncode 2.5 (Debian 12's) extracts a signature in DER as the image's certificate table holds
# it: behind an 8-byte header (length, revision 2.0, type PKCS#7) and padded to 8 bytes. This one
# puts that header before what the installed one writes, and every case runs with both.
real_osslsigncode="$(command -v osslsigncode)"
mkdir debian12
cat >debian12/osslsigncode <<WRAPPER
#!/usr/bin/env bash
out="" previous="" pem=false
for arg; do
  [ "\$previous" = -out ] && out="\$arg"
  [ "\$arg" = -pem ] && pem=true
  previous="\$arg"
done
"$real_osslsigncode" "\$@" || exit
if [ "\$1" = extract-signature ] && ! \$pem; then
  python3 -c 'import struct, sys
der = open(sys.argv[1], "rb").read()
entry = struct.pack("<IHH", 8 + len(der), 0x0200, 0x0002) + der
open(sys.argv[1], "wb").write(entry + bytes(-len(entry) % 8))' "\$out"
fi
WRAPPER
chmod +x debian12/osslsigncode

failures=0
for signer in installed debian12; do
  path_prefix=""
  [ "$signer" = installed ] || path_prefix="$work/$signer:"
  for c in "${cases[@]}"; do
    IFS='|' read -r name cert command ts want_signed want_error <<<"$c"
    name="$name ($signer osslsigncode)"
    cp unsigned.exe target.exe
    token=(-u TOLVERA_SIGN_PKCS11_MODULE -u TOLVERA_SIGN_KEY TOLVERA_SIGN_PASSWORD='pass word')
    if [[ $command == token:* ]]; then
      token=(TOLVERA_SIGN_PKCS11_MODULE="$module" TOLVERA_SIGN_KEY='pkcs11:token=release;object=codesign;type=private'
             TOLVERA_SIGN_PASSWORD="${command#token:}")
      command=""
    fi
    env "${token[@]}" PATH="$path_prefix$PATH" TOLVERA_SIGN_CERT="$work/$cert" TOLVERA_SIGN_TIMESTAMP="$ts" TOLVERA_SIGN_COMMAND="$command" \
      bash "$sign_file" target.exe 2>errors.txt
    status=$?
    ok=true
    if [ "$want_signed" = yes ]; then
      [ $status -eq 0 ] || ok=false
      # Signed by the release certificate, time-stamped by the server, and the image still whole.
      osslsigncode verify -in target.exe -CAfile release.pem -TSA-CAfile tsa.pem >verify.txt 2>&1 || ok=false
      grep -q "Timestamp Server Signature verification: ok" verify.txt || ok=false
    else
      [ $status -ne 0 ] || ok=false
      cmp -s target.exe unsigned.exe || ok=false
      [ -z "$want_error" ] || grep -qF "$want_error" errors.txt || ok=false
    fi
    if ! $ok; then
      echo "FAIL $name: status $status" >&2
      cat errors.txt verify.txt >&2 2>/dev/null
      failures=$((failures + 1))
    fi
    rm -f verify.txt
  done
done

# A token's module and a command at once is a mistake in the settings, not a choice.
cp unsigned.exe target.exe
if TOLVERA_SIGN_CERT="$work/release.pem" TOLVERA_SIGN_TIMESTAMP="$tsa" TOLVERA_SIGN_COMMAND=true \
  TOLVERA_SIGN_PKCS11_MODULE=/nonexistent.so TOLVERA_SIGN_KEY='pkcs11:object=k' bash "$sign_file" target.exe 2>errors.txt ||
  ! grep -q "set one" errors.txt; then
  echo "FAIL both a module and a command were taken" >&2
  failures=$((failures + 1))
fi
((failures == 0)) && echo "sign_file: $((2 * ${#cases[@]} + 1)) cases pass"
