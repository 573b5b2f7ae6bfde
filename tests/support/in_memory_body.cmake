# ombrel_in_memory_body: the in-memory body of every mode (in_memory_body.h),
# the oracle of the streamed body, for the tests and the benchmarks; included
# from tests/support and bench, whichever is configured.
if(NOT TARGET ombrel_in_memory_body)
  add_library(ombrel_in_memory_body STATIC ${CMAKE_CURRENT_LIST_DIR}/in_memory_body.cpp)
  target_include_directories(ombrel_in_memory_body PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ombrel_in_memory_body PUBLIC ombrel_client_internal PRIVATE ombrel_dictra_flags)
endif()
