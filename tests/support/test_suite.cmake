# ombrel_test_suite(<executable> PREFIX <prefix> LABEL <label> SOURCES <file>...
#                   LIBRARIES <target>... [TIMEOUT <seconds>] [NEEDS_PKI])
#
# One GoogleTest executable of a suite: linked with gtest_main and the
# project's warning flags, its tests discovered as "<prefix>.<test>" with the
# label and the time limit (60 s unless told), and with NEEDS_PKI each waits
# for the test_pki fixture (tests/support).
#
# One label only: gtest_discover_tests (CMake 3.25) splits a list value into
# words on its way to set_tests_properties, so a second label would never
# reach CTest.
include_guard(GLOBAL)

function(ombrel_test_suite target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NEEDS_PKI" "PREFIX;LABEL;TIMEOUT" "SOURCES;LIBRARIES")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  set(pki "")
  if(arg_NEEDS_PKI)
    set(pki FIXTURES_REQUIRED test_pki)
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main ombrel_dictra_flags)
  gtest_discover_tests(${target}
    TEST_PREFIX "${arg_PREFIX}."
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${pki} TIMEOUT ${arg_TIMEOUT} LABELS ${arg_LABEL})
endfunction()
