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
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)

# As options rather than CMAKE_<LANG>_FLAGS_INIT, which flags given when
# configuring (dpkg-buildflags' hardening) would replace. Once, though CMake
# reads this file more than once.
get_property(_quorvel_armv6_options DIRECTORY PROPERTY COMPILE_OPTIONS)
if(NOT "-march=armv6" IN_LIST _quorvel_armv6_options)
  add_compile_options(-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>)
  # 64-bit atomics: ARMv6 has no doubleword exclusive loads, libatomic has them.
  link_libraries(atomic)
endif()
unset(_quorvel_armv6_options)
# Packaging: the programs carry their runtime, the packages depend on nothing.
set(QUORVEL_CROSS_STATIC ON)
