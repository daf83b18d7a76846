# The fuzzer: the module's own sources and the harness in one executable,
# instrumented for coverage. The sanitizers (AddressSanitizer and
# UndefinedBehaviorSanitizer) come from the "fuzz" preset's flags, as for
# every sanitized build. Included from the top-level list (VELMORVAULT_FUZZ) so
# that it sees the library's sources as they are given there, generated ones
# included.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  message(FATAL_ERROR "The fuzzer needs clang and the sanitizers: configure with the \"fuzz\" preset")
endif()

get_target_property(velmorvault_sources velmorvault SOURCES)
get_target_property(velmorvault_includes velmorvault INCLUDE_DIRECTORIES)

# The module as the library builds it, plus the coverage instrumentation.
add_library(velmorvault_fuzzed STATIC ${velmorvault_sources})
target_include_directories(velmorvault_fuzzed PUBLIC ${velmorvault_includes})
target_compile_options(velmorvault_fuzzed PRIVATE ${VELMORVAULT_WARNINGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fsanitize=fuzzer-no-link)

# The harness has no coverage of its own: the fuzzer's coverage (cov, ft) is
# the module's alone.
add_executable(velmorvault_fuzz fuzz/harness.cpp)
target_compile_options(velmorvault_fuzz PRIVATE ${VELMORVAULT_WARNINGS})
target_link_options(velmorvault_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(velmorvault_fuzz PRIVATE velmorvault_fuzzed)
