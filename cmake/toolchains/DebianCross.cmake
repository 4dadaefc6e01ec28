# Shared part of the Debian cross toolchain files. The including file sets
# QUORVEL_CROSS_TRIPLE, QUORVEL_CROSS_PROCESSOR and QUORVEL_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLE}-g++)

# Debian's cross packages (libc6-dev-*-cross and friends) install the target's
# libraries and headers here; anything else for the target goes here too.
set(QUORVEL_CROSS_SYSROOT /usr/${QUORVEL_CROSS_TRIPLE})
# Further roots for what the target needs beyond the C and C++ runtime, such as
# Debian packages of the target's architecture unpacked into a folder (usr/...
# below it); scripts/cross-test makes one for the server's libraries.
set(QUORVEL_CROSS_EXTRA_ROOTS "" CACHE STRING
    "Further find roots of the target's libraries and headers (a list)")
set(CMAKE_FIND_ROOT_PATH ${QUORVEL_CROSS_SYSROOT} ${QUORVEL_CROSS_EXTRA_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, and the tests that start the program, run target binaries through
# qemu-user with the cross sysroot as the dynamic loader's root.
find_program(QUORVEL_CROSS_QEMU_PROGRAM ${QUORVEL_CROSS_QEMU})
if(QUORVEL_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_CROSS_QEMU_PROGRAM} -L ${QUORVEL_CROSS_SYSROOT})
endif()

