# Installation: the program, the vq library with its headers, a CMake package
# (vq::vq) and a pkg-config file, all under the GNU directory layout.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed headers sit in include/vq/ and are included as <vq/NAME.h>; the
# include root is include/, so their short names (file.h, image.h) cannot
# shadow a consumer's own headers of the same name.
set(VQ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vq)
set(VQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vq)
set(VQ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

target_include_directories(vq PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The headers are C++20; consumers of vq::vq get that standard with the target.
target_compile_features(vq PUBLIC cxx_std_20)

# Globbed at configure time like the sources, so a new module needs no edit here.
file(GLOB VQ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/modules/*.h)

install(TARGETS vormak
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vq EXPORT vqTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${VQ_HEADERS} DESTINATION ${VQ_INSTALL_INCLUDEDIR})

install(EXPORT vqTargets
  NAMESPACE vq::
  FILE vqTargets.cmake
  DESTINATION ${VQ_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_SOURCE_DIR}/cmake/vqConfig.cmake.in
  ${CMAKE_BINARY_DIR}/vqConfig.cmake
  INSTALL_DESTINATION ${VQ_INSTALL_CMAKEDIR})
# Before 1.0 every minor release may change the interface.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/vqConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/vqConfig.cmake
  ${CMAKE_BINARY_DIR}/vqConfigVersion.cmake
  DESTINATION ${VQ_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from its own place (pcfiledir), so one
# build installs correctly under any --prefix or DESTDIR.
if(IS_ABSOLUTE "${VQ_INSTALL_PKGCONFIGDIR}")
  set(VQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VQ_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VQ_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH VQ_PC_UP "/${VQ_INSTALL_PKGCONFIGDIR}" "/")
  string(REGEX REPLACE "/$" "" VQ_PC_UP "${VQ_PC_UP}")
  set(VQ_PC_PREFIX "\${pcfiledir}/${VQ_PC_UP}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VQ_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(VQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(VQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/vq.pc.in ${CMAKE_BINARY_DIR}/vq.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vq.pc DESTINATION ${VQ_INSTALL_PKGCONFIGDIR})

install(FILES ${CMAKE_SOURCE_DIR}/doc/vormak.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The colour quantizer and its manual page.
install(TARGETS vqquant
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/vqquant.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(BUILD_TESTING)
  # Builds and installs a fresh copy into a temporary prefix (never this build
  # tree: cmake --install writes its manifest into the tree it installs from),
  # checks the manual page and builds a small consumer against the copy.
  add_test(NAME InstallTest.ConsumerBuildsAgainstInstalledCopy
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh
      "${CMAKE_SOURCE_DIR}" "${CMAKE_COMMAND}" "${CMAKE_CXX_COMPILER}"
      "${CMAKE_GENERATOR}")
  set_tests_properties(InstallTest.ConsumerBuildsAgainstInstalledCopy PROPERTIES
    LABELS install TIMEOUT 900)
endif()
