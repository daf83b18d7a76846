# Fails when groff warns about the manual page PAGE (what lintian reports as
# groff-message), or man cannot format it.
# Usage: cmake -DPAGE=velmorvault.7.gz -P man-warnings.cmake
find_program(MAN man)
if(NOT MAN)
  message(FATAL_ERROR "man is not installed (scripts/setup.sh test installs man-db)")
endif()
# A fixed width and locale, as lintian formats pages, so that every machine
# gives the same result.
set(ENV{MANWIDTH} 80)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${MAN} --warnings -E UTF-8 -l ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR out STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE}: exit ${rc}\n${err}")
endif()
message(STATUS "${PAGE}: no warning from groff")
