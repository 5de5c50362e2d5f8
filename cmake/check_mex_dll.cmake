# cmake -DOBJDUMP=<objdump> -DPLUGINS=<dll;...> -P check_mex_dll.cmake
#
# Reads the export and import tables of Windows plug-ins: each must export mexFunction and nothing
# else (a second plug-in loaded into the same MATLAB must not see this one's copy of the library),
# and import the BLAS as MATLAB's libmwblas names it, `dgemm`, never `dgemm_`.
foreach(dll IN LISTS PLUGINS)
  execute_process(COMMAND "${OBJDUMP}" -p "${dll}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${dll}: objdump failed")
  endif()
  get_filename_component(name "${dll}" NAME)

  # Exports: the lines "[   n] symbol" of the name pointer table.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)" table "${dump}")
  string(REGEX MATCHALL "\\][ \t]+[A-Za-z_][A-Za-z0-9_@]*" exports "${CMAKE_MATCH_1}")
  list(TRANSFORM exports REPLACE "^\\][ \t]+" "")
  if(NOT exports STREQUAL "mexFunction")
    message(FATAL_ERROR "${name}: exports '${exports}', expected mexFunction alone")
  endif()

  # Imports from libmwblas.dll: the member names listed under its "DLL Name" entry.
  string(REGEX MATCH "DLL Name: libmwblas\\.dll\n[^\n]*\n(([ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+[^\n]*\n)*)"
         blas "${dump}")
  if(NOT blas)
    message(FATAL_ERROR "${name}: imports nothing from libmwblas.dll")
  endif()
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\n" imported "${CMAKE_MATCH_1}")
  list(TRANSFORM imported STRIP)
  if(NOT imported STREQUAL "dgemm")
    message(FATAL_ERROR "${name}: imports '${imported}' from libmwblas.dll, expected dgemm")
  endif()
  if(dump MATCHES "dgemm_")
    message(FATAL_ERROR "${name}: refers to dgemm_, the Fortran name MATLAB's BLAS lacks on Windows")
  endif()
  message(STATUS "${name}: exports mexFunction only, imports dgemm from libmwblas.dll")
endforeach()
