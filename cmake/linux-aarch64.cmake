# Cross-compiling for 64-bit ARM Linux (Debian's g++-aarch64-linux-gnu), the
# programs run under qemu-aarch64 (Debian's qemu-user).
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QLX_CROSS_TRIPLE aarch64-linux-gnu)
set(QLX_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
