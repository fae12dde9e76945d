# Build settings compiled into the program. There is no configuration file: these are the
# program's only settings.
set(TOLVERA_VERSION "0.1.11" CACHE STRING "Program version")
set(TOLVERA_SERVICE_ORIGIN "http://127.0.0.1:47831" CACHE STRING
    "Service origin, scheme://host[:port] without a trailing slash (https:// except on loopback)")
set(TOLVERA_AUTH_ALT_HOST "localhost:47831" CACHE STRING "Alternate authorization host, host[:port]")
# The development key of tools/dev-keys; release builds set the real one.
set(TOLVERA_TRUST_KEY "1e5d93fec643b1a68262e61ecb52171257ed62a6bc862f957121389554524735" CACHE STRING "Ed25519 release trust key, 64 hex digits")
# The save-code map's code alphabet: printable ASCII without the space, both quotes, the backquote
# and the backslash. A map with another scheme sets its own 90 characters (only membership counts).
set(TOLVERA_CODE_ALPHABET "!#$%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~"
    CACHE STRING "Save-code alphabet: 90 distinct printable ASCII characters, no double quote or backslash")

if(NOT TOLVERA_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "TOLVERA_VERSION must look like 1.2.3")
endif()

if(TOLVERA_SERVICE_ORIGIN MATCHES "^(https?)://(\\[[0-9a-fA-F:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]+)?$")
  set(_scheme "${CMAKE_MATCH_1}")
  set(_host "${CMAKE_MATCH_2}")
  if(NOT _scheme STREQUAL "https" AND NOT _host MATCHES "^(127\\.0\\.0\\.1|\\[::1\\]|localhost)$")
    message(FATAL_ERROR "TOLVERA_SERVICE_ORIGIN must be https:// unless its host is loopback: ${TOLVERA_SERVICE_ORIGIN}")
  endif()
else()
  message(FATAL_ERROR "TOLVERA_SERVICE_ORIGIN must be scheme://host[:port] without path or trailing slash: ${TOLVERA_SERVICE_ORIGIN}")
endif()

if(NOT TOLVERA_AUTH_ALT_HOST MATCHES "^(\\[[0-9a-fA-F:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]+)?$")
  message(FATAL_ERROR "TOLVERA_AUTH_ALT_HOST must be host[:port]: ${TOLVERA_AUTH_ALT_HOST}")
endif()

if(NOT TOLVERA_TRUST_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TOLVERA_TRUST_KEY must be 64 hex digits")
endif()
string(LENGTH "${TOLVERA_TRUST_KEY}" _keylen)
if(NOT _keylen EQUAL 64)
  message(FATAL_ERROR "TOLVERA_TRUST_KEY must be 64 hex digits")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/CodeAlphabet.cmake)
tolvera_check_code_alphabet("${TOLVERA_CODE_ALPHABET}")
