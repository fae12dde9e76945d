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
# A program that is not for players is refused: one that trusts another key than the public half
# of TOLVERA_RELEASE_KEY (the development key above all), talks to a loopback or plain-http
# service, carries the stand-in page, or is another version than the release. Only the release
# test passes --test-release-unfit-for-players, which lets such a program through.
#
# Settings from the environment (never written into the tree):
#   TOLVERA_RELEASE_KEY     Ed25519 private key of releases (tolvera-release-tool keygen); required
#   TOLVERA_SIGN_CERT       PKCS#12 file of the Authenticode certificate and its key; without it
#                           nothing is Authenticode-signed, and this script says so
#   TOLVERA_SIGN_PASSWORD   the PKCS#12 file's password (handed to osslsigncode through a pipe)
#   TOLVERA_SIGN_TIMESTAMP  an RFC 3161 time-stamp server, required with a certificate: a
#                           signature without a time stamp dies with the certificate
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

unfit_switch=--test-release-unfit-for-players
program="" version="" unfit_allowed=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    "$unfit_switch") unfit_allowed=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
out="$1"; shift
[ -n "${TOLVERA_RELEASE_KEY:-}" ] || { echo "TOLVERA_RELEASE_KEY must name the release signing key" >&2; exit 2; }
if [ -n "${TOLVERA_SIGN_CERT:-}" ] && [ -z "${TOLVERA_SIGN_TIMESTAMP:-}" ]; then
  echo "refused: TOLVERA_SIGN_CERT is given without TOLVERA_SIGN_TIMESTAMP (an RFC 3161 time-stamp server);" \
    "without a time stamp every signature dies with the certificate" >&2
  exit 1
fi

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

# What the program was built for: the line of build facts it carries as a resource (written by
# shell/win32/CMakeLists.txt from the same settings as the program's own).
release_public="$("$tool" public-key "$TOLVERA_RELEASE_KEY")"
dev_public="$("$tool" public-key tools/dev-keys/dev-release-key.pem)"
if ! python3 - "$program" "$version" "$release_public" "$dev_public" "$unfit_switch" "${unfit_allowed:-}" <<'PY'
import ipaddress, re, sys
from urllib.parse import urlsplit

program, version, release_key, dev_key, switch, allowed = sys.argv[1:7]
data = open(program, "rb").read()
found = re.search(rb"tolvera-build-facts/1 ([ -~]*?) +end", data)
facts = dict(f.split("=", 1) for f in found.group(1).decode().split() if "=" in f) if found else {}

def loopback(host):
    if host is None:
        return False
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.is_loopback or address.is_unspecified

unfit = []
if not found:
    unfit.append("carries no build facts, so what it trusts and where it connects cannot be read")
else:
    key = facts.get("trust-key", "").lower()
    origin = facts.get("origin", "")
    if key == dev_key:
        unfit.append("trusts the development key of tools/dev-keys, whose private half is in the repository")
    elif key != release_key:
        unfit.append(f"trusts the key {key}, not {release_key}, the public half of TOLVERA_RELEASE_KEY")
    if loopback(urlsplit(origin).hostname):
        unfit.append(f"talks to the service at {origin}, on this machine (loopback): players cannot reach it")
    elif not origin.startswith("https://"):
        unfit.append(f"talks to the service at {origin}, which is not https")
    if facts.get("page") != "built":
        unfit.append("carries the stand-in page (built with TOLVERA_STAND_IN_PAGE), not the page")
    if facts.get("version") != version:
        unfit.append(f"is version {facts.get('version')}, not the release's version {version}")
if not unfit:
    sys.exit(0)
if allowed:
    for reason in unfit:
        print(f"released for the release test only ({switch}): {program} {reason}", file=sys.stderr)
    sys.exit(0)
for reason in unfit:
    print(f"refused: {program} {reason}", file=sys.stderr)
print(f"a release for players takes none of these; only the release test passes {switch}", file=sys.stderr)
sys.exit(1)
PY
then
  exit 1
fi

name="TolveraReforgedCompanion-$version-windows-amd64"
mkdir -p "$out/symbols"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Authenticode: signs $1 into $2, or copies it when no certificate is given.
authenticode() {
  cp "$1" "$2"
  [ -z "${TOLVERA_SIGN_CERT:-}" ] || bash installer/sign_file.sh "$2"
}
if [ -z "${TOLVERA_SIGN_CERT:-}" ]; then
  echo "not Authenticode-signed: TOLVERA_SIGN_CERT is not set" >&2
fi

# The program is signed first, so that the manifest's digest and signature describe the bytes
# that ship, and the set-up program carries the signed program. The set-up signs what it
# carries and writes besides (make_setup.sh), then is signed itself.
authenticode "$program" "$work/$name.exe"
"$tool" sign "$TOLVERA_RELEASE_KEY" windows "$version" "$work/$name.exe" "$out" >/dev/null
bash installer/make_setup.sh "$out/$name.exe" "$version" "$work/$name-setup.exe"
authenticode "$work/$name-setup.exe" "$out/$name-setup.exe"
debug="$(dirname "$program")/TolveraReforgedCompanion.exe.debug"
[ ! -f "$debug" ] || cp "$debug" "$out/symbols/"
ls -1 "$out/$name.exe" "$out/$name-setup.exe" "$out/current.json"
