#!/usr/bin/env bash
# Makes the Windows release from one command:
#
#   scripts/release-windows.sh OUT_DIR [-DTOLVERA_SERVICE_ORIGIN=... other settings of the build]
#       builds the program as it ships (preset mingw-release), then packages it as below.
#   scripts/release-windows.sh --program EXE --version X.Y.Z OUT_DIR
#       packages a program built already (stripped, without test hooks), whose symbols are
#       beside it or in the folder beside its own (FOLDER-symbols/, as build-mingw/shipped-symbols/).
#
# Into OUT_DIR, the folder that is published: the program under its release file name
# (TolveraReforgedCompanion-X.Y.Z-windows-amd64.exe, what the updater downloads), the set-up
# program around it (...-setup.exe) and the signed manifest (current.json). Beside it, in
# OUT_DIR-symbols/, TolveraReforgedCompanion.exe.debug: the symbols for reading crash reports,
# which are kept and never published. Nothing is written to OUT_DIR unless the whole release is.
#
# A program that is not for players is refused: one that trusts another key than the public half
# of TOLVERA_RELEASE_KEY (the development key above all), talks to a loopback or plain-http
# service, carries the stand-in page, or is another version than the release. So is a release
# without an Authenticode certificate, and one in which any image (the program, the set-up, and
# every image the set-up carries, the uninstaller and plugins included) is not signed and
# time-stamped as it should be. Only the release test passes --test-release-unfit-for-players,
# which lets an unfit program and a release without a certificate through.
#
# Settings from the environment (never written into the tree):
#   TOLVERA_RELEASE_KEY     Ed25519 private key of releases (tolvera-release-tool keygen); required
#   TOLVERA_SIGN_CERT       the Authenticode certificate (with its key as a PKCS#12 file, or beside a
#                           token's key or a signing command: see installer/sign_file.sh); required
#                           for a release for players
#   TOLVERA_SIGN_PASSWORD   the PKCS#12 file's password or the token's PIN (never on a command line)
#   TOLVERA_SIGN_TIMESTAMP  an RFC 3161 time-stamp server, required with a certificate: a
#                           signature without a time stamp dies with the certificate
#   TOLVERA_SIGN_ROOTS      the certificate authorities (PEM) that every signature and time stamp
#                           must chain to; by default the system's, /etc/ssl/certs/ca-certificates.crt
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
[ $# -ge 1 ] || { sed -n '2,32p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
out="$1"; shift
[ -n "${TOLVERA_RELEASE_KEY:-}" ] || { echo "TOLVERA_RELEASE_KEY must name the release signing key" >&2; exit 2; }
# Without a certificate, SmartScreen names no publisher and Smart App Control runs nothing.
if [ -z "${TOLVERA_SIGN_CERT:-}" ]; then
  if [ -z "$unfit_allowed" ]; then
    echo "refused: not Authenticode-signed: TOLVERA_SIGN_CERT is not set;" \
      "a release for players is signed, and only the release test passes $unfit_switch" >&2
    exit 1
  fi
  echo "not Authenticode-signed: TOLVERA_SIGN_CERT is not set" >&2
fi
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
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
release="$work/release"
mkdir -p "$release"

# Authenticode: signs $1 into $2, or copies it when there is no certificate (the release test's
# switch only).
authenticode() {
  cp "$1" "$2"
  [ -z "${TOLVERA_SIGN_CERT:-}" ] || bash installer/sign_file.sh "$2" ||
    { echo "refused: $3 could not be signed" >&2; return 1; }
}

# The program is signed first, so that the manifest's digest and signature describe the bytes
# that ship, and the set-up program carries the signed program. The set-up signs what it
# carries and writes besides (make_setup.sh), then is signed itself.
authenticode "$program" "$work/$name.exe" "the program"
"$tool" sign "$TOLVERA_RELEASE_KEY" windows "$version" "$work/$name.exe" "$release" >/dev/null
bash installer/make_setup.sh "$release/$name.exe" "$version" "$work/$name-setup.exe"
authenticode "$work/$name-setup.exe" "$release/$name-setup.exe" "the set-up program"

# What players run is checked as they get it, whatever the signing steps said: the program, the
# set-up, and every image the set-up carries (7z unpacks NSIS archives, the uninstaller and the
# plugins included). One that is unsigned, signed by another certificate or not time-stamped
# refuses the release.
if [ -n "${TOLVERA_SIGN_CERT:-}" ]; then
  roots="${TOLVERA_SIGN_ROOTS:-/etc/ssl/certs/ca-certificates.crt}"
  verified() {
    # The one line of a verified time stamp that osslsigncode 2.5 (Debian 12's) and later both print.
    osslsigncode verify -CAfile "$roots" -TSA-CAfile "$roots" -in "$1" >"$work/verify.txt" 2>&1 &&
      grep -q "^Timestamp Server Signature verification: ok" "$work/verify.txt" && return 0
    sed 's/^/  /' "$work/verify.txt" >&2
    echo "refused: $2 is not signed and time-stamped by a certificate of $roots" >&2
    return 1
  }
  verified "$release/$name.exe" "the program $name.exe"
  verified "$release/$name-setup.exe" "the set-up program $name-setup.exe"
  7z x -y -o"$work/inside" "$release/$name-setup.exe" >"$work/7z.txt" 2>&1 ||
    { cat "$work/7z.txt" >&2; echo "refused: the set-up program $name-setup.exe cannot be listed" >&2; exit 1; }
  # The uninstaller is the one image 7z might give no bytes for; missing, nothing of it was checked.
  [ -s "$work/inside/uninstall.exe" ] ||
    { echo "refused: the uninstaller uninstall.exe cannot be read inside $name-setup.exe" >&2; exit 1; }
  while IFS= read -r -d '' image; do
    [ "$(head -c 2 "$image")" = MZ ] || continue
    verified "$image" "the image ${image#"$work/inside/"} inside $name-setup.exe"
  done < <(find "$work/inside" -type f -print0 | sort -z)
fi

# The program's symbols are beside it (the mingw-release build), or beside the folder that holds
# only the program (the mingw build's shipped/), as they are kept here.
folder="$(dirname "$program")"
for debug in "$folder/TolveraReforgedCompanion.exe.debug" "$folder-symbols/TolveraReforgedCompanion.exe.debug"; do
  [ -f "$debug" ] || continue
  mkdir -p "${out%/}-symbols"
  cp "$debug" "${out%/}-symbols/"
  break
done
mkdir -p "$out"
mv -f "$release/$name.exe" "$release/$name-setup.exe" "$release/current.json" "$out/"
ls -1 "$out/$name.exe" "$out/$name-setup.exe" "$out/current.json"
