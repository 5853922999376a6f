# The common part of the Linux cross toolchains (linux-aarch64.cmake,
# linux-armhf.cmake): Debian's cross compilers for QLX_CROSS_TRIPLE, the
# target's headers and libraries from /usr/<triple> (and from multiarch
# packages, if any are installed), and qemu-user to run what the build makes.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QLX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QLX_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QLX_CROSS_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${QLX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not offer the build machine's own libraries (hiredis,
# libmicrohttpd of x86-64): only the target's, where multiarch packages put
# them. Without them qlx-server is built without its optional parts.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QLX_CROSS_TRIPLE}/pkgconfig:/usr/${QLX_CROSS_TRIPLE}/lib/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest, gtest_discover_tests and the tests' child programs run the target's
# programs with qemu-user; -L gives it the target's dynamic loader and C
# library. The test namespace runner (tests/netns-run.sh) comes before it.
find_program(QLX_QEMU ${QLX_QEMU_NAME} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QLX_QEMU} -L /usr/${QLX_CROSS_TRIPLE})
