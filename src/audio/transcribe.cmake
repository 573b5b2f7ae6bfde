# transcribe: sources of ombrel_audio (see CMakeLists.txt)
target_sources(ombrel_audio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wav_form.cpp)
