# Included by tests/CMakeLists.txt after the sweep and threads groups: the
# two tiny streams (and FFmpeg's checksums of them) that the fault sweep and
# the concurrency stress decode, made at build time with ffmpeg.
# The soak decodes the rest of the elementary conformance set too.
set(QS_RELIABILITY_STREAMS ${CMAKE_CURRENT_BINARY_DIR}/reliability_streams)
set(QS_SOAK_STREAMS avc_tiny avc_tiny_ref8 avc_w200 avc_320x240 avc_crop_rb avc_crop_tl avc_640x360
    hevc_tiny hevc_tiny_ref6 hevc_w200 hevc_320x240 hevc_crop_rb hevc_crop_tl hevc_640x360)
add_custom_command(
  OUTPUT ${QS_RELIABILITY_STREAMS}/avc_tiny.264 ${QS_RELIABILITY_STREAMS}/hevc_tiny.265
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/streams/make-streams.sh ${QS_RELIABILITY_STREAMS} ${QS_SOAK_STREAMS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/streams/make-streams.sh
  COMMENT "Making the streams of the fault sweep and the stress tests with ffmpeg"
  VERBATIM)
add_custom_target(reliability_streams DEPENDS ${QS_RELIABILITY_STREAMS}/avc_tiny.264)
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
