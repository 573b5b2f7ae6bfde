# The fuzz targets: one per fuzz/fuzz_<name>.cpp, each with a seed corpus in
# fuzz/corpus/<name>/. Used by fuzz/ (the libFuzzer builds, whose list CI's
# fuzz stage reads from the build tree) and tests/fuzz-regressions/ (their
# replay as unit tests), so a new target is one new source file and corpus.

# ombrel_fuzz_target_names(OUT): the names, sorted.
function(ombrel_fuzz_target_names out)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  list(SORT sources)
  set(names "")
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" name ${stem})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
      message(FATAL_ERROR "fuzz/fuzz_${name}.cpp has no seed corpus: add fuzz/corpus/${name}/")
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# ombrel_fuzz_target_uses_fdp(NAME OUT): whether the target reads its input
# through libFuzzer's FuzzedDataProvider.h.
function(ombrel_fuzz_target_uses_fdp name out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_${name}.cpp hits REGEX "#include <fuzzer/FuzzedDataProvider.h>")
  if(hits)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# ombrel_fuzz_target_link(TARGET NAME): what the code of fuzz target NAME
# needs, added to TARGET (its own executable, or the replay test).
function(ombrel_fuzz_target_link target name)
  target_link_libraries(${target} PRIVATE ombrel_encrypt OpenSSL::Crypto)
  if(name STREQUAL "body_builder")
    target_link_libraries(${target} PRIVATE ombrel_client_internal)
  elseif(name STREQUAL "form_body")
    # The local service's form reader needs only its own source, so it is
    # built in (instrumented with the target) instead of the whole service.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/form_body.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local)
  elseif(name STREQUAL "body_decoder")
    # The service's body reader and the head reader it takes its framing from.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http/body_decoder.cpp
                                     ${PROJECT_SOURCE_DIR}/dictra-local/http/http_head.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http)
  elseif(name STREQUAL "media_path")
    # The media path's decoding (head reader) and lookup (request checks).
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http/http_head.cpp
                                     ${PROJECT_SOURCE_DIR}/dictra-local/request_check.cpp
                                     ${PROJECT_SOURCE_DIR}/dictra-local/form_body.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http
                                                 ${PROJECT_SOURCE_DIR}/dictra-local)
  elseif(name STREQUAL "recording_kind")
    target_link_libraries(${target} PRIVATE ombrel_files)
  elseif(name STREQUAL "http_head")
    # Likewise the service's request-head scanner.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http/http_head.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/dictra-local/http)
  endif()
endfunction()
