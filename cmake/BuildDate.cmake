# pnm_build_date(OUT): the build date for the version text, as a C
# expression. With SOURCE_DATE_EPOCH set (the build scripts take it from the
# last commit) it is that day in UTC, written as the compiler writes
# __DATE__ ("Aug 21 2021", a one-digit day padded with a space), so that two
# builds of one commit carry the same text; without it, __DATE__ itself.
function(pnm_build_date out)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    set(${out} "__DATE__" PARENT_SCOPE)
    return()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a count of seconds since 1970, not '${epoch}'")
  endif()
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself. The month is named
  # here rather than with %b, which would follow the locale.
  string(TIMESTAMP month "%m" UTC)
  string(TIMESTAMP day "%d" UTC)
  string(TIMESTAMP year "%Y" UTC)
  set(names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR index "${month} - 1")
  list(GET names ${index} month_name)
  string(REGEX REPLACE "^0" " " day "${day}")
  set(${out} "\"${month_name} ${day} ${year}\"" PARENT_SCOPE)
endfunction()
