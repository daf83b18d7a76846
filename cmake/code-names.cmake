# Lists every CKR_ name that a PKCS #11 header defines, one string literal a
# line, for the test that holds the schedule's table of codes against it.
# Usage: cmake -DINPUT=pkcs11.h -DOUTPUT=names.inc -P code-names.cmake
foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "code-names.cmake needs -D${var}=...")
  endif()
endforeach()

file(STRINGS "${INPUT}" lines REGEX "^[ \t]*#[ \t]*define[ \t]+CKR_[A-Za-z0-9_]+")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*#[ \t]*define[ \t]+(CKR_[A-Za-z0-9_]+).*" "\\1" name "${line}")
  string(APPEND names "\"${name}\",\n")
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${INPUT} defines no CKR_ name")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated from ${source} by cmake/code-names.cmake; do not edit.\n${names}")
