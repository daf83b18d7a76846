# The fuzzers: a library's own sources and the harness in one executable,
# instrumented for coverage. velmorvault_fuzz drives the module;
# velmorvault_fuzz_front drives the front with the token inside it, through
# programs that interleave its sessions; velmorvault_fuzz_schedule reads fault
# schedules and runs their decisions. The sanitizers (AddressSanitizer and
# UndefinedBehaviorSanitizer) come from the "fuzz" preset's VELMORVAULT_SANITIZE,
# as for every sanitized build. Included from the top-level list
# (VELMORVAULT_FUZZ), whose source lists and certificate target it uses as
# they are given there.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT VELMORVAULT_SANITIZE)
  message(FATAL_ERROR "The fuzzer needs clang and the sanitizers: configure with the \"fuzz\" preset")
endif()

# Units compiled as the libraries compile them, plus the coverage instrumentation.
function(velmorvault_fuzzed target)
  add_library(${target} STATIC ${ARGN})
  target_link_libraries(${target} PUBLIC velmorvault_options)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics -fsanitize=fuzzer-no-link)
  target_compile_definitions(${target} PRIVATE VELMORVAULT_VERSION="${PROJECT_VERSION}")
  add_dependencies(${target} velmorvault_certificate)
endfunction()

velmorvault_fuzzed(velmorvault_fuzzed_hash ${VELMORVAULT_HASH_SOURCES})
velmorvault_fuzzed(velmorvault_fuzzed ${VELMORVAULT_TOKEN_SOURCES} src/velmorvault/onesession.cpp
  src/velmorvault/nolocks.cpp)
velmorvault_fuzzed(velmorvault_fuzzed_inner ${VELMORVAULT_TOKEN_SOURCES})
target_compile_definitions(velmorvault_fuzzed_inner PRIVATE VELMORVAULT_INNER)
velmorvault_fuzzed(velmorvault_fuzzed_front ${VELMORVAULT_FRONT_SOURCES})
velmorvault_fuzzed(velmorvault_fuzzed_schedule ${VELMORVAULT_SCHEDULE_SOURCES})

# The harness has no coverage of its own: the fuzzer's coverage (cov, ft) is
# the library's alone. VELMORVAULT_FUZZ_FRONT chooses which library it drives.
function(velmorvault_fuzzer target front)
  add_executable(${target} fuzz/harness.cpp fuzz/arena.cpp fuzz/arguments.cpp fuzz/callbacks.cpp fuzz/calls.cpp
    fuzz/front_model.cpp fuzz/front_oracle.cpp fuzz/oracle.cpp fuzz/report.cpp fuzz/reset.cpp fuzz/trace.cpp)
  target_compile_definitions(${target} PRIVATE VELMORVAULT_FUZZ_FRONT=${front})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARGN} velmorvault_fuzzed_hash velmorvault_fuzzed_schedule)
endfunction()

velmorvault_fuzzer(velmorvault_fuzz 0 velmorvault_fuzzed)
velmorvault_fuzzer(velmorvault_fuzz_front 1 velmorvault_fuzzed_front velmorvault_fuzzed_inner)

add_executable(velmorvault_fuzz_schedule fuzz/schedule_fuzz.cpp)
target_link_options(velmorvault_fuzz_schedule PRIVATE -fsanitize=fuzzer)
target_link_libraries(velmorvault_fuzz_schedule PRIVATE velmorvault_fuzzed_schedule)
