# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files, before the
# packages are made: Debian ships manual pages gzip-compressed (-9n: the
# same bytes on every build). A plain `cmake --install` keeps them as they
# are.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
  endif()
endforeach()
