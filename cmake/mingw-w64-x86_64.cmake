# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64, binutils-mingw-w64-x86-64):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-win          # -> build-win/quenfold.dll
#
# The compile flags are the Linux build's (CMakeLists.txt); the Windows-only
# parts (version resource, static runtimes) are in its WIN32 blocks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENFOLD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENFOLD_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUENFOLD_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${QUENFOLD_MINGW_TRIPLET}-windres)

# Headers and libraries come from the cross sysroot only; programs run here.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENFOLD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The native test suite needs GoogleTest, which the cross sysroot lacks; the
# DLL is tested under Wine instead (tests/windows).
set(BUILD_TESTING OFF CACHE BOOL "Build the native tests" FORCE)
