# Included by tests/CMakeLists.txt after the sweep and threads groups: the
# two tiny streams (and FFmpeg's checksums of them) that the fault sweep and
# the concurrency stress decode, made at build time with ffmpeg.
set(QS_RELIABILITY_STREAMS ${CMAKE_CURRENT_BINARY_DIR}/reliability_streams)
# The soak decodes the rest of the elementary conformance set too.
qs_test_streams(reliability_streams ${QS_RELIABILITY_STREAMS}
  avc_tiny avc_tiny_ref8 avc_w200 avc_320x240 avc_crop_rb avc_crop_tl avc_640x360
  hevc_tiny hevc_tiny_ref6 hevc_w200 hevc_320x240 hevc_crop_rb hevc_crop_tl hevc_640x360)
foreach(group sweep threads)
  if(TARGET ${group}_tests)
    get_target_property(type ${group}_tests TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_dependencies(${group}_tests reliability_streams)
      target_compile_definitions(${group}_tests PRIVATE QS_RELIABILITY_STREAMS="${QS_RELIABILITY_STREAMS}")
      target_link_libraries(${group}_tests PRIVATE PkgConfig::AV)  # MD5 of the pictures
    endif()
  endif()
endforeach()
