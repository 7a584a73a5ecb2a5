# Included by tests/CMakeLists.txt: the plug-in's shared library as the unit
# tests of the decoder object load it (like a host, with dlopen), its dynamic
# symbol table, and the host header compiled on its own.
if(TARGET Orvane_QuickSync)
  get_target_property(unit_type unit_tests TYPE)
  if(unit_type STREQUAL "EXECUTABLE")
    add_dependencies(unit_tests Orvane_QuickSync)
    target_compile_definitions(unit_tests PRIVATE QS_PLUGIN_PATH="$<TARGET_FILE:Orvane_QuickSync>")
    target_link_libraries(unit_tests PRIVATE ${CMAKE_DL_LIBS})
    # The emulator's folder first on the library path, so that the plug-in's
    # libmfx.so.1 is the emulated runtime (ENVIRONMENT_MODIFICATION keeps the
    # rest of the path; set from a script because gtest_discover_tests sets
    # the discovered tests' properties itself).
    set(unit_env_script ${CMAKE_CURRENT_BINARY_DIR}/unit_environment.cmake)
    file(WRITE ${unit_env_script}
      "if(DEFINED unit_tests_TESTS)\n"
      "  set_tests_properties(\${unit_tests_TESTS} PROPERTIES\n"
      "    ENVIRONMENT_MODIFICATION \"LD_LIBRARY_PATH=path_list_prepend:${PROJECT_BINARY_DIR}/emulator\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${unit_env_script})
  endif()
  add_test(NAME plugin_exports_only_the_factories
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:Orvane_QuickSync>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/unit/check_exports.cmake)
  set_tests_properties(plugin_exports_only_the_factories PROPERTIES LABELS unit)
endif()

foreach(standard 11 20)
  add_test(NAME host_header_compiles_alone_cxx${standard}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++${standard} -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            -x c++ ${PROJECT_SOURCE_DIR}/include/orvane_quicksync_host.h)
  set_tests_properties(host_header_compiles_alone_cxx${standard} PROPERTIES LABELS unit)
endforeach()
