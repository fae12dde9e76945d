# The Windows build (MinGW-w64 cross build, see cmake/mingw-w64.cmake): every unit of src/ (the
# Windows twins in place of the Linux ones), the program and the Windows test binary, which runs
# under Wine.

# Header-only libraries of the host serve the Windows target as they are.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
if(NOT EXISTS ${_host_headers}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Sections start on a page in the file as in memory, so that a loader can map them from the file
# instead of reading them into fresh memory: Wine reads every section of an image whose file
# alignment is the linker's default 512 bytes, debug information included. A probe copy, started
# for every game at each poll, then pays only for the pages it touches. One rule for every image
# of the build, so that the trivial program the probe is measured against is linked as it is.
add_link_options(-Wl,--file-alignment,0x1000)

add_subdirectory(${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
target_include_directories(tolvera_base SYSTEM PUBLIC ${_host_headers})
# Wide-character Win32 calls throughout; Windows 7 is the oldest system the handle calls serve.
target_compile_definitions(tolvera_base PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0601)
# libgcrypt and libgpg-error from Debian's MinGW packages, linked statically (-static); WinHTTP
# and the certificate functions are the system's, delay-loaded as every system library but
# kernel32 and ntdll (cmake/DelayLoad.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/DelayLoad.cmake)
# libgcrypt needs the system's socket and crypto libraries, so they go with the lowest room.
target_link_libraries(tolvera_base PUBLIC gcrypt gpg-error tolvera_delayed_system_libraries)
target_link_libraries(tolvera_platform PUBLIC ntdll uuid)

# Test-only hooks in the program (a stand-in web view loader named by the environment); a release
# build is configured without them.
option(TOLVERA_TEST_HOOKS "Build the program with its test-only hooks (never for a release)" ${TOLVERA_BUILD_TESTS})

# Our updater, and the program with its Windows shell.
add_subdirectory(${CMAKE_SOURCE_DIR}/shell/updater ${CMAKE_BINARY_DIR}/shell/updater)
add_subdirectory(${CMAKE_SOURCE_DIR}/shell/win32 ${CMAKE_BINARY_DIR}/shell/win32)

if(TOLVERA_BUILD_TESTS)
  enable_testing()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  add_executable(windows_test_helper ${CMAKE_SOURCE_DIR}/tests/windows/test_helper.cpp)
  target_compile_definitions(windows_test_helper PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_include_directories(windows_test_helper PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(windows_test_helper PRIVATE -municode)
  target_link_libraries(windows_test_helper PRIVATE tolvera_platform)

  # The stand-in for the game: holds a map open as the game does.
  add_executable(tolvera-fake-game ${CMAKE_SOURCE_DIR}/tools/fake_game/main.cpp)
  target_compile_definitions(tolvera-fake-game PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(tolvera-fake-game PRIVATE -municode)

  file(GLOB _windows_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
  # Portable tests that need neither the in-process dev service nor a window run here as they are.
  set(_portable_tests
    ${CMAKE_SOURCE_DIR}/tests/service/login_url_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/bridge/documents_folder_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/app/page_rules_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/app/account_mask_test.cpp)
  add_executable(windows_tests ${_windows_tests} ${_portable_tests} ${CMAKE_SOURCE_DIR}/tests/windows/test_main.cpp)
  target_include_directories(windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(windows_tests PRIVATE tolvera_app tolvera_win32_shell ${TOLVERA_TEST_LOADER} tolvera_updater
    GTest::gtest)
  target_compile_definitions(windows_tests PRIVATE "TOLVERA_VERSION_TEXT=\"${PROJECT_VERSION}\"")

  # A DLL of the tests' own beside them, reached through a delay-load library as the system's are.
  add_library(delay_test_library SHARED ${CMAKE_SOURCE_DIR}/tests/windows/delay_test_library.c)
  set_target_properties(delay_test_library PROPERTIES PREFIX "" OUTPUT_NAME tolvera-delay-test)
  set(_delay_test_import ${CMAKE_BINARY_DIR}/delay-load/libtolvera-delay-test-delay.a)
  tolvera_delay_import_library(delay_import_test $<TARGET_LINKER_FILE:delay_test_library> tolvera-delay-test.dll
    ${_delay_test_import})
  add_dependencies(delay_import_test delay_test_library)
  add_dependencies(windows_tests delay_import_test)
  target_link_libraries(windows_tests PRIVATE ${_delay_test_import})

  # The program's start-up with the Windows shell and stand-ins, for the tests of the shell; the
  # shell's parts and wiring are the program's own.
  add_executable(shell_harness WIN32 ${CMAKE_SOURCE_DIR}/tests/windows/shell_harness.cpp
    ${CMAKE_SOURCE_DIR}/shell/win32/desktop_shell_windows.cpp "${PROGRAM_RESOURCES}")
  target_include_directories(shell_harness PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
  target_link_libraries(shell_harness PRIVATE tolvera_win32_shell ${TOLVERA_TEST_LOADER} tolvera_updater)
  add_dependencies(windows_tests windows_test_helper TolveraReforgedCompanion shell_harness
    tolvera-fake-game tolvera-headless update_test_app_current update_test_app_next setup_program)

  # The set-up program around the program as it ships, for the tests of installing, updating and
  # removing it.
  find_program(MAKENSIS makensis REQUIRED)
  set(_setup ${CMAKE_BINARY_DIR}/TolveraReforgedCompanion-setup.exe)
  add_custom_command(OUTPUT ${_setup}
    COMMAND bash ${CMAKE_SOURCE_DIR}/installer/make_setup.sh $<TARGET_FILE:shipped_program> ${PROJECT_VERSION} ${_setup}
    DEPENDS shipped_program ${CMAKE_SOURCE_DIR}/installer/setup.nsi ${CMAKE_SOURCE_DIR}/installer/make_setup.sh
      ${CMAKE_SOURCE_DIR}/resources/icon.ico
    COMMENT "Building the set-up program" VERBATIM)
  add_custom_target(setup_program DEPENDS ${_setup})

  # The companion without a window, driven through its standard input and output.
  add_executable(tolvera-headless ${CMAKE_SOURCE_DIR}/src/app/main.cpp
    ${CMAKE_SOURCE_DIR}/shell/headless/headless_shell_windows.cpp ${CMAKE_SOURCE_DIR}/shell/headless/headless_control.cpp)
  target_include_directories(tolvera-headless PRIVATE ${CMAKE_SOURCE_DIR}/shell)
  target_link_libraries(tolvera-headless PRIVATE tolvera_app tolvera_updater)

  # The update's end-to-end test runs a stand-in for the program in this build's version and a
  # newer one.
  foreach(_app IN ITEMS "current;${TOLVERA_VERSION}" "next;0.2.0")
    list(GET _app 0 _name)
    list(GET _app 1 _version)
    add_executable(update_test_app_${_name} ${CMAKE_SOURCE_DIR}/tests/shell/updater/update_app/update_test_app.cpp
      ${CMAKE_SOURCE_DIR}/shell/win32/uninstall_entry.cpp)
    target_include_directories(update_test_app_${_name} PRIVATE ${CMAKE_SOURCE_DIR}/shell/win32)
    target_link_libraries(update_test_app_${_name} PRIVATE tolvera_app tolvera_updater)
    target_compile_definitions(update_test_app_${_name} PRIVATE TOLVERA_TEST_APP_VERSION="${_version}")
  endforeach()

  # The map hash under Wine, for bench/map_hash_wine.sh.
  add_executable(map_hash_tool ${CMAKE_SOURCE_DIR}/bench/map_hash_tool.cpp)
  target_link_libraries(map_hash_tool PRIVATE tolvera_app)
  # A program that does nothing, linked as the program is, beside which bench/probe_cost_wine.sh
  # measures the probe copy.
  add_executable(trivial_program WIN32 ${CMAKE_SOURCE_DIR}/bench/trivial_program.cpp)
  # The stand-in web view runtime (never part of the program).
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/webview2_standin ${CMAKE_BINARY_DIR}/tests/webview2_standin)
  add_dependencies(windows_tests webview2_standin)

  # One process for the whole suite: every Wine start costs seconds.
  add_test(NAME windows_tests COMMAND windows_tests)
  set_tests_properties(windows_tests PROPERTIES TIMEOUT 300)
endif()
