# 32-bit Windows: cmake --preset windows-x86
set(VELMORVAULT_MINGW_TRIPLE i686-w64-mingw32)
# A 64-bit time_t, as the 32-bit Linux build has (msvcrt's _time64 and
# _gmtime64): MinGW's 32-bit default would end the clock in 2038.
set(CMAKE_C_FLAGS_INIT -D__MINGW_USE_VC2005_COMPAT)
set(CMAKE_CXX_FLAGS_INIT -D__MINGW_USE_VC2005_COMPAT)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
