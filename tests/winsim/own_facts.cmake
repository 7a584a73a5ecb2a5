# Run as a test (emulator/CMakeLists.txt): the simulated platform and the
# emulated runtime are test doubles of what the plug-in does not own, so they
# reach nothing of the plug-in's src/. No include directory of their targets
# (their own and those their libraries bring) lies in src/, and no #include of
# their sources names a header of src/ or a file under it.
#   -DPLUGIN_SRC=<src/>  -DROOTS=<folders of the doubles, |-separated>
#   -DINCLUDE_DIRS=<include directories of their targets, |-separated>
string(REPLACE "|" ";" roots "${ROOTS}")
string(REPLACE "|" ";" dirs "${INCLUDE_DIRS}")
get_filename_component(plugin_src "${PLUGIN_SRC}" REALPATH)

set(failures "")
foreach(dir IN LISTS dirs)
  if(dir STREQUAL "")
    continue()
  endif()
  get_filename_component(real "${dir}" REALPATH)
  cmake_path(IS_PREFIX plugin_src "${real}" NORMALIZE inside)
  if(inside)
    string(APPEND failures "  include directory ${dir} is the plug-in's\n")
  endif()
endforeach()

file(GLOB plugin_headers RELATIVE "${plugin_src}" "${plugin_src}/*.h")
set(own_files "")
foreach(root IN LISTS roots)
  file(GLOB_RECURSE files "${root}/*.h" "${root}/*.cpp")
  list(APPEND own_files ${files})
endforeach()
set(own_names "")
foreach(file IN LISTS own_files)
  get_filename_component(name "${file}" NAME)
  list(APPEND own_names "${name}")
endforeach()

foreach(file IN LISTS own_files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  get_filename_component(here "${file}" DIRECTORY)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    get_filename_component(name "${included}" NAME)
    get_filename_component(resolved "${here}/${included}" REALPATH)
    cmake_path(IS_PREFIX plugin_src "${resolved}" NORMALIZE inside)
    list(FIND plugin_headers "${included}" plugin_header)
    list(FIND own_names "${name}" own_header)
    if((inside AND EXISTS "${resolved}") OR (plugin_header GREATER -1 AND own_header EQUAL -1))
      string(APPEND failures "  ${file}: #include ${included} is the plug-in's\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "The test doubles reach into the plug-in's src/:\n${failures}")
endif()
list(LENGTH own_files count)
message(STATUS "${count} files of the test doubles include nothing of src/")
