# Cross-building for Windows with Debian's MinGW-w64 (the POSIX-threads
# variant); the file that includes this one sets VELMORVAULT_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VELMORVAULT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORVAULT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORVAULT_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORVAULT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The PKCS #11 header is p11-kit's, for every target: the host's include
# directories are searched too (only p11-kit-1 is ever added to the path).
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# The test programs carry their C++ runtime inside, so that Wine runs them
# from the build tree without copying MinGW's DLLs next to them.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
# Every Windows program of the build (discovery, tests, the walkthrough) runs
# under Wine, in a prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${CMAKE_BINARY_DIR}/wine)
