# What `cmake --install` places for a host that embeds quendrel: the header,
# the shared library with its soname links, the static archive, a pkg-config
# file and a CMake package (find_package(quendrel) gives quendrel::quendrel
# and quendrel::quendrel_static). A host of the shared library needs none of
# OpenSSL's development files: only the static library names libcrypto, and
# its CMake targets stand in a file of their own, read when OpenSSL is found.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUENDREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quendrel)
set(QUENDREL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quendrel EXPORT quendrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quendrel_static EXPORT quendrelStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quendrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quendrelTargets NAMESPACE quendrel:: DESTINATION ${QUENDREL_CMAKE_DIR})
install(EXPORT quendrelStaticTargets NAMESPACE quendrel:: DESTINATION ${QUENDREL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quendrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quendrelConfig.cmake INSTALL_DESTINATION ${QUENDREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quendrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quendrelConfig.cmake ${PROJECT_BINARY_DIR}/quendrelConfigVersion.cmake
  DESTINATION ${QUENDREL_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so an install moved by
# `--prefix` or DESTDIR stays correct without reconfiguring.
function(quendrel_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${QUENDREL_PKGCONFIG_DIR}")
  set(QUENDREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up "/prefix/${QUENDREL_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(QUENDREL_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
quendrel_pc_dir(QUENDREL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
quendrel_pc_dir(QUENDREL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# libcrypto as the static library was built against, named in Libs.private
# rather than through Requires.private: pkg-config looks for every required
# package even when asked only for the shared library's flags.
get_filename_component(QUENDREL_PC_CRYPTO_DIR "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quendrel.pc.in ${PROJECT_BINARY_DIR}/quendrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quendrel.pc DESTINATION ${QUENDREL_PKGCONFIG_DIR})
