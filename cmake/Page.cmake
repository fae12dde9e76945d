# The page, compiled into the program: the build runs the page's own build (its packages installed
# unless they are current, then type check and bundle into the build tree) and embeds its output.
# Builds that need no page (sanitizers, fuzzing) set TOLVERA_STAND_IN_PAGE and embed a small
# stand-in instead.
option(TOLVERA_STAND_IN_PAGE "Embed a stand-in page instead of building frontend/ (not for shipping)" OFF)

set(_frontend "${PROJECT_SOURCE_DIR}/frontend")
set(_embed "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake")
set(PAGE_ASSETS_CPP "${CMAKE_BINARY_DIR}/generated/page_assets_data.cpp")

if(TOLVERA_STAND_IN_PAGE)
  set(_root "${_frontend}/placeholder")
  file(GLOB_RECURSE _stand_in CONFIGURE_DEPENDS "${_root}/*")
  add_custom_command(OUTPUT "${PAGE_ASSETS_CPP}"
    COMMAND ${CMAKE_COMMAND} "-DROOT=${_root}" "-DOUTPUT=${PAGE_ASSETS_CPP}" -DMODE=page -P "${_embed}"
    DEPENDS ${_stand_in} "${_embed}"
    COMMENT "Embedding the stand-in page" VERBATIM)
else()
  find_program(NPM_PROGRAM npm)
  if(NOT NPM_PROGRAM)
    message(FATAL_ERROR "The program embeds the page, which needs npm to build: run scripts/setup.sh "
      "(or install Node.js and npm), or configure with -DTOLVERA_STAND_IN_PAGE=ON for a build without the page.")
  endif()
  file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS "${_frontend}/src/*" "${_frontend}/public/*")
  # The set-up's own rule of what is current: a new build folder runs this once, and it installs
  # nothing when the set-up (or another build folder) already has.
  set(_installed "${_frontend}/node_modules/.package-lock.json")
  add_custom_command(OUTPUT "${_installed}"
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/page-packages.sh"
    DEPENDS "${_frontend}/package-lock.json" "${_frontend}/package.json" "${PROJECT_SOURCE_DIR}/scripts/page-packages.sh"
    COMMENT "Installing the page's packages unless they are current" VERBATIM)
  set(_out "${CMAKE_BINARY_DIR}/page")
  add_custom_command(OUTPUT "${PAGE_ASSETS_CPP}"
    COMMAND ${NPM_PROGRAM} exec -- tsc --noEmit
    COMMAND ${NPM_PROGRAM} exec -- vite build --logLevel warn --emptyOutDir --outDir "${_out}"
    COMMAND ${CMAKE_COMMAND} "-DROOT=${_out}" "-DOUTPUT=${PAGE_ASSETS_CPP}" -DMODE=page -P "${_embed}"
    DEPENDS ${_page_sources} "${_installed}" "${_frontend}/index.html" "${_frontend}/vite.config.ts"
      "${_frontend}/tsconfig.json" "${PROJECT_SOURCE_DIR}/CMakeLists.txt" "${_embed}"
    WORKING_DIRECTORY "${_frontend}"
    COMMENT "Building the page and embedding it" VERBATIM)
endif()

# The page's files as a library of their own, so that each shell links the same page.
add_library(tolvera_page STATIC "${PAGE_ASSETS_CPP}")
target_link_libraries(tolvera_page PUBLIC tolvera_app)
