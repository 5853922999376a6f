# Cross-compiling for 32-bit ARM Linux, hard-float ABI (Debian's
# g++-arm-linux-gnueabihf), the programs run under qemu-arm (qemu-user).
# Here long and pointers are 32 bits wide, and time_t is too unless the C
# library is asked for the 64-bit one.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QLX_CROSS_TRIPLE arm-linux-gnueabihf)
set(QLX_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
