# ombrel_dictra_version.h, generated from the project() version into the build
# tree and put on the client's include path beside OmbrelDictraApi.h (the
# install rules copy it next to that header).
set(OMBREL_DICTRA_GENERATED_INCLUDEDIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ombrel_dictra_version.h.in
  ${OMBREL_DICTRA_GENERATED_INCLUDEDIR}/ombrel_dictra_version.h @ONLY)
foreach(target IN ITEMS ombrel_client ombrel_client_objects)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${OMBREL_DICTRA_GENERATED_INCLUDEDIR}>)
endforeach()
