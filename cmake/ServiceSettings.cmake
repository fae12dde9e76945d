# The service origin, the alternate sign-in host and the release trust key must fit together: a
# build for a real service must neither trust the development key, which is committed with its
# private half, nor let the sign-in address lead to a loopback host.
#
# Included by Settings.cmake; also runs on its own for the tests:
#   cmake -DTOLVERA_SERVICE_ORIGIN=... -DTOLVERA_AUTH_ALT_HOST=... -DTOLVERA_TRUST_KEY=... -P cmake/ServiceSettings.cmake

# The public half of tools/dev-keys/dev-release-key.pem.
set(TOLVERA_DEV_TRUST_KEY "1e5d93fec643b1a68262e61ecb52171257ed62a6bc862f957121389554524735")

# Whether `host` (no port; IPv6 in brackets) names this machine: localhost and its subdomains,
# 127.0.0.0/8 and ::1 (also written out in full, or as an IPv4-mapped 127 address). Host names are
# compared without case and without a trailing dot.
function(tolvera_is_loopback_host host out)
  string(TOLOWER "${host}" _h)
  string(REGEX REPLACE "\\.$" "" _h "${_h}")
  set(_loopback FALSE)
  if(_h MATCHES "^(localhost|.*\\.localhost)$"
     OR _h MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$"
     OR _h MATCHES "^\\[(0*:)*:?(0*:)*0*1\\]$"
     OR _h MATCHES "^\\[(0*:)*:?(0*:)*ffff:127\\.[0-9]+\\.[0-9]+\\.[0-9]+\\]$")
    set(_loopback TRUE)
  endif()
  set(${out} ${_loopback} PARENT_SCOPE)
endfunction()

function(tolvera_check_service_settings origin alt_host key)
  if(origin MATCHES "^(https?)://(\\[[0-9a-fA-F:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]+)?$")
    set(_scheme "${CMAKE_MATCH_1}")
    set(_host "${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "TOLVERA_SERVICE_ORIGIN must be scheme://host[:port] without path or trailing slash: ${origin}")
  endif()
  tolvera_is_loopback_host("${_host}" _origin_loopback)
  if(NOT _scheme STREQUAL "https" AND NOT _host MATCHES "^(127\\.0\\.0\\.1|\\[::1\\]|localhost)$")
    message(FATAL_ERROR "TOLVERA_SERVICE_ORIGIN must be https:// unless its host is loopback: ${origin}")
  endif()

  if(NOT alt_host MATCHES "^(\\[[0-9a-fA-F:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]+)?$")
    message(FATAL_ERROR "TOLVERA_AUTH_ALT_HOST must be host[:port]: ${alt_host}")
  endif()
  set(_alt "${CMAKE_MATCH_1}")

  if(NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "TOLVERA_TRUST_KEY must be 64 hex digits")
  endif()
  string(LENGTH "${key}" _keylen)
  if(NOT _keylen EQUAL 64)
    message(FATAL_ERROR "TOLVERA_TRUST_KEY must be 64 hex digits")
  endif()

  if(NOT _origin_loopback)
    string(TOLOWER "${key}" _key)
    if(_key STREQUAL TOLVERA_DEV_TRUST_KEY)
      message(FATAL_ERROR
        "TOLVERA_TRUST_KEY is still the development key of tools/dev-keys, whose private half is "
        "public, but the service origin ${origin} is not on this machine: give the release key "
        "with -DTOLVERA_TRUST_KEY=<64 hex digits of the release signing key's public half>")
    endif()
    tolvera_is_loopback_host("${_alt}" _alt_loopback)
    if(_alt_loopback)
      message(FATAL_ERROR
        "TOLVERA_AUTH_ALT_HOST is the loopback host ${alt_host}, but the service origin ${origin} "
        "is not on this machine: give the service's alternate sign-in host with "
        "-DTOLVERA_AUTH_ALT_HOST=<host[:port]>")
    endif()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvera_check_service_settings("${TOLVERA_SERVICE_ORIGIN}" "${TOLVERA_AUTH_ALT_HOST}" "${TOLVERA_TRUST_KEY}")
endif()
