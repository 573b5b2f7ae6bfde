# decode: sources of ombrel_audio (see CMakeLists.txt)
#
# FFmpeg's libraries demux and decode every format; libswresample mixes
# down and resamples (with its soxr engine). The prefix OMBREL_FFMPEG names
# the imported target PkgConfig::OMBREL_FFMPEG, which a static library's
# export refers to: cmake/OmbrelDictraConfig.cmake.in makes the same one.
pkg_check_modules(OMBREL_FFMPEG REQUIRED IMPORTED_TARGET libavformat>=59 libavcodec>=59 libavutil>=57 libswresample>=4)

target_sources(ombrel_audio PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_decoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode_formats.cpp)
target_link_libraries(ombrel_audio PRIVATE PkgConfig::OMBREL_FFMPEG)
# Opening the recording and reading its RIFF chunks: the file routines'
# objects (common_util/files) go into this library, hidden, as into the client.
target_sources(ombrel_audio PRIVATE $<TARGET_OBJECTS:ombrel_files_objects>)
target_include_directories(ombrel_audio PRIVATE $<TARGET_PROPERTY:ombrel_files_objects,INTERFACE_INCLUDE_DIRECTORIES>)
