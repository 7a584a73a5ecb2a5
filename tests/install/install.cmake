# Included by tests/CMakeLists.txt: `cmake --install` into a temporary prefix,
# consumers of the installed package, and the installed qsdecode
# (install_test.sh). Plain builds only: a sanitizer build's libraries cannot
# be loaded by the uninstrumented consumers.
if(NOT QS_SANITIZE STREQUAL "" OR NOT TARGET Orvane_QuickSync OR NOT TARGET qsdecode OR NOT TARGET test_streams)
  return()
endif()
add_test(NAME install.PrefixServesPkgConfigFindPackageAndTheInstalledTool
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_INSTALL_LIBDIR} ${QS_STREAMS_DIR}/avc_320x240.264 ${QS_STREAMS_DIR}/ctr_avc_mp4.mp4
          ${QS_STREAMS_DIR}/ctr_avc_mp4.md5)
set_tests_properties(install.PrefixServesPkgConfigFindPackageAndTheInstalledTool PROPERTIES LABELS install)
