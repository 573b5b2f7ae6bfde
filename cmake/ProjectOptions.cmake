# Build options and the flags every target of ours shares.

option(OMBREL_DICTRA_BUILD_TESTS "Build the unit and integration tests" ${OMBREL_DICTRA_TOP_LEVEL})
# The programs need libraries the client does not (CLI11, nlohmann-json;
# pocketsphinx and sox for dictra-local), so a project that embeds this one
# gets them only when it asks.
option(OMBREL_DICTRA_BUILD_CLI "Build dictra, the command-line tool (needs CLI11 and nlohmann-json)"
       ${OMBREL_DICTRA_TOP_LEVEL})
# The audio component needs FFmpeg's libraries and libsoxr; dictra needs it.
option(OMBREL_DICTRA_BUILD_AUDIO "Build the audio component OmbrelDictra::audio (needs FFmpeg's libraries, libsoxr)"
       ${OMBREL_DICTRA_TOP_LEVEL})
option(OMBREL_DICTRA_BUILD_TOOLS "Build the local stand-in service dictra-local" ${OMBREL_DICTRA_TOP_LEVEL})
option(OMBREL_DICTRA_BUILD_BENCH "Build the benchmarks" OFF)
option(OMBREL_DICTRA_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(OMBREL_DICTRA_SANITIZE "" CACHE STRING
    "Sanitizers for every target, e.g. address,undefined or thread (empty: none)")
# The Python package (python/, pybind11 from the system): by default built
# and tested beside the tests when pybind11's headers are there, never in a
# sanitized build (an interpreter cannot load a sanitized module).
find_path(OMBREL_DICTRA_PYBIND11_HEADERS pybind11/pybind11.h)
mark_as_advanced(OMBREL_DICTRA_PYBIND11_HEADERS)
if(OMBREL_DICTRA_BUILD_TESTS AND OMBREL_DICTRA_BUILD_AUDIO AND OMBREL_DICTRA_PYBIND11_HEADERS
   AND NOT OMBREL_DICTRA_SANITIZE)
  set(ombrel_python_default ON)
else()
  set(ombrel_python_default OFF)
endif()
option(OMBREL_DICTRA_BUILD_PYTHON "Build the Python package ombrel_dictra (needs pybind11 and the audio component)"
       ${ombrel_python_default})
set(OMBREL_DICTRA_DEFAULT_HOST "dictra.ombrelapi.com" CACHE STRING
    "Service host name a new client talks to until SetServiceHost changes it")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES AND OMBREL_DICTRA_TOP_LEVEL)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Warnings and sanitizers for our own targets only; linked PRIVATE so they
# never reach a consumer's flags.
add_library(ombrel_dictra_flags INTERFACE)
target_compile_features(ombrel_dictra_flags INTERFACE cxx_std_17)
target_compile_options(ombrel_dictra_flags INTERFACE -Wall -Wextra)
if(OMBREL_DICTRA_SANITIZE)
  target_compile_options(ombrel_dictra_flags INTERFACE -fsanitize=${OMBREL_DICTRA_SANITIZE}
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ombrel_dictra_flags INTERFACE -fsanitize=${OMBREL_DICTRA_SANITIZE})
endif()
set(CMAKE_CXX_EXTENSIONS OFF)
