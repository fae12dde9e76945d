# Each folder of src/ lists its units with tolvera_units(): the portable ones, and the twins that
# only one platform builds. They all go into the one core library, tolvera_core.
#   tolvera_units(PORTABLE a.cpp b.cpp LINUX x_linux.cpp WINDOWS x_windows.cpp)
function(tolvera_units)
  cmake_parse_arguments(U "" "" "PORTABLE;LINUX;WINDOWS" ${ARGN})
  set(units ${U_PORTABLE})
  if(WIN32)
    list(APPEND units ${U_WINDOWS})
  else()
    list(APPEND units ${U_LINUX})
  endif()
  list(TRANSFORM units PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  target_sources(tolvera_core PRIVATE ${units})
endfunction()
