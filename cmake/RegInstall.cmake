# `cmake --install` puts the headers under include/reg/ as they sit in the source tree, with
# include/ as the exported include root (so <reg/registration/registration.h> resolves, and a bare
# "registration/registration.h" does not), the static library with the standalone host and BLAS
# bindings it needs, and a package config: an outside project does find_package(reg) and links
# reg::reg. reg/registration/eigen.h, the front door for Eigen types, is installed with the rest;
# the package never asks for Eigen: a consumer that includes that header brings its own.
include(CMakePackageConfigHelpers)

# reg::reg is what a program outside a host links: the library, the standalone host services and
# the BLAS binding. The parts are exported too (reg::library, reg::host_standalone,
# reg::blas_standalone) for a consumer that brings its own host layer.
set_target_properties(reg PROPERTIES EXPORT_NAME library)
set_target_properties(reg_host_standalone PROPERTIES EXPORT_NAME host_standalone)
set_target_properties(reg_blas_standalone PROPERTIES EXPORT_NAME blas_standalone)
set_target_properties(reg_standalone PROPERTIES EXPORT_NAME reg)

set(reg_install_targets reg reg_host_standalone reg_blas_standalone reg_standalone)
# With REG_BLAS_REFERENCE the BLAS is the bundled reference dgemm, installed beside the library;
# otherwise the consumer finds the system BLAS again.
if(TARGET reg_blas_reference)
  set_target_properties(reg_blas_reference PROPERTIES EXPORT_NAME blas_reference)
  list(APPEND reg_install_targets reg_blas_reference)
  set(REG_PACKAGE_FINDS_BLAS OFF)
else()
  set(REG_PACKAGE_FINDS_BLAS ON)
endif()

install(TARGETS ${reg_install_targets}
        EXPORT regTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY "${PROJECT_SOURCE_DIR}/reg" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

set(REG_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/reg)
install(EXPORT regTargets NAMESPACE reg:: DESTINATION ${REG_CMAKE_INSTALL_DIR})
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/regConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/regConfig.cmake"
                              INSTALL_DESTINATION ${REG_CMAKE_INSTALL_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/regConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/regConfig.cmake" "${PROJECT_BINARY_DIR}/regConfigVersion.cmake"
        DESTINATION ${REG_CMAKE_INSTALL_DIR})
