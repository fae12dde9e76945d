# The system's libraries that the Windows programs import, delay-loaded: Windows loads none of them
# before main, and each one is loaded from the system's folder where a call first needs it (the
# hooks in src/platform/system_libraries_windows.cpp). A probe copy, started for every game at each
# poll, then starts with kernel32 and the C runtime alone.
#
# Delay-load import libraries rather than LoadLibraryExW behind each seam: every call stays an
# ordinary call checked against the system's own declarations, one loader and one failure hook
# serve every library and every call, and no hand-kept table of function pointers can drift from
# the headers.
#
# Each delay library is linked before the toolchain's ordinary one, so it answers every function;
# the ordinary library still supplies its static helpers (ws2_32's in6addr_any, for one). The
# libraries are made by cmake/delay_import_library.sh, which says why they are not dlltool's.
find_program(TOLVERA_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(TOLVERA_AS NAMES x86_64-w64-mingw32-as REQUIRED)
find_program(TOLVERA_AR NAMES x86_64-w64-mingw32-ar REQUIRED)

# Makes `out`, the delay-load import library of `dll`, from the DLL's ordinary `import` library, and
# a target `target` that builds it.
function(tolvera_delay_import_library target import dll out)
  add_custom_command(OUTPUT ${out}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/delay_import_library.sh ${TOLVERA_NM} ${TOLVERA_AS} ${TOLVERA_AR}
      ${import} ${dll} ${out}
    DEPENDS ${import} ${CMAKE_SOURCE_DIR}/cmake/delay_import_library.sh
    COMMENT "Delay-load import library for ${dll}" VERBATIM)
  add_custom_target(${target} DEPENDS ${out})
endfunction()

set(TOLVERA_DELAYED_SYSTEM_LIBRARIES user32 gdi32 shell32 ole32 oleaut32 winhttp crypt32 ws2_32 shlwapi advapi32
  version)

set(_delay_dir ${CMAKE_BINARY_DIR}/delay-load)
file(MAKE_DIRECTORY ${_delay_dir})
add_library(tolvera_delayed_system_libraries INTERFACE)
foreach(_lib IN LISTS TOLVERA_DELAYED_SYSTEM_LIBRARIES)
  find_library(_import_${_lib} NAMES lib${_lib}.a REQUIRED)
  set(_out ${_delay_dir}/lib${_lib}-delay.a)
  tolvera_delay_import_library(delay_import_${_lib} ${_import_${_lib}} ${_lib}.dll ${_out})
  add_dependencies(tolvera_delayed_system_libraries delay_import_${_lib})
  target_link_libraries(tolvera_delayed_system_libraries INTERFACE ${_out} ${_lib})
endforeach()
# The hooks are named from the start of the link, so the platform room's definitions win over the empty
# ones of the toolchain's helper.
target_link_options(tolvera_delayed_system_libraries INTERFACE
  -Wl,-u,__pfnDliNotifyHook2 -Wl,-u,__pfnDliFailureHook2)
