# Included by tests/CMakeLists.txt after qs_test_group(e2e ...): the test
# streams, the build order and the library path of the end-to-end tests.
if(NOT TARGET e2e_tests)
  return()
endif()

# The streams and FFmpeg's reference decode, made at build time into the build tree.
set(QS_STREAMS_DIR ${CMAKE_CURRENT_BINARY_DIR}/streams)
qs_test_streams(test_streams ${QS_STREAMS_DIR})

# The tests load these at run time, as a host would: they must be built first.
add_dependencies(e2e_tests test_streams)
set(QS_EMULATOR_DIR ${PROJECT_BINARY_DIR}/emulator)
foreach(target Orvane_QuickSync mfx_emulator qsdecode)
  if(TARGET ${target})
    add_dependencies(e2e_tests ${target})
  endif()
endforeach()
if(TARGET Orvane_QuickSync)
  set(QS_E2E_PLUGIN $<TARGET_FILE:Orvane_QuickSync>)
else()
  set(QS_E2E_PLUGIN "")
endif()
target_link_libraries(e2e_tests PRIVATE qsdecode_host)
target_compile_definitions(e2e_tests PRIVATE
  QS_E2E_STREAMS_DIR="${QS_STREAMS_DIR}"
  QS_E2E_PLUGIN="${QS_E2E_PLUGIN}"
  QS_E2E_EMULATOR_DIR="${QS_EMULATOR_DIR}"
  QS_E2E_QSDECODE="$<TARGET_FILE:qsdecode>"
  QS_E2E_VERSION="${PROJECT_VERSION}")

# The emulator's folder first on the library path, so that the plug-in's
# libmfx.so.1 is the emulated runtime. Set on the discovered tests from a
# script that CTest reads after the discovery's own, because list values do
# not survive gtest_discover_tests' PROPERTIES.
set(QS_E2E_ENV_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/e2e_environment.cmake)
file(WRITE ${QS_E2E_ENV_SCRIPT}
  "if(DEFINED e2e_tests_TESTS)\n"
  "  set_tests_properties(\${e2e_tests_TESTS} PROPERTIES\n"
  "    ENVIRONMENT_MODIFICATION \"LD_LIBRARY_PATH=path_list_prepend:${QS_EMULATOR_DIR}\")\n"
  "endif()\n")
# The piece sweeps (pieces_test.cpp), some thousand host runs, also carry the
# label `pieces`, so that a quick run can leave them out (ctest -LE pieces).
file(APPEND ${QS_E2E_ENV_SCRIPT}
  "foreach(test IN LISTS e2e_tests_TESTS)\n"
  "  if(test MATCHES \"^(AroundAMarker/EveryCutPoint|Streams/SmallPieces)\\\\.\")\n"
  "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"e2e;pieces\")\n"
  "  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${QS_E2E_ENV_SCRIPT})
