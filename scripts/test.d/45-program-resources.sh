# The Windows program resources compile with MinGW's windres and hold what the program file needs:
# the seven icon images, the version block and the manifest.
set -euo pipefail
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The version the build hands it: the project's, from the top CMakeLists.txt.
version="$(sed -n 's/^project(TolveraReforgedCompanion VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
IFS=. read -r major minor patch <<<"$version"
x86_64-w64-mingw32-windres -I resources -DTOLVERA_VERSION_MAJOR="$major" -DTOLVERA_VERSION_MINOR="$minor" \
  -DTOLVERA_VERSION_PATCH="$patch" -DTOLVERA_VERSION_TEXT="\\\"$version\\\"" resources/tolvera.rc -O coff -o "$out/resources.o"
x86_64-w64-mingw32-windres -i "$out/resources.o" -J coff -O rc -o "$out/decoded.rc"
grep -q "Has 7 elements" "$out/decoded.rc"
# Seven PNG-encoded images with alpha, 16 to 256 pixels square.
images="$(identify -format '%m %w %h %[channels];' resources/icon.ico)"
expected="PNG 16 16 srgba;PNG 24 24 srgba;PNG 32 32 srgba;PNG 48 48 srgba;PNG 64 64 srgba;PNG 128 128 srgba;PNG 256 256 srgba;"
[ "$images" = "$expected" ] || { echo "icon images: $images"; exit 1; }
# windres writes the version strings as UTF-16 and the manifest as bytes.
for text in "Tolvera Reforged Companion" "$version"; do
  grep -q "\"$text\"" "$out/decoded.rc" || { echo "version block lacks $text"; exit 1; }
done
x86_64-w64-mingw32-objcopy -O binary -j .rsrc "$out/resources.o" "$out/rsrc.bin"
for text in 'level="asInvoker"' 'PerMonitorV2, System' 'Microsoft.Windows.Common-Controls" version="6.0.0.0"'; do
  grep -qF "$text" "$out/rsrc.bin" || { echo "manifest lacks $text"; exit 1; }
done
echo "program resources compile"
