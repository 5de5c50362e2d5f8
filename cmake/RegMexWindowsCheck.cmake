# The spinfit and posefit plug-ins as Windows MATLAB would load them, built in the mingw-w64 cross
# build without MATLAB: the gateways are compiled against a MEX header (Octave's mex.h is enough,
# or MATLAB's extern/include through REG_MEX_INCLUDE_DIR) and linked, as .mexw64 DLLs, against
# import libraries of the host's DLLs made here from the header's declarations.
#
# What it proves is MATLAB's binary conventions on Windows: the DLL exports mexFunction and nothing
# else, and the BLAS binding is the one for libmwblas (64-bit integers, and `dgemm` without the
# trailing underscore: the stub libmwblas exports that name only, so `dgemm_` would not link).
# The test mex_windows_conventions reads the DLLs' export and import tables.

if(NOT WIN32)
  message(FATAL_ERROR "REG_MEX_WINDOWS_CHECK is for Windows builds (the mingw-w64 toolchain file)")
endif()

set(REG_MEX_INCLUDE_DIR "" CACHE PATH "Directory holding mex.h for REG_MEX_WINDOWS_CHECK")
set(reg_check_dir "${CMAKE_BINARY_DIR}/mex-windows")

if(REG_MEX_INCLUDE_DIR)
  set(reg_mex_include "${REG_MEX_INCLUDE_DIR}")
else()
  # Octave's header directory also holds hundreds of Linux-configured headers: only mex.h and the
  # headers it includes are copied, so that nothing else can reach the Windows compile.
  file(GLOB reg_octave_headers LIST_DIRECTORIES false /usr/include/octave-*/octave/mex.h)
  list(SORT reg_octave_headers)
  set(reg_octave_mex_h "")
  if(reg_octave_headers)
    list(POP_BACK reg_octave_headers reg_octave_mex_h)  # the newest Octave's
  endif()
  if(NOT reg_octave_mex_h)
    message(FATAL_ERROR "REG_MEX_WINDOWS_CHECK: no mex.h (install liboctave-dev, or set "
                        "REG_MEX_INCLUDE_DIR)")
  endif()
  get_filename_component(reg_octave_include "${reg_octave_mex_h}" DIRECTORY)
  set(reg_mex_include "${reg_check_dir}/include")
  foreach(h mex.h mexproto.h mxarray.h mxtypes.h octave-config.h)
    if(EXISTS "${reg_octave_include}/${h}")
      file(COPY "${reg_octave_include}/${h}" DESTINATION "${reg_mex_include}")
    endif()
  endforeach()
endif()
message(STATUS "Windows plug-ins (check build): mex.h from ${reg_mex_include}")

# Import libraries for the host's DLLs. Every mx*/mex* name of the header's API goes into the
# stubs (a name no plug-in uses costs nothing); libmwblas exports `dgemm` alone.
if(CMAKE_DLLTOOL)
  set(reg_dlltool "${CMAKE_DLLTOOL}")
else()
  find_program(reg_dlltool NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()
set(reg_api_names "")
foreach(h mex.h mexproto.h matrix.h)
  if(EXISTS "${reg_mex_include}/${h}")
    file(STRINGS "${reg_mex_include}/${h}" reg_lines REGEX "(mex|mx)[A-Z]")
    foreach(line IN LISTS reg_lines)
      string(REGEX MATCHALL "(mex|mx)[A-Z][A-Za-z0-9_]*" names "${line}")
      list(APPEND reg_api_names ${names})
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES reg_api_names)
set(reg_mx_exports "")
set(reg_mex_exports "")
foreach(name IN LISTS reg_api_names)
  if(name MATCHES "^mex")
    string(APPEND reg_mex_exports "  ${name}\n")
  else()
    string(APPEND reg_mx_exports "  ${name}\n")
  endif()
endforeach()
file(WRITE "${reg_check_dir}/libmx.def" "LIBRARY libmx.dll\nEXPORTS\n${reg_mx_exports}")
file(WRITE "${reg_check_dir}/libmex.def" "LIBRARY libmex.dll\nEXPORTS\n${reg_mex_exports}")
file(WRITE "${reg_check_dir}/libmwblas.def" "LIBRARY libmwblas.dll\nEXPORTS\n  dgemm\n")
# libut: the interrupt test behind Ctrl-C.
file(WRITE "${reg_check_dir}/libut.def" "LIBRARY libut.dll\nEXPORTS\n  utIsInterruptPending\n")
set(reg_stub_libraries "")
foreach(lib libmx libmex libmwblas libut)
  execute_process(COMMAND "${reg_dlltool}" -d "${reg_check_dir}/${lib}.def"
                          -l "${reg_check_dir}/${lib}.dll.a"
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "REG_MEX_WINDOWS_CHECK: dlltool failed for ${lib}:\n${error}")
  endif()
  list(APPEND reg_stub_libraries "${reg_check_dir}/${lib}.dll.a")
endforeach()

reg_add_blas_binding(reg_blas_matlab_windows INT64 NO_UNDERSCORE
                     LIBRARIES "${reg_check_dir}/libmwblas.dll.a")

set(reg_windows_plugins "")
foreach(name spinfit posefit)
  set(target ${name}_windows)
  add_library(${target} MODULE "${PROJECT_SOURCE_DIR}/mex/${name}.cpp"
                               "${PROJECT_SOURCE_DIR}/mex/gateway.cpp"
                               "${PROJECT_SOURCE_DIR}/mex/host_mex.cpp")
  target_include_directories(${target} PRIVATE "${reg_mex_include}")
  target_link_libraries(${target} PRIVATE reg reg_blas_matlab_windows
                                          "${reg_check_dir}/libmx.dll.a"
                                          "${reg_check_dir}/libmex.dll.a"
                                          "${reg_check_dir}/libut.dll.a" reg_warnings)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".mexw64" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY "${reg_check_dir}")
  list(APPEND reg_windows_plugins "$<TARGET_FILE:${target}>")
endforeach()

if(REG_BUILD_TESTS)
  find_program(reg_objdump NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
  add_test(NAME mex_windows_conventions
           COMMAND "${CMAKE_COMMAND}" "-DOBJDUMP=${reg_objdump}"
                   "-DPLUGINS=${reg_windows_plugins}"
                   -P "${PROJECT_SOURCE_DIR}/cmake/check_mex_dll.cmake")
  set_tests_properties(mex_windows_conventions PROPERTIES LABELS quick)
endif()
