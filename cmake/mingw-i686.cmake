# 32-bit Windows: cmake --preset windows-x86
set(VELMORVAULT_MINGW_TRIPLE i686-w64-mingw32)
# The whole 4 GiB that Wine and 64-bit Windows give a 32-bit program, as a
# 32-bit Linux program has it: one test maps 1 GiB at once.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--large-address-aware)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
