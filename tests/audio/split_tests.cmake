# split tests of the audio component: PauseSplitter on tones and silence
# (split_signals), and on sentences spoken by flite and espeak-ng voices
# with known pauses (make_speech_set.py, built once into the build tree and
# read by sox).
find_package(nlohmann_json 3 REQUIRED)
find_program(OMBREL_SOX sox REQUIRED)
ombrel_test_suite(audio_split_tests PREFIX audio.split LABEL audio
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/split_signals.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/split_cut_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/split_stream_tests.cpp
  LIBRARIES ombrel_audio ombrel_test_support nlohmann_json::nlohmann_json)
ombrel_test_suite(audio_split_speech_tests PREFIX audio.split LABEL audio
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/split_signals.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/split_speech_set_tests.cpp
  LIBRARIES ombrel_audio ombrel_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(audio_split_speech_tests PRIVATE
  OMBREL_TEST_PYTHON="${Python3_EXECUTABLE}"
  OMBREL_SOX="${OMBREL_SOX}"
  OMBREL_MAKE_SPEECH_SET="${CMAKE_CURRENT_SOURCE_DIR}/make_speech_set.py"
  OMBREL_SPEECH_SET_DIR="${CMAKE_CURRENT_BINARY_DIR}/speech_set")
