# split: sources of ombrel_audio (see CMakeLists.txt)
#
# Pauses come from WebRTC's voice detector (webrtc-audio-processing) behind
# an energy gate; DESIGN.md has the figures that chose it. Linked by name,
# so that an installed static library asks for -lwebrtc_audio_processing
# rather than this machine's path to it.
pkg_check_modules(OMBREL_WEBRTC_APM REQUIRED webrtc-audio-processing>=0.3)
target_sources(ombrel_audio PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vad_webrtc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vad_energy_floor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vad_detector.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vad_smoothing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/splitter_plan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/splitter_window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pause_splitter.cpp)
# Its headers are not written for -Wextra: included as system headers.
target_include_directories(ombrel_audio SYSTEM PRIVATE ${OMBREL_WEBRTC_APM_INCLUDE_DIRS})
target_compile_options(ombrel_audio PRIVATE ${OMBREL_WEBRTC_APM_CFLAGS_OTHER})
target_link_libraries(ombrel_audio PRIVATE webrtc_audio_processing)
