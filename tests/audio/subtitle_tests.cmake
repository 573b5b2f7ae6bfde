# subtitle tests of the audio component: SubtitleWriter and the segment
# table, and their files read back by python3-srt, python3-webvtt and
# Python's csv module (read_subtitles.py).
find_package(nlohmann_json 3 REQUIRED)
ombrel_test_suite(audio_subtitle_tests PREFIX audio.subtitles LABEL audio
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_writer_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_table_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_parser_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_read_back.cpp
  LIBRARIES ombrel_audio ombrel_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(audio_subtitle_tests PRIVATE
  OMBREL_TEST_PYTHON="${Python3_EXECUTABLE}"
  OMBREL_READ_SUBTITLES_PY="${CMAKE_CURRENT_SOURCE_DIR}/read_subtitles.py")
