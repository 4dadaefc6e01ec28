# 32-bit Raspberry Pi OS (armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf); test programs run under qemu-user.
set(QUORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUORVEL_CROSS_PROCESSOR arm)
set(QUORVEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
