# BLAS for the binaries built outside a host (tests, benchmarks, examples), and the helpers that
# give every binary a dgemm binding whose integer width matches the BLAS it links.
#
# The width is a property of the BLAS library, so it is chosen with the library, never apart from
# it: REG_BLAS_INT64 picks an ILP64 BLAS through FindBLAS (BLA_SIZEOF_INTEGER), the Octave plug-ins
# use Octave's BLAS with 32-bit integers, the MATLAB plug-ins MATLAB's BLAS with 64-bit integers.
# A probe program then checks, at configure time, that the BLAS found really reads integers of the
# declared width (a 64-bit BLAS handed 32-bit integers would read garbage dimensions).
#
# REG_BLAS_REFERENCE replaces the system BLAS of those binaries by the bundled reference dgemm
# (cmake/reference_dgemm.cpp), for platforms without a BLAS package: Debian ships none for
# mingw-w64. REG_BLAS_NO_UNDERSCORE then names it `dgemm`, as MATLAB's BLAS on Windows does, so
# that with REG_BLAS_INT64 every test of the Windows build runs through the binding the Windows
# MATLAB plug-ins use.

option(REG_BLAS_REFERENCE "Link the standalone binaries to the bundled reference dgemm" OFF)
option(REG_BLAS_NO_UNDERSCORE "The standalone BLAS exports dgemm without the trailing underscore"
       OFF)

set(REG_BLAS_SOURCE "${PROJECT_SOURCE_DIR}/reg/core/blas_dgemm.cpp")
set(REG_BLAS_PROBE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/blas_width_probe.cpp")
set(REG_BLAS_REFERENCE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/reference_dgemm.cpp")

# reg_add_reference_blas(<target> [INT64] [NO_UNDERSCORE]): the bundled reference dgemm with the
# given conventions, as a static library.
function(reg_add_reference_blas target)
  cmake_parse_arguments(ARG "INT64;NO_UNDERSCORE" "" "" ${ARGN})
  add_library(${target} STATIC "${REG_BLAS_REFERENCE_SOURCE}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:reg_warnings>)
  # Separate roundings of every product and sum, whatever the target: a build for a machine with
  # fused multiply-add must still compute the products of the others.
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -ffp-contract=off)
  endif()
  if(ARG_INT64)
    target_compile_definitions(${target} PRIVATE REG_BLAS_INT64)
  endif()
  if(ARG_NO_UNDERSCORE)
    target_compile_definitions(${target} PRIVATE REG_BLAS_NO_UNDERSCORE)
  endif()
endfunction()

# The BLAS of the standalone binaries, as a list of link items: REG_STANDALONE_BLAS.
if(REG_BLAS_REFERENCE)
  set(reg_conventions "")
  if(REG_BLAS_INT64)
    list(APPEND reg_conventions INT64)
  endif()
  if(REG_BLAS_NO_UNDERSCORE)
    list(APPEND reg_conventions NO_UNDERSCORE)
  endif()
  reg_add_reference_blas(reg_blas_reference ${reg_conventions})
  set(REG_STANDALONE_BLAS reg_blas_reference)
  set(REG_STANDALONE_BLAS_CONVENTIONS ${reg_conventions})
  message(STATUS "BLAS (standalone): bundled reference dgemm ${reg_conventions}")
else()
  if(REG_BLAS_NO_UNDERSCORE)
    message(FATAL_ERROR "REG_BLAS_NO_UNDERSCORE needs REG_BLAS_REFERENCE: the width probe and "
                        "FindBLAS know only the Fortran symbol dgemm_")
  endif()
  if(REG_BLAS_INT64)
    set(BLA_SIZEOF_INTEGER 8)
  else()
    set(BLA_SIZEOF_INTEGER 4)
  endif()
  find_package(BLAS REQUIRED)
  set(REG_STANDALONE_BLAS BLAS::BLAS)
  set(REG_STANDALONE_BLAS_CONVENTIONS "")
  if(REG_BLAS_INT64)
    set(REG_STANDALONE_BLAS_CONVENTIONS INT64)
  endif()
endif()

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
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:reg_warnings>)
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

if(NOT REG_BLAS_REFERENCE)
  reg_check_blas_width(standalone ${REG_BLAS_INT64} ${BLAS_LIBRARIES} ${BLAS_LINKER_FLAGS})
endif()
