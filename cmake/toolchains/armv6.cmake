# 32-bit Raspberry Pi OS (armhf) on every Pi, from the Pi 1 and Zero (ARMv6,
# VFPv2) up. Debian's armhf libraries are built for ARMv7, so the programs are
# linked statically against Debian's armel C and C++ runtime
# (g++-arm-linux-gnueabi, built for ARMv5TE), and their own code is compiled
# for ARMv6 with VFPv2 (-mfloat-abi=softfp: VFP instructions, armel's calling
# convention). The result needs no library of the Pi at all. Test programs run
# under qemu-user as an ARM1176, the Pi 1's and Zero's core.
set(QUORVEL_CROSS_TRIPLE arm-linux-gnueabi)
set(QUORVEL_CROSS_PROCESSOR armv6l)
set(QUORVEL_CROSS_QEMU qemu-arm)
set(QUORVEL_CROSS_QEMU_CPU arm1176)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# 64-bit atomics: ARMv6 has no doubleword exclusive loads, libatomic provides them.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
