# Octave plug-ins, built from the CMake build with mkoctfile's compile and link settings.
#
# Defines REG_OCTAVE_FOUND, REG_OCTAVE_CLI (the interpreter, for the tests), REG_OCTAVE_MEX_DIR
# (where the plug-ins and their help files go) and reg_add_octave_mex(<name> <sources...>).
# Octave's BLAS takes 32-bit integers unless REG_OCTAVE_BLAS_INT64 says otherwise (an Octave built
# against an ILP64 BLAS); the configure-time probe checks the choice against the library.

find_program(REG_MKOCTFILE NAMES mkoctfile)
find_program(REG_OCTAVE_CLI NAMES octave-cli octave)
option(REG_OCTAVE_BLAS_INT64 "Octave's BLAS takes 64-bit integers" OFF)
set(REG_OCTAVE_FOUND FALSE)

function(reg_mkoctfile_query var out)
  execute_process(COMMAND "${REG_MKOCTFILE}" -p ${var}
                  OUTPUT_VARIABLE value ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(value "")
  endif()
  separate_arguments(value NATIVE_COMMAND "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Turns -L/-l flags into library paths CMake can check, keeping other flags as they are.
function(reg_flags_to_libraries out)
  set(dirs "")
  set(result "")
  foreach(flag IN LISTS ARGN)
    if(flag MATCHES "^-L(.+)")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(flag IN LISTS ARGN)
    if(flag MATCHES "^-l(.+)")
      set(name "${CMAKE_MATCH_1}")
      unset(found CACHE)
      find_library(found NAMES ${name} HINTS ${dirs})
      if(found)
        list(APPEND result "${found}")
      else()
        list(APPEND result "${flag}")
      endif()
      unset(found CACHE)
    elseif(NOT flag MATCHES "^-L" AND NOT flag MATCHES "^-shared$" AND NOT flag MATCHES "^-Wl,-Bsymbolic$")
      list(APPEND result "${flag}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

if(REG_MKOCTFILE)
  reg_mkoctfile_query(INCFLAGS octave_incflags)
  reg_mkoctfile_query(OCTLIBDIR octave_libdir)
  reg_mkoctfile_query(OCTAVE_LIBS octave_libs)
  reg_mkoctfile_query(BLAS_LIBS octave_blas)
  reg_mkoctfile_query(LDFLAGS octave_ldflags)
  reg_mkoctfile_query(CPPFLAGS octave_cppflags)
  reg_mkoctfile_query(CXXFLAGS octave_cxxflags)
  # mkoctfile's own compile flags for the gateway sources, but for optimisation and debug levels,
  # which the build type sets, and path remapping, which concerns Octave's own build.
  set(REG_OCTAVE_COMPILE_OPTIONS "")
  foreach(flag IN LISTS octave_cppflags octave_cxxflags)
    if(NOT flag MATCHES "^-O" AND NOT flag MATCHES "^-g" AND NOT flag MATCHES "prefix-map")
      list(APPEND REG_OCTAVE_COMPILE_OPTIONS "${flag}")
    endif()
  endforeach()

  set(REG_OCTAVE_INCLUDE_DIRS "")
  foreach(flag IN LISTS octave_incflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND REG_OCTAVE_INCLUDE_DIRS "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  reg_flags_to_libraries(REG_OCTAVE_LIBRARIES -L${octave_libdir} ${octave_ldflags} ${octave_libs})
  reg_flags_to_libraries(REG_OCTAVE_BLAS_LIBRARIES ${octave_ldflags} ${octave_blas})

  find_file(REG_OCTAVE_MEX_H mex.h PATHS ${REG_OCTAVE_INCLUDE_DIRS} NO_DEFAULT_PATH)
  if(REG_OCTAVE_MEX_H AND REG_OCTAVE_BLAS_LIBRARIES)
    set(REG_OCTAVE_FOUND TRUE)
  endif()
endif()

if(REG_OCTAVE_FOUND)
  message(STATUS "Octave plug-ins: mex.h in ${REG_OCTAVE_INCLUDE_DIRS}, BLAS ${REG_OCTAVE_BLAS_LIBRARIES}")
  reg_check_blas_width(octave ${REG_OCTAVE_BLAS_INT64} ${REG_OCTAVE_BLAS_LIBRARIES})
  if(REG_OCTAVE_BLAS_INT64)
    reg_add_blas_binding(reg_blas_octave INT64 LIBRARIES ${REG_OCTAVE_BLAS_LIBRARIES})
  else()
    reg_add_blas_binding(reg_blas_octave LIBRARIES ${REG_OCTAVE_BLAS_LIBRARIES})
  endif()
  set(REG_OCTAVE_MEX_DIR "${CMAKE_BINARY_DIR}/octave")
endif()

# reg_add_octave_mex(<name> <sources...>): <name>.mex for Octave in REG_OCTAVE_MEX_DIR, with the
# help file <name>.m beside it.
function(reg_add_octave_mex name)
  set(target ${name}_octave)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE ${REG_OCTAVE_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE ${REG_OCTAVE_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE REG_HOST_OCTAVE)
  target_link_libraries(${target} PRIVATE reg reg_blas_octave ${REG_OCTAVE_LIBRARIES}
                                          reg_warnings)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".mex" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY "${REG_OCTAVE_MEX_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -E copy_if_different
                             "${CMAKE_CURRENT_SOURCE_DIR}/${name}.m" "${REG_OCTAVE_MEX_DIR}/${name}.m")
endfunction()
