# The stitching of pieces' answers, and a long recording through the pool.
ombrel_test_suite(audio_transcribe_tests PREFIX audio.transcribe LABEL audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcript_test.cpp
  LIBRARIES ombrel_audio)
# The hostile server is defined in tests/transport, later in the walk: a
# link by name resolves once every folder is read.
ombrel_test_suite(audio_transcriber_tests PREFIX audio.transcriber LABEL audio NEEDS_PKI TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcriber_test.cpp
  LIBRARIES ombrel_audio ombrel_hostile_server ombrel_test_support Threads::Threads)
