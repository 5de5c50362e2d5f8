# BLAS for the binaries built outside a host (tests, benchmarks, examples), and the helpers that
# give every binary a dgemm binding whose integer width matches the BLAS it links.
#
# The width is a property of the BLAS library, so it is chosen with the library, never apart from
# it: REG_BLAS_INT64 picks an ILP64 BLAS through FindBLAS (BLA_SIZEOF_INTEGER), the Octave plug-ins
# use Octave's BLAS with 32-bit integers, the MATLAB plug-ins MATLAB's BLAS with 64-bit integers.
# A probe program then checks, at configure time, that the BLAS found really reads integers of the
# declared width (a 64-bit BLAS handed 32-bit integers would read garbage dimensions).

if(REG_BLAS_INT64)
  set(BLA_SIZEOF_INTEGER 8)
else()
  set(BLA_SIZEOF_INTEGER 4)
endif()
find_package(BLAS REQUIRED)

set(REG_BLAS_SOURCE "${PROJECT_SOURCE_DIR}/core/blas_dgemm.cpp")
set(REG_BLAS_PROBE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/blas_width_probe.cpp")

# reg_check_blas_width(<label> <int64:ON|OFF> <libraries...>)
# Fails the configuration when the libraries' dgemm does not take integers of the given width.
function(reg_check_blas_width label int64)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(cache_var "REG_BLAS_WIDTH_OK_${label}")
  set(signature "${int64};${ARGN}")
  if(DEFINED ${cache_var} AND "${${cache_var}}" STREQUAL "${signature}")
    return()
  endif()
  set(defs "")
  if(int64)
    set(defs "-DREG_BLAS_INT64")
  endif()
  try_run(run_result compile_result "${CMAKE_BINARY_DIR}/blas_probe_${label}"
          "${REG_BLAS_PROBE_SOURCE}"
          COMPILE_DEFINITIONS ${defs}
          LINK_LIBRARIES ${ARGN}
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_VARIABLE run_output)
  if(int64)
    set(width 64)
  else()
    set(width 32)
  endif()
  if(NOT compile_result)
    message(FATAL_ERROR "BLAS (${label}): cannot link dgemm from '${ARGN}':\n${compile_output}")
  endif()
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR
            "BLAS (${label}): '${ARGN}' does not take ${width}-bit integers. "
            "Set REG_BLAS_INT64 to match the BLAS, or point BLA_VENDOR at one that matches.\n"
            "${run_output}")
  endif()
  message(STATUS "BLAS (${label}): ${width}-bit integers, checked")
  set(${cache_var} "${signature}" CACHE INTERNAL "")
endfunction()

# reg_add_blas_binding(<target> [INT64] [NO_UNDERSCORE] [LIBRARIES <libs...>])
# A static library holding reg::blas::dgemm compiled for one BLAS.
function(reg_add_blas_binding target)
  cmake_parse_arguments(ARG "INT64;NO_UNDERSCORE" "" "LIBRARIES" ${ARGN})
  add_library(${target} STATIC "${REG_BLAS_SOURCE}")
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE reg_warnings)
  if(ARG_INT64)
    target_compile_definitions(${target} PRIVATE REG_BLAS_INT64)
  endif()
  if(ARG_NO_UNDERSCORE)
    target_compile_definitions(${target} PRIVATE REG_BLAS_NO_UNDERSCORE)
  endif()
  if(ARG_LIBRARIES)
    target_link_libraries(${target} PUBLIC ${ARG_LIBRARIES})
  endif()
endfunction()

reg_check_blas_width(standalone ${REG_BLAS_INT64} ${BLAS_LIBRARIES} ${BLAS_LINKER_FLAGS})
