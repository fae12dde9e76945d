# Writes a C++ source holding files as byte arrays, so that they are part of the executable.
#   -DROOT=<folder> -DOUTPUT=<.cpp> [-DFILES=<paths relative to ROOT, ;-separated>]
#   -DMODE=page   defines tolvera::pageAssets() over the files (every file under ROOT when FILES
#                 is not given: the page's build names its files by their content)
#   -DMODE=icon   defines tolvera::programIcon() over the one file
#   -DMODE=loader defines tolvera::win32shell::embeddedWebView2Loader() over the one file
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED FILES)
  file(GLOB_RECURSE FILES RELATIVE "${ROOT}" "${ROOT}/*")
  list(FILTER FILES EXCLUDE REGEX "(^|/)\\.")
  list(SORT FILES)
endif()
if(MODE STREQUAL "page" AND NOT "index.html" IN_LIST FILES)
  message(FATAL_ERROR "${ROOT} holds no index.html")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS FILES)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file a valid array; the size leaves it out.
  string(APPEND arrays "alignas(16) const unsigned char f${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${rel}\", {f${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(MODE STREQUAL "page")
  set(body "#include \"app/page_assets.hpp\"\n\nnamespace tolvera {\nnamespace {\n${arrays}\nconst PageAsset kAssets[] = {\n${entries}};\n}  // namespace\n\nstd::span<const PageAsset> pageAssets() { return kAssets; }\n\n}  // namespace tolvera\n")
elseif(MODE STREQUAL "icon")
  set(body "#include \"app/desktop_shell.hpp\"\n\nnamespace tolvera {\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const unsigned char> programIcon() { return {f0, ${size}}; }\n\n}  // namespace tolvera\n")
elseif(MODE STREQUAL "loader")
  set(body "#include \"webview2_loader.hpp\"\n\nnamespace tolvera::win32shell {\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const unsigned char> embeddedWebView2Loader() { return {f0, ${size}}; }\n\n}  // namespace tolvera::win32shell\n")
else()
  message(FATAL_ERROR "MODE must be page, icon or loader")
endif()

# Rewritten only when the content changed, so an unchanged page does not recompile.
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
