# cmake --install: the library with its SONAME links, the public headers,
# a CMake package (find_package(Kelvane CONFIG) -> Kelvane::Kelvane), a
# pkg-config file, kelvane-fit and the licence.
include(CMakePackageConfigHelpers)

set(KELVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)

install(TARGETS KelvaneDll EXPORT KelvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KelvaneTargets NAMESPACE Kelvane:: DESTINATION ${KELVANE_CMAKE_DIR})

configure_package_config_file(cmake/KelvaneConfig.cmake.in ${PROJECT_BINARY_DIR}/KelvaneConfig.cmake
  INSTALL_DESTINATION ${KELVANE_CMAKE_DIR})
# Within one major version the exports and the settings record stay compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelvaneConfig.cmake ${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake
  DESTINATION ${KELVANE_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that an install with
# `cmake --install --prefix` elsewhere than the configured prefix still works.
file(RELATIVE_PATH KELVANE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KELVANE_PC_TO_PREFIX "${KELVANE_PC_TO_PREFIX}")
configure_file(cmake/kelvane.pc.in ${PROJECT_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(KELVANE_BUILD_TOOLS)
  # Finds the library of its own prefix without LD_LIBRARY_PATH.
  file(RELATIVE_PATH KELVANE_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(kelvane-fit PROPERTIES INSTALL_RPATH "$ORIGIN/${KELVANE_BIN_TO_LIB}")
  install(TARGETS kelvane-fit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/kelvane-fit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${KELVANE_COMPLETION_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
