# transcribe: sources of ombrel_audio (see CMakeLists.txt)
target_sources(ombrel_audio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wav_form.cpp)
find_package(nlohmann_json 3 REQUIRED)
target_sources(ombrel_audio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/answer_fields.cpp)
# Header-only, used inside the library alone: nothing of it reaches a consumer.
target_link_libraries(ombrel_audio PRIVATE $<BUILD_INTERFACE:nlohmann_json::nlohmann_json>)
target_sources(ombrel_audio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/transcript.cpp)
target_sources(ombrel_audio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/piece_stream.cpp ${CMAKE_CURRENT_SOURCE_DIR}/transcriber.cpp)
