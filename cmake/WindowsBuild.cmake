# The Windows build (MinGW-w64 cross build, see cmake/mingw-w64.cmake): the Windows units, every
# portable unit that needs no libcurl (Debian has no MinGW build of it),
# the program's probe entry and the Windows test binary, which runs under Wine.

# Header-only libraries of the host serve the Windows target as they are.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
if(NOT EXISTS ${_host_headers}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
endif()

# A unit is left out when it, or a header of src/ it includes (directly or not), includes a
# library that has no Windows build here.
set(_windows_missing_libs "curl/")

function(_tolvera_needs_missing_lib file out_lib)
  set(_seen "")
  set(_todo "${file}")
  set(_lib "")
  while(_todo)
    list(POP_FRONT _todo _f)
    if(_f IN_LIST _seen OR NOT EXISTS "${_f}")
      continue()
    endif()
    list(APPEND _seen "${_f}")
    file(STRINGS "${_f}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _includes)
      if(_line MATCHES "#[ \t]*include[ \t]*<(${_windows_missing_libs})")
        set(_lib "${CMAKE_MATCH_1}")
        break()
      elseif(_line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        list(APPEND _todo "${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(_lib)
      break()
    endif()
  endwhile()
  set(${out_lib} "${_lib}" PARENT_SCOPE)
endfunction()

# Each folder's units pass through this filter on their way into the core (see Units.cmake).
set(WINDOWS_EXCLUDED_UNITS "" CACHE INTERNAL "")
function(tolvera_filter_units units_var)
  set(_kept "")
  foreach(_src IN LISTS ${units_var})
    get_filename_component(_name ${_src} NAME_WE)
    _tolvera_needs_missing_lib(${_src} _lib)
    if(_lib AND NOT _name MATCHES "_windows$")
      string(REPLACE "/" "" _lib "${_lib}")
      set(WINDOWS_EXCLUDED_UNITS ${WINDOWS_EXCLUDED_UNITS} "${_name} (${_lib})" CACHE INTERNAL "")
      continue()
    endif()
    list(APPEND _kept ${_src})
  endforeach()
  set(${units_var} ${_kept} PARENT_SCOPE)
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_subdirectory(${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
list(JOIN WINDOWS_EXCLUDED_UNITS ", " _excluded)
message(STATUS "Windows build leaves out (library without a MinGW build): ${_excluded}")
target_include_directories(tolvera_core SYSTEM PUBLIC ${_host_headers})
# Wide-character Win32 calls throughout; Windows 7 is the oldest system the handle calls serve.
target_compile_definitions(tolvera_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0601)
# libgcrypt and libgpg-error from Debian's MinGW packages, linked statically (-static).
target_link_libraries(tolvera_core PUBLIC gcrypt gpg-error ws2_32 ntdll shell32 ole32 uuid winhttp crypt32)

# The program: so far the probe role, which needs only the Windows units.
add_executable(TolveraReforgedCompanion ${CMAKE_SOURCE_DIR}/src/app/main_windows.cpp)
target_link_libraries(TolveraReforgedCompanion PRIVATE tolvera_core)

# The updater's Windows side is compiled, so that it keeps building; it cannot be linked yet,
# since the updater around it needs the OpenSSL and libcurl units.
add_library(tolvera_updater_platform_windows OBJECT ${CMAKE_SOURCE_DIR}/shell/updater/updater_platform_windows.cpp)
target_include_directories(tolvera_updater_platform_windows PRIVATE ${CMAKE_SOURCE_DIR}/shell)
target_link_libraries(tolvera_updater_platform_windows PRIVATE tolvera_core)

if(TOLVERA_BUILD_TESTS)
  enable_testing()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  add_executable(windows_test_helper ${CMAKE_SOURCE_DIR}/tests/windows/test_helper.cpp)
  target_compile_definitions(windows_test_helper PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_include_directories(windows_test_helper PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(windows_test_helper PRIVATE -municode)

  # The stand-in for the game: holds a map open as the game does.
  add_executable(tolvera-fake-game ${CMAKE_SOURCE_DIR}/tools/fake_game/main.cpp)
  target_compile_definitions(tolvera-fake-game PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(tolvera-fake-game PRIVATE -municode)

  file(GLOB _windows_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
  # These need every unit (the bridges, the service client, the release source, the updater) and
  # the programs built from them; they join the suite once no unit is left out.
  set(_needs_every_unit bridge_files_windows_test companion_e2e_windows_test update_e2e_windows_test)
  if(WINDOWS_EXCLUDED_UNITS)
    foreach(_t IN LISTS _needs_every_unit)
      list(FILTER _windows_tests EXCLUDE REGEX "/${_t}\\.cpp$")
    endforeach()
    message(STATUS "Windows tests left out until every unit builds: ${_needs_every_unit}")
  endif()
  add_executable(windows_tests ${_windows_tests} ${CMAKE_SOURCE_DIR}/tests/windows/test_main.cpp)
  target_include_directories(windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
  target_link_libraries(windows_tests PRIVATE tolvera_core GTest::gtest)
  add_dependencies(windows_tests windows_test_helper TolveraReforgedCompanion tolvera-fake-game)

  if(NOT WINDOWS_EXCLUDED_UNITS)
    if(NOT TARGET tolvera_updater)
      add_subdirectory(${CMAKE_SOURCE_DIR}/shell/updater ${CMAKE_BINARY_DIR}/shell/updater)
    endif()
    # The companion without a window, driven through its standard input and output.
    add_executable(tolvera-headless ${CMAKE_SOURCE_DIR}/src/app/main.cpp
      ${CMAKE_SOURCE_DIR}/shell/headless/headless_shell_windows.cpp ${CMAKE_SOURCE_DIR}/shell/headless/headless_control.cpp)
    target_include_directories(tolvera-headless PRIVATE ${CMAKE_SOURCE_DIR}/shell)
    target_link_libraries(tolvera-headless PRIVATE tolvera_core tolvera_updater)

    # The update's end-to-end test runs a stand-in for the program in this build's version and a
    # newer one.
    foreach(_app IN ITEMS "current;${TOLVERA_VERSION}" "next;0.2.0")
      list(GET _app 0 _name)
      list(GET _app 1 _version)
      add_executable(update_test_app_${_name} ${CMAKE_SOURCE_DIR}/tests/shell/updater/update_app/update_test_app.cpp)
      target_link_libraries(update_test_app_${_name} PRIVATE tolvera_core tolvera_updater)
      target_compile_definitions(update_test_app_${_name} PRIVATE TOLVERA_TEST_APP_VERSION="${_version}")
    endforeach()

    # The map hash under Wine, for bench/map_hash_wine.sh.
    add_executable(map_hash_tool ${CMAKE_SOURCE_DIR}/bench/map_hash_tool.cpp)
    target_link_libraries(map_hash_tool PRIVATE tolvera_core)

    add_dependencies(windows_tests tolvera-headless update_test_app_current update_test_app_next)
  endif()
  # One process for the whole suite: every Wine start costs seconds.
  add_test(NAME windows_tests COMMAND windows_tests)
  set_tests_properties(windows_tests PROPERTIES TIMEOUT 300)
endif()
