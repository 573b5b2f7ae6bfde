# subtitles: SRT and WebVTT cues from segments, and the segment table (CSV).
# Characters are counted and cut as code points with libunistring.
find_library(OMBREL_UNISTRING_LIBRARY unistring)
find_path(OMBREL_UNISTRING_INCLUDE_DIR unistr.h)
if(NOT OMBREL_UNISTRING_LIBRARY OR NOT OMBREL_UNISTRING_INCLUDE_DIR)
  message(FATAL_ERROR "The audio component needs libunistring (Debian: libunistring-dev)")
endif()
target_sources(ombrel_audio PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/subtitles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/subtitles_lines.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/utf8_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/segment_table.cpp)
target_include_directories(ombrel_audio PRIVATE ${OMBREL_UNISTRING_INCLUDE_DIR})
# By name, so that an installed static library asks for -lunistring rather
# than this machine's path to it.
target_link_libraries(ombrel_audio PRIVATE unistring)
