# What `cmake --install` puts into a prefix (GNUInstallDirs):
#   include/orvane_quicksync_host.h           the host header, nothing internal
#   LIBDIR/libOrvane_QuickSync.so.MAJOR...    the plug-in, with its SONAME
#   LIBDIR/pkgconfig/orvane_quicksync.pc      pkg-config file
#   LIBDIR/cmake/OrvaneQuickSync/             find_package(OrvaneQuickSync)
#   LIBDIR/orvane_quicksync/libmfx.so.1       the emulated runtime, private
#   LIBDIR/orvane_quicksync/platform/         the simulated platform library
#   bin/qsdecode
# Every path between installed files is relative ($ORIGIN, ${pcfiledir}), so
# a prefix can be moved as a whole; nothing keeps a path into the build tree.
if(NOT TARGET Orvane_QuickSync OR NOT TARGET winsim)
  return()
endif()
include(CMakePackageConfigHelpers)

set_target_properties(Orvane_QuickSync PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  # The simulated platform only; libmfx.so.1 stays the system's unless a host
  # puts the emulator's folder on its library path.
  INSTALL_RPATH "$ORIGIN/orvane_quicksync/platform")

install(FILES ${PROJECT_SOURCE_DIR}/include/orvane_quicksync_host.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS Orvane_QuickSync LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS winsim LIBRARY DESTINATION ${QS_INSTALL_PLATFORM_LIBDIR})
if(TARGET mfx_emulator)
  set_target_properties(mfx_emulator PROPERTIES INSTALL_RPATH "$ORIGIN/platform")
  # The runtime's SONAME and its file, without the link-time name: nothing links to it.
  install(TARGETS mfx_emulator LIBRARY DESTINATION ${QS_INSTALL_PRIVATE_LIBDIR} NAMELINK_SKIP)
endif()
if(TARGET qsdecode)
  install(TARGETS qsdecode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# pkg-config: the prefix from the .pc file's own folder, so that a moved prefix still works.
# RELATIVE_PATH ends in a slash ("../../"), which would double the one of "${prefix}/lib".
file(RELATIVE_PATH QS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QS_PC_TO_PREFIX "${QS_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvane_quicksync.pc.in ${PROJECT_BINARY_DIR}/orvane_quicksync.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvane_quicksync.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QS_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneQuickSync)
# The imported target is written by hand: an exported one would drag the
# plug-in's private link dependencies (the simulated platform) into the package.
set(QS_PLUGIN_FILE libOrvane_QuickSync.so.${PROJECT_VERSION})
set(QS_PLUGIN_SONAME libOrvane_QuickSync.so.${PROJECT_VERSION_MAJOR})
set(QS_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(QS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvaneQuickSyncConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrvaneQuickSyncConfig.cmake
  INSTALL_DESTINATION ${QS_CMAKE_PACKAGE_DIR}
  PATH_VARS QS_INSTALL_LIBDIR QS_INSTALL_INCLUDEDIR QS_INSTALL_PRIVATE_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrvaneQuickSyncConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OrvaneQuickSyncConfig.cmake
  ${PROJECT_BINARY_DIR}/OrvaneQuickSyncConfigVersion.cmake DESTINATION ${QS_CMAKE_PACKAGE_DIR})
