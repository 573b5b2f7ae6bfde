# decode tests of the audio component: AudioDecoder over recordings that
# ffmpeg and sox make at test time, held against ffprobe, sox's own reading
# of WAV and FLAC, and the tones the recordings were made with.
foreach(tool ffmpeg ffprobe sox)
  string(TOUPPER ${tool} name)
  find_program(OMBREL_TEST_${name}_PROGRAM ${tool})
  if(NOT OMBREL_TEST_${name}_PROGRAM)
    message(FATAL_ERROR "The audio decoder's tests need ${tool} (Debian: apt-get install ffmpeg sox)")
  endif()
endforeach()
ombrel_test_suite(audio_decode_tests PREFIX audio.decode LABEL audio TIMEOUT 120
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/decode_fixtures.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/decode_formats_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/decode_errors_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/decode_samples_test.cpp
  LIBRARIES ombrel_audio ombrel_test_support)
target_compile_definitions(audio_decode_tests PRIVATE
  OMBREL_TEST_FFMPEG="${OMBREL_TEST_FFMPEG_PROGRAM}"
  OMBREL_TEST_FFPROBE="${OMBREL_TEST_FFPROBE_PROGRAM}"
  OMBREL_TEST_SOX="${OMBREL_TEST_SOX_PROGRAM}")
