# The save-code alphabet is written unescaped into script string literals, so configuring must
# refuse any value that could break out of one: exactly 90 distinct printable ASCII characters,
# neither the double quote nor the backslash.
#
# Included by Settings.cmake; also runs on its own for the tests:
#   cmake -DTOLVERA_CODE_ALPHABET_FILE=<file holding the value> -P cmake/CodeAlphabet.cmake

function(tolvera_check_code_alphabet value)
  string(LENGTH "${value}" _len)
  if(NOT _len EQUAL 90)
    message(FATAL_ERROR "TOLVERA_CODE_ALPHABET must hold exactly 90 characters, not ${_len} bytes")
  endif()
  set(_seen "")
  math(EXPR _last "${_len} - 1")
  foreach(_i RANGE 0 ${_last})
    string(SUBSTRING "${value}" ${_i} 1 _ch)
    string(HEX "${_ch}" _hex)
    # Printable ASCII is 0x20..0x7e; 0x22 is the double quote and 0x5c the backslash.
    if(_hex STRLESS "20" OR _hex STRGREATER "7e" OR _hex STREQUAL "22" OR _hex STREQUAL "5c")
      message(FATAL_ERROR "TOLVERA_CODE_ALPHABET holds a forbidden byte 0x${_hex} at ${_i}")
    endif()
    string(FIND "${_seen}" "${_ch}" _at)
    if(NOT _at EQUAL -1)
      message(FATAL_ERROR "TOLVERA_CODE_ALPHABET repeats byte 0x${_hex} at ${_i}")
    endif()
    string(APPEND _seen "${_ch}")
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TOLVERA_CODE_ALPHABET_FILE)
  file(READ "${TOLVERA_CODE_ALPHABET_FILE}" _value)
  tolvera_check_code_alphabet("${_value}")
endif()
