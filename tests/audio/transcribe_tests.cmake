# The stitching of pieces' answers, and a long recording through the pool.
ombrel_test_suite(audio_transcribe_tests PREFIX audio.transcribe LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcript_test.cpp
  LIBRARIES ombrel_audio)
