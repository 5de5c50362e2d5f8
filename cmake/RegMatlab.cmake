# MATLAB plug-ins, built with CMake's FindMatlab where MATLAB is installed.
#
# MATLAB's BLAS (libmwblas) takes 64-bit integers on every 64-bit platform and is exported without
# the trailing underscore on Windows; the binding is compiled to match. Defines
# reg_add_matlab_mex(<name> <sources...>) and puts the plug-ins and their help files in
# ${CMAKE_BINARY_DIR}/matlab.

find_package(Matlab QUIET COMPONENTS MX_LIBRARY)

if(Matlab_FOUND)
  if(WIN32)
    set(reg_matlab_lib_hints "${Matlab_ROOT_DIR}/extern/lib/win64/microsoft")
  elseif(APPLE)
    set(reg_matlab_lib_hints "${Matlab_ROOT_DIR}/bin/maci64" "${Matlab_ROOT_DIR}/bin/maca64")
  else()
    set(reg_matlab_lib_hints "${Matlab_ROOT_DIR}/bin/glnxa64")
  endif()
  find_library(REG_MATLAB_BLAS_LIBRARY NAMES mwblas libmwblas HINTS ${reg_matlab_lib_hints}
               NO_DEFAULT_PATH)
  if(NOT REG_MATLAB_BLAS_LIBRARY)
    message(FATAL_ERROR "MATLAB found in ${Matlab_ROOT_DIR}, but not its BLAS (libmwblas)")
  endif()
  # libut holds utIsInterruptPending, through which the plug-ins see Ctrl-C.
  find_library(REG_MATLAB_UT_LIBRARY NAMES ut libut HINTS ${reg_matlab_lib_hints} NO_DEFAULT_PATH)
  if(NOT REG_MATLAB_UT_LIBRARY)
    message(FATAL_ERROR "MATLAB found in ${Matlab_ROOT_DIR}, but not its libut")
  endif()
  if(WIN32)
    reg_add_blas_binding(reg_blas_matlab INT64 NO_UNDERSCORE LIBRARIES ${REG_MATLAB_BLAS_LIBRARY})
  else()
    reg_add_blas_binding(reg_blas_matlab INT64 LIBRARIES ${REG_MATLAB_BLAS_LIBRARY})
  endif()
  set(REG_MATLAB_MEX_DIR "${CMAKE_BINARY_DIR}/matlab")
  message(STATUS "MATLAB plug-ins: ${Matlab_ROOT_DIR}, BLAS ${REG_MATLAB_BLAS_LIBRARY} (64-bit)")
endif()

function(reg_add_matlab_mex name)
  set(target ${name}_matlab)
  matlab_add_mex(NAME ${target} MODULE SRC ${ARGN} OUTPUT_NAME ${name}
                 LINK_TO reg reg_blas_matlab ${REG_MATLAB_UT_LIBRARY} R2017b)
  target_link_libraries(${target} reg_warnings)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${REG_MATLAB_MEX_DIR}"
                        RUNTIME_OUTPUT_DIRECTORY "${REG_MATLAB_MEX_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -E copy_if_different
                             "${CMAKE_CURRENT_SOURCE_DIR}/${name}.m" "${REG_MATLAB_MEX_DIR}/${name}.m")
endfunction()
