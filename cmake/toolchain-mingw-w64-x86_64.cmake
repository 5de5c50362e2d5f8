# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64), tests run under
# wine64:
#
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake \
#         -DREG_BLAS_REFERENCE=ON -DREG_GTEST_SOURCE_DIR=/usr/src/googletest
#
# The posix thread model of the compiler is preferred: it implements std::thread (the win32 model
# of GCC 12 does not). Binaries link the GCC, C++ and thread runtimes statically, so a test program
# or a plug-in is one file that runs without mingw's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(REG_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${REG_MINGW_TRIPLE}-gcc-posix ${REG_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${REG_MINGW_TRIPLE}-g++-posix ${REG_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${REG_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only: a Linux header or library on the path
# would compile and then fail in the strangest ways.
set(CMAKE_FIND_ROOT_PATH /usr/${REG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs (and GoogleTest's discovery of their cases) run under wine64. WINEPREFIX and
# WINEDEBUG come from the environment; scripts/test-platforms gives each build a private prefix.
find_program(REG_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(REG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${REG_WINE}")
endif()
