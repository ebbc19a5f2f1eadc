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

# A shared libvq is found by the installed programs through a run path
# relative to their own folder, so that any --prefix or DESTDIR works.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH VQ_BIN_TO_LIB
    "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(vormak vqquant PROPERTIES INSTALL_RPATH "$ORIGIN/${VQ_BIN_TO_LIB}")
endif()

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
# find_dependency calls for what the library links (VQ_PACKAGE_DEPENDENCIES,
# filled beside the library target).
set(VQ_FIND_DEPENDENCIES "")
foreach(dependency IN LISTS VQ_PACKAGE_DEPENDENCIES)
  string(APPEND VQ_FIND_DEPENDENCIES "find_dependency(${dependency})\n")
endforeach()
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
# The libraries vq links (VQ_PC_REQUIRES, VQ_PC_LIBS). A shared libvq records
# them itself, so they are private: needed only by `pkg-config --static`. A
# static libvq cannot, so that every program linking it needs them: they are
# public, and the plain `pkg-config --libs vq` line links.
list(JOIN VQ_PC_REQUIRES ", " VQ_PC_REQUIRES_TEXT)
list(JOIN VQ_PC_LIBS " " VQ_PC_LIBS_TEXT)
set(VQ_PC_LINK "Libs: -L\${libdir} -lvq")
if(BUILD_SHARED_LIBS)
  set(VQ_PC_LINK "Requires.private: ${VQ_PC_REQUIRES_TEXT}\n${VQ_PC_LINK}\nLibs.private: ${VQ_PC_LIBS_TEXT}")
else()
  set(VQ_PC_LINK "Requires: ${VQ_PC_REQUIRES_TEXT}\n${VQ_PC_LINK} ${VQ_PC_LIBS_TEXT}")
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
  # Its scratch folder lies under this build tree (TMPDIR), removed at its end.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/scratch)
  set_tests_properties(InstallTest.ConsumerBuildsAgainstInstalledCopy PROPERTIES
    LABELS install TIMEOUT 900 ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/scratch")
endif()
