# 64-bit Windows: cmake --preset windows-x64
set(VELMORVAULT_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
