# Build settings compiled into the program. There is no configuration file: these are the
# program's only settings.
# The version has one home, project() in the top CMakeLists.txt; everything else (the program,
# its version block and build facts, the page, the set-up) takes it from there. It is no cache
# setting: a build folder kept from an earlier version would keep that version.
if(DEFINED CACHE{TOLVERA_VERSION})
  if(NOT "$CACHE{TOLVERA_VERSION}" STREQUAL PROJECT_VERSION)
    message(WARNING "TOLVERA_VERSION=$CACHE{TOLVERA_VERSION} is ignored: the version is ${PROJECT_VERSION}, "
      "from project() in CMakeLists.txt")
  endif()
  unset(TOLVERA_VERSION CACHE)
endif()
set(TOLVERA_VERSION "${PROJECT_VERSION}")
set(TOLVERA_SERVICE_ORIGIN "http://127.0.0.1:47831" CACHE STRING
    "Service origin, scheme://host[:port] without a trailing slash (https:// except on loopback)")
set(TOLVERA_AUTH_ALT_HOST "localhost:47831" CACHE STRING "Alternate authorization host, host[:port]")
# The development key of tools/dev-keys; a build for a service off this machine must set the real
# one (ServiceSettings.cmake refuses the development key there).
set(TOLVERA_TRUST_KEY "1e5d93fec643b1a68262e61ecb52171257ed62a6bc862f957121389554524735" CACHE STRING "Ed25519 release trust key, 64 hex digits")
# The save-code map's code alphabet: printable ASCII without the space, both quotes, the backquote
# and the backslash. A map with another scheme sets its own 90 characters (only membership counts).
set(TOLVERA_CODE_ALPHABET "!#$%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~"
    CACHE STRING "Save-code alphabet: 90 distinct printable ASCII characters, no double quote or backslash")

if(NOT TOLVERA_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "TOLVERA_VERSION must look like 1.2.3")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ServiceSettings.cmake)
tolvera_check_service_settings("${TOLVERA_SERVICE_ORIGIN}" "${TOLVERA_AUTH_ALT_HOST}" "${TOLVERA_TRUST_KEY}")

include(${CMAKE_CURRENT_LIST_DIR}/CodeAlphabet.cmake)
tolvera_check_code_alphabet("${TOLVERA_CODE_ALPHABET}")
