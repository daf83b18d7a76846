# Turns a binary file into a header holding its bytes as a constexpr array.
# Usage: cmake -DINPUT=file.der -DOUTPUT=header.hpp -DNAME=identifier -P embed.cmake
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# Sixteen bytes a line (CMake's regular expressions have no {n}).
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "\n    $" "" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(source "${INPUT}" NAME)

file(WRITE "${OUTPUT}"
"// Generated from ${source} by cmake/embed.cmake; do not edit.
#pragma once

constexpr unsigned char ${NAME}[] = {
    ${bytes}
};
")
