# cmake -DDICTRA=<program> -DTEMPLATE=<in> -DOUTPUT=<out> -P generate_completion.cmake
# Fills the completion script's option list from the program's own help, so
# that a new option completes without anyone editing the script.
execute_process(COMMAND "${DICTRA}" transcribe --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DICTRA} transcribe --help failed: ${status}")
endif()
string(REGEX MATCHALL "\n +(-[a-z],)?--[a-z][a-z-]*" lines "${help}")
set(options "")
foreach(line IN LISTS lines)
  string(REGEX MATCHALL "-?-[a-z][a-z-]*" names "${line}")
  list(APPEND options ${names})
endforeach()
list(REMOVE_DUPLICATES options)
list(JOIN options " " DICTRA_TRANSCRIBE_OPTIONS)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
