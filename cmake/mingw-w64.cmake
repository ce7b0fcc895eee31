# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix flavour of the compiler is the one with std::thread and std::mutex. Programs are linked
# statically, so the .exe needs no DLL beside the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KVO_MINGW_PREFIX}-windres)

# Libraries and packages come from the mingw tree (and from prefixes added on the command line,
# such as GoogleTest's), never from the build machine's /usr; programs the build runs do.
set(CMAKE_FIND_ROOT_PATH /usr/${KVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the tool is built for (Boost.Asio asks for a choice).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# A built .exe runs under Wine when the configure step names it:
#   -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 (ctest then runs the unit tests with it).
