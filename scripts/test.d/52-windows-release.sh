# The Windows release as the release script makes it, from the program as it ships (built by the
# Windows step), in a copy that says it is for players (a throw-away release key, an https
# service): signed with a throw-away Authenticode certificate and time-stamped by a throw-away
# RFC 3161 server on loopback made here. The signatures of the program, of the set-up program,
# of every image inside the set-up (unpacked with 7z) and of the uninstaller that a silent
# install under Wine writes verify, and the manifest describes the signed bytes. A signer that
# fails, or that says it signed and did not, for the uninstaller alone refuses the release and
# names the uninstaller. Without a certificate the release is refused, and made unsigned (saying
# so) only with the release test's own switch. Each kind of program not for players is refused
# with its reason, unless that switch lets it through.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash -euo pipefail "${BASH_SOURCE[0]}"
fi
work="$(mktemp -d)"
tsa_pid=""
cleanup() {
  [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-mingw/CMakeCache.txt)"
shipped=build-mingw/shipped/TolveraReforgedCompanion.exe
name="TolveraReforgedCompanion-$version-windows-amd64"
unfit=--test-release-unfit-for-players

[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-release-tool >/dev/null
build/tolvera-release-tool keygen "$work/release-key.pem" >"$work/release-key.txt"
export TOLVERA_RELEASE_KEY="$work/release-key.pem"
release_public="$(cat "$work/release-key.txt")"

openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tolvera test signing" -days 2 \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:'s3cret pass' -out "$work/cert.p12"

# The time-stamp server: openssl's own RFC 3161 responder behind a loopback HTTP server.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tolvera test time stamps" -days 2 \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout "$work/tsa-key.pem" -out "$work/tsa.pem" 2>/dev/null
echo 01 >"$work/tsa-serial"
cat >"$work/tsa.cnf" <<CNF
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = $work/tsa-serial
default_policy = 1.2.3.4.1
digests = sha256
signer_digest = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
python3 tests/support/timestamp_server.py "$work" >"$work/tsa-port" 2>"$work/tsa.log" &
tsa_pid=$!
for _ in $(seq 50); do [ -s "$work/tsa-port" ] && break; sleep 0.1; done
[ -s "$work/tsa-port" ] || { cat "$work/tsa.log"; echo "the time-stamp server did not start"; exit 1; }
cat "$work/cert.pem" "$work/tsa.pem" >"$work/roots.pem"
signing=(TOLVERA_SIGN_CERT="$work/cert.p12" TOLVERA_SIGN_PASSWORD='s3cret pass'
         TOLVERA_SIGN_TIMESTAMP="http://127.0.0.1:$(cat "$work/tsa-port")" TOLVERA_SIGN_ROOTS="$work/roots.pem")

# A copy of a program with other build facts (NAME=VALUE...): the line keeps its length, so the
# copy is the same program with other words in its resource.
with_facts() {
  python3 - "$@" <<'PY'
import re, sys
source, target, *changes = sys.argv[1:]
data = open(source, "rb").read()
found = re.search(rb"tolvera-build-facts/1 [ -~]*? +end", data)
assert found, "no build facts in " + source
words = found.group(0).decode().split()[1:-1]
facts = dict(w.split("=", 1) for w in words)
facts.update(c.split("=", 1) for c in changes)
line = ("tolvera-build-facts/1 " + " ".join(f"{k}={v}" for k, v in facts.items())).encode()
room = len(found.group(0)) - len(line) - len(b" end")
assert room >= 1, "the new facts do not fit"
line += b" " * room + b" end"
open(target, "wb").write(data[:found.start()] + line + data[found.end():])
PY
}
mkdir -p "$work/fit"
with_facts "$shipped" "$work/fit/TolveraReforgedCompanion.exe" "trust-key=$release_public" origin=https://service.example
# The build's folder of what ships holds that one file; the symbols are kept beside it.
[ "$(ls -A build-mingw/shipped)" = TolveraReforgedCompanion.exe ] ||
  { ls -A build-mingw/shipped; echo "build-mingw/shipped holds more than the program"; exit 1; }
mkdir -p "$work/fit-symbols"
cp build-mingw/shipped-symbols/TolveraReforgedCompanion.exe.debug "$work/fit-symbols/"
fit="$work/fit/TolveraReforgedCompanion.exe"

# The manifest describes the file: its name, size and SHA-256.
manifest_matches() {
  python3 - "$1/current.json" "$1/$name.exe" <<'PY'
import base64, hashlib, json, os, sys
envelope = json.load(open(sys.argv[1]))
m = json.loads(base64.b64decode(envelope["payload"]))
data = open(sys.argv[2], "rb").read()
ok = m["sha256"] == hashlib.sha256(data).hexdigest() and m["size"] == len(data) and m["file"] == os.path.basename(sys.argv[2])
print("manifest", m["sha256"], "file", hashlib.sha256(data).hexdigest())
sys.exit(0 if ok else 1)
PY
}
# Signed by the throw-away certificate and time-stamped by the throw-away server.
verifies() {
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -in "$1" >"$work/verify.txt" 2>&1 &&
    grep -q "^Timestamp Server Signature verification: ok" "$work/verify.txt" ||
    { cat "$work/verify.txt"; echo "$2: the signature or its time stamp does not verify"; return 1; }
}

env "${signing[@]}" bash scripts/release-windows.sh --program "$fit" --version "$version" "$work/signed" >/dev/null
for f in "$name.exe" "$name-setup.exe"; do verifies "$work/signed/$f" "$f"; done
manifest_matches "$work/signed"
cmp -s "$work/signed/$name.exe" "$fit" && { echo "the published program is not the signed one"; exit 1; }
# The folder that is published holds what players download and nothing else: the symbols are
# kept beside it.
[ -f "$work/signed-symbols/TolveraReforgedCompanion.exe.debug" ] || { echo "the symbols were not kept"; exit 1; }
published="$(cd "$work/signed" && find . -mindepth 1 | sort | tr '\n' ' ')"
[ "$published" = "./$name-setup.exe ./$name.exe ./current.json " ] ||
  { echo "the published folder holds more or less than the release: $published"; exit 1; }

# Every image the set-up carries: 7z reads NSIS archives, the plugins and the uninstaller included.
7z x -y -o"$work/inside" "$work/signed/$name-setup.exe" >/dev/null
images=0
while IFS= read -r -d '' f; do
  [ "$(head -c 2 "$f")" = MZ ] || continue
  verifies "$f" "inside the set-up: ${f#"$work/inside/"}"
  images=$((images + 1))
done < <(find "$work/inside" -type f -print0)
# The program (twice: to install, and to ask a running copy to quit), the uninstaller and the
# plugins of the pages and the set-up's mutex.
[ "$images" -ge 5 ] || { find "$work/inside" -type f; echo "the set-up carries $images images, expected at least 5"; exit 1; }

# The uninstaller that an installation writes: a silent install under Wine into a folder of its own.
export WINEPREFIX="$PWD/build-mingw/wineprefix"
. scripts/wine-env.sh
[ -f "$WINEPREFIX/system.reg" ] || timeout 300 wineboot -i >/dev/null 2>&1
install_dir="$(winepath -w "$work/installed")"
timeout 120 wine "$work/signed/$name-setup.exe" /S "/D=$install_dir" >/dev/null 2>&1 ||
  { echo "the signed set-up did not install"; exit 1; }
verifies "$work/installed/uninstall.exe" "the installed uninstaller"
cmp -s "$work/installed/TolveraReforgedCompanion.exe" "$work/signed/$name.exe" || { echo "the installed program is not the signed one"; exit 1; }
# The installation is this step's alone: its uninstall entry and shortcuts go with it.
timeout 120 wine "$work/installed/uninstall.exe" /S "_?=$install_dir" >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true

# A signer that fails for the uninstaller alone (a time-stamp server down a moment, say), and one
# that says it signed the uninstaller but did not: the release is refused, naming the uninstaller,
# and nothing is published. The signer stands in for osslsigncode and counts the images it is
# given that are not plugins: the program, the uninstaller, the set-up program.
real_signer="$(command -v osslsigncode)"
mkdir -p "$work/signer"
cat >"$work/signer/osslsigncode" <<SIGNER
#!/usr/bin/env bash
in="" out="" previous=""
for arg; do
  case "\$previous" in -in) in="\$arg" ;; -out) out="\$arg" ;; esac
  previous="\$arg"
done
if [ "\$1" = sign ] && [[ "\$in" != *.dll ]]; then
  echo "\$in" >>"$work/signer/images"
  if [ "\$(wc -l <"$work/signer/images")" -eq 2 ]; then
    case "\$(cat "$work/signer/mode")" in
      fails) echo "the time-stamp server did not answer" >&2; echo failed >>"$work/signer/images"; exit 1 ;;
      skips) cp "\$in" "\$out"; exit 0 ;;
    esac
  fi
fi
exec "$real_signer" "\$@"
SIGNER
chmod +x "$work/signer/osslsigncode"
signer_cases=(
  # how the signer treats the uninstaller | what the refusal says
  "fails|refused: the uninstaller (uninstall.exe, written by the set-up) could not be signed"
  # sign_file.sh checks each signature it is handed back, so the lie is caught where it is told
  "skips|refused: the uninstaller (uninstall.exe, written by the set-up) could not be signed"
)
for row in "${signer_cases[@]}"; do
  IFS='|' read -r mode said <<<"$row"
  echo "$mode" >"$work/signer/mode"
  rm -rf "$work/signer/images" "$work/refused"
  if env "${signing[@]}" PATH="$work/signer:$PATH" \
      bash scripts/release-windows.sh --program "$fit" --version "$version" "$work/refused" >/dev/null 2>"$work/err.txt"; then
    echo "a signer that $mode the uninstaller: released"; exit 1
  fi
  grep -qF "$said" "$work/err.txt" || { cat "$work/err.txt"; echo "a signer that $mode the uninstaller: not refused for it"; exit 1; }
  [ ! -e "$work/refused" ] || { ls -R "$work/refused"; echo "a signer that $mode the uninstaller: something was published"; exit 1; }
  # A failed signature stops the build where it failed: nothing is signed or packed after it.
  if [ "$mode" = fails ] && [ "$(tail -n 1 "$work/signer/images")" != failed ]; then
    cat "$work/signer/images"; echo "the build went on after the uninstaller could not be signed"; exit 1
  fi
  echo "refused as it should be: a signer that $mode the uninstaller"
done

# Signatures that the signing steps take (they are by the certificate given) but that do not chain
# to the authorities players trust: the release's own check of what players get refuses them.
if env "${signing[@]}" TOLVERA_SIGN_ROOTS="$work/tsa.pem" \
    bash scripts/release-windows.sh --program "$fit" --version "$version" "$work/untrusted" >/dev/null 2>"$work/err.txt"; then
  echo "signatures of an untrusted certificate: released"; exit 1
fi
grep -qF "refused: the program $name.exe is not signed and time-stamped by a certificate of $work/tsa.pem" "$work/err.txt" ||
  { cat "$work/err.txt"; echo "signatures of an untrusted certificate: not refused for them"; exit 1; }
[ ! -e "$work/untrusted" ] || { ls -R "$work/untrusted"; echo "signatures of an untrusted certificate: something was published"; exit 1; }
echo "refused as it should be: signatures of a certificate the players' systems do not trust"

# No certificate: refused, naming the switch; with the release test's switch, unsigned, said so in
# one line, and the manifest still describes what ships.
if bash scripts/release-windows.sh --program "$fit" --version "$version" "$work/unsigned" >/dev/null 2>"$work/err.txt"; then
  echo "released without a certificate"; exit 1
fi
grep -qF "refused: not Authenticode-signed: TOLVERA_SIGN_CERT is not set" "$work/err.txt" &&
  grep -qF "only the release test passes $unfit" "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
[ ! -e "$work/unsigned" ] || { echo "refused without a certificate, but something was written"; exit 1; }
echo "refused as it should be: no certificate"
bash scripts/release-windows.sh "$unfit" --program "$fit" --version "$version" "$work/unsigned" >/dev/null 2>"$work/err.txt"
[ "$(cat "$work/err.txt")" = "not Authenticode-signed: TOLVERA_SIGN_CERT is not set" ] ||
  { cat "$work/err.txt"; echo "an unsigned release for the tests does not say so in one line"; exit 1; }
cmp -s "$work/unsigned/$name.exe" "$fit" || { echo "the unsigned program was changed"; exit 1; }
if osslsigncode verify -in "$work/unsigned/$name.exe" >/dev/null 2>&1; then echo "an unsigned release verifies"; exit 1; fi
manifest_matches "$work/unsigned"

# Refused, each with its reason: copies of the program for players that differ in one respect,
# and programs that are no release at all.
x86_64-w64-mingw32-objcopy --strip-all build-mingw/TolveraReforgedCompanion.exe "$work/hooked.exe"
x86_64-w64-mingw32-objcopy --add-section .debug_info="$work/cert.pem" "$fit" "$work/debug.exe" 2>/dev/null
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d.replace(b"tolvera-build-facts/1", b"x" * 21))' \
  "$fit" "$work/no-facts.exe"
dev_public="$(build/tolvera-release-tool public-key tools/dev-keys/dev-release-key.pem)"
other_key="$(printf '%064d' 7)"
refusals=(
  # name | how the program differs (facts, or a program file) | the reason said
  "development key|trust-key=$dev_public|trusts the development key of tools/dev-keys, whose private half is in the repository"
  "another key|trust-key=$other_key|trusts the key $other_key, not $release_public, the public half of TOLVERA_RELEASE_KEY"
  "loopback service|origin=https://127.0.0.1:47831|talks to the service at https://127.0.0.1:47831, on this machine (loopback): players cannot reach it"
  "localhost service|origin=https://localhost|talks to the service at https://localhost, on this machine (loopback): players cannot reach it"
  "plain http service|origin=http://service.example|talks to the service at http://service.example, which is not https"
  "stand-in page|page=stand-in|carries the stand-in page (built with TOLVERA_STAND_IN_PAGE), not the page"
  "another version|version=9.9.9|is version 9.9.9, not the release's version $version"
  "no build facts|file=$work/no-facts.exe|carries no build facts"
  "the tests' program|file=build-mingw/TolveraReforgedCompanion.exe|has the test hook"
  "a stripped copy of the tests' program|file=$work/hooked.exe|has the test hook"
  "debug information|file=$work/debug.exe|carries debug information"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r case_name change reason <<<"$row"
  if [ "${change%%=*}" = file ]; then
    candidate="${change#file=}"
  else
    candidate="$work/candidate.exe"
    with_facts "$fit" "$candidate" "$change"
  fi
  rm -rf "$work/refused"
  if env "${signing[@]}" bash scripts/release-windows.sh --program "$candidate" --version "$version" "$work/refused" \
      >/dev/null 2>"$work/err.txt"; then
    echo "$case_name: released"; exit 1
  fi
  grep -qF "refused: $candidate $reason" "$work/err.txt" || { cat "$work/err.txt"; echo "$case_name: not refused for its reason"; exit 1; }
  [ ! -e "$work/refused/$name.exe" ] || { echo "$case_name: refused, but its program was written"; exit 1; }
  case "$case_name" in
    *key|*service|*page|*version|no\ build\ facts)
      grep -qF "only the release test passes $unfit" "$work/err.txt" || { cat "$work/err.txt"; echo "$case_name: the switch is not named"; exit 1; } ;;
  esac
  echo "refused as it should be: $case_name"
done

# A certificate without a time-stamp server signs nothing.
if env TOLVERA_SIGN_CERT="$work/cert.p12" TOLVERA_SIGN_PASSWORD='s3cret pass' \
    bash scripts/release-windows.sh --program "$fit" --version "$version" "$work/refused" >/dev/null 2>"$work/err.txt"; then
  echo "signed without a time stamp"; exit 1
fi
grep -qF "refused: TOLVERA_SIGN_CERT is given without TOLVERA_SIGN_TIMESTAMP" "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
echo "refused as it should be: a certificate without a time-stamp server"

# The release test's switch lets the tests' dev-key, loopback program through, and says so.
bash scripts/release-windows.sh "$unfit" --program "$shipped" --version "$version" "$work/for-tests" >/dev/null 2>"$work/err.txt"
grep -qF "released for the release test only ($unfit): $shipped trusts the development key" "$work/err.txt" ||
  { cat "$work/err.txt"; exit 1; }
manifest_matches "$work/for-tests"
echo "windows release: signed and time-stamped all the way down, manifest of the signed program, unfit programs refused"
