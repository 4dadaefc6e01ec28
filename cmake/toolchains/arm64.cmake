# 64-bit Raspberry Pi OS (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu); test programs run under qemu-user.
set(QUORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(QUORVEL_CROSS_PROCESSOR aarch64)
set(QUORVEL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
