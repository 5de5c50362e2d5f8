# Clang with LLVM's C++ library (libc++, libc++abi): the toolchain of macOS, on Linux. It catches
# what GCC and libstdc++ let through (missing includes that libstdc++ pulls in transitively, Clang's
# own warnings) and runs the tests on a second standard library.
#
#   cmake -S . -B build-libcxx -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-clang-libcxx.cmake \
#         -DREG_WERROR=ON -DREG_GTEST_SOURCE_DIR=/usr/src/googletest
#
# Debian's GoogleTest and Google Benchmark are built against libstdc++ and cannot be linked here:
# GoogleTest is built from its sources, the benchmarks are left out.
find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-stdlib=libc++")
