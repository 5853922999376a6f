# Cross-compiling for 64-bit Windows with MinGW-w64 (the POSIX thread model
# variant of the compilers, as Debian's g++-mingw-w64-x86-64-posix installs).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QLX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QLX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QLX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QLX_MINGW_PREFIX}-windres)

# Headers and libraries come from the target's tree only; programs from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QLX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
