# The build date that SOURCE_DATE_EPOCH gives, against the compiler's own
# __DATE__ form: run with cmake -P.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/BuildDate.cmake)

set(failures 0)
# epoch, expected date: a two-digit day, one-digit days, the first and the
# last second of a day, a leap day and the epoch itself.
foreach(row IN ITEMS
    "1629504000|Aug 21 2021" "1630454400|Sep  1 2021" "1630540799|Sep  1 2021"
    "1582934400|Feb 29 2020" "1798761599|Dec 31 2026" "0|Jan  1 1970")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 epoch)
  list(GET row 1 expected)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  pnm_build_date(date)
  if(NOT date STREQUAL "\"${expected}\"")
    message(SEND_ERROR "SOURCE_DATE_EPOCH=${epoch}: ${date}, expected \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

unset(ENV{SOURCE_DATE_EPOCH})
pnm_build_date(date)
if(NOT date STREQUAL "__DATE__")
  message(SEND_ERROR "without SOURCE_DATE_EPOCH: ${date}, expected the compiler's __DATE__")
  math(EXPR failures "${failures} + 1")
endif()
if(failures EQUAL 0)
  message(STATUS "build date: every case passed")
endif()
