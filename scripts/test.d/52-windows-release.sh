# The Windows release as the release script makes it, from the program as it ships (built by the
# Windows step): signed with a throw-away Authenticode certificate made here, the signatures of
# the program and the set-up program verify, and the manifest describes the signed bytes. Without
# a certificate the release is made unsigned and says so. A program with the test hook or with
# its debug information is refused.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-mingw/CMakeCache.txt)"
shipped=build-mingw/shipped/TolveraReforgedCompanion.exe
name="TolveraReforgedCompanion-$version-windows-amd64"
export TOLVERA_RELEASE_KEY=tools/dev-keys/dev-release-key.pem

openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tolvera test signing" -days 2 \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:'s3cret pass' -out "$work/cert.p12"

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

TOLVERA_SIGN_CERT="$work/cert.p12" TOLVERA_SIGN_PASSWORD='s3cret pass' \
  bash scripts/release-windows.sh --program "$shipped" --version "$version" "$work/signed" >/dev/null
for f in "$name.exe" "$name-setup.exe"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed/$f" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; echo "$f: the signature does not verify"; exit 1; }
done
manifest_matches "$work/signed"
cmp -s "$work/signed/$name.exe" "$shipped" && { echo "the published program is not the signed one"; exit 1; }
[ -f "$work/signed/symbols/TolveraReforgedCompanion.exe.debug" ] || { echo "the symbols were not kept"; exit 1; }

# No certificate: unsigned, said so, and the manifest still describes what ships.
bash scripts/release-windows.sh --program "$shipped" --version "$version" "$work/unsigned" >/dev/null 2>"$work/err.txt"
grep -q "not Authenticode-signed: TOLVERA_SIGN_CERT is not set" "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
cmp -s "$work/unsigned/$name.exe" "$shipped" || { echo "the unsigned program was changed"; exit 1; }
if osslsigncode verify -in "$work/unsigned/$name.exe" >/dev/null 2>&1; then echo "an unsigned release verifies"; exit 1; fi
manifest_matches "$work/unsigned"

# The tests' program has the hook and its debug information: refused. A stripped copy of it
# still has the hook.
if bash scripts/release-windows.sh --program build-mingw/TolveraReforgedCompanion.exe --version "$version" "$work/refused" 2>"$work/err.txt"; then
  echo "the tests' program was released"; exit 1
fi
grep -q "has the test hook" "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
x86_64-w64-mingw32-objcopy --strip-all build-mingw/TolveraReforgedCompanion.exe "$work/hooked.exe"
if bash scripts/release-windows.sh --program "$work/hooked.exe" --version "$version" "$work/refused" 2>/dev/null; then
  echo "a program with the test hook was released"; exit 1
fi
x86_64-w64-mingw32-objcopy --add-section .debug_info="$work/cert.pem" "$shipped" "$work/debug.exe" 2>/dev/null
if bash scripts/release-windows.sh --program "$work/debug.exe" --version "$version" "$work/refused" 2>"$work/err.txt"; then
  echo "a program with debug information was released"; exit 1
fi
grep -q "carries debug information" "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
echo "windows release: signed, verified, manifest of the signed program"
