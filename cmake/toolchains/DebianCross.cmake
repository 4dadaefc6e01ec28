# Shared part of the Debian cross toolchain files. The including file sets
# QUORVEL_CROSS_TRIPLE, QUORVEL_CROSS_PROCESSOR and QUORVEL_CROSS_QEMU, and may
# set QUORVEL_CROSS_QEMU_CPU (the core qemu-user emulates).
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
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_CROSS_EXTRA_ROOTS)
set(CMAKE_FIND_ROOT_PATH ${QUORVEL_CROSS_SYSROOT} ${QUORVEL_CROSS_EXTRA_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The further roots' shared libraries: where the linker finds the libraries
# that the linked ones need in turn, and (LD_LIBRARY_PATH under qemu) where the
# tests load them from. pkg-config reads the further roots' .pc files, never
# this machine's.
set(_quorvel_cross_libdirs)
set(_quorvel_cross_pkgconfig)
foreach(root IN LISTS QUORVEL_CROSS_EXTRA_ROOTS)
  list(APPEND _quorvel_cross_libdirs ${root}/lib/${QUORVEL_CROSS_TRIPLE}
       ${root}/usr/lib/${QUORVEL_CROSS_TRIPLE})
  list(APPEND _quorvel_cross_pkgconfig ${root}/usr/lib/${QUORVEL_CROSS_TRIPLE}/pkgconfig
       ${root}/usr/share/pkgconfig)
endforeach()
# The architecture's own headers of the further roots (Debian's multiarch
# folder, such as OpenSSL's configuration), which a native compiler searches by
# itself.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES)
foreach(root IN LISTS QUORVEL_CROSS_EXTRA_ROOTS)
  list(APPEND CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${root}/usr/include/${QUORVEL_CROSS_TRIPLE})
endforeach()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_C_STANDARD_INCLUDE_DIRECTORIES})
# Link options rather than CMAKE_EXE_LINKER_FLAGS_INIT, which flags given when
# configuring (dpkg-buildflags' hardening) would replace. Once, though CMake
# reads this file more than once.
get_property(_quorvel_cross_options DIRECTORY PROPERTY LINK_OPTIONS)
foreach(dir IN LISTS _quorvel_cross_libdirs)
  if(NOT "-Wl,-rpath-link,${dir}" IN_LIST _quorvel_cross_options)
    add_link_options(-Wl,-rpath-link,${dir})
  endif()
endforeach()
# The environment is the process's: a check's project (try_compile) reads this
# file too, and must not undo it.
if(NOT CMAKE_IN_TRY_COMPILE)
  string(REPLACE ";" ":" _quorvel_cross_pkgconfig "${_quorvel_cross_pkgconfig}")
  if(_quorvel_cross_pkgconfig STREQUAL "")
    set(_quorvel_cross_pkgconfig ${CMAKE_BINARY_DIR}/no-pkgconfig-of-the-target)
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${_quorvel_cross_pkgconfig}")
  unset(ENV{PKG_CONFIG_PATH})
  # pkg-config prefixes one root to the paths of every .pc file.
  list(LENGTH QUORVEL_CROSS_EXTRA_ROOTS _quorvel_cross_roots)
  if(_quorvel_cross_roots EQUAL 1)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUORVEL_CROSS_EXTRA_ROOTS}")
  else()
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  endif()
endif()

# ctest, and the tests that start the program, run target binaries through
# qemu-user with the cross sysroot as the dynamic loader's root.
find_program(QUORVEL_CROSS_QEMU_PROGRAM ${QUORVEL_CROSS_QEMU})
if(QUORVEL_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_CROSS_QEMU_PROGRAM} -L ${QUORVEL_CROSS_SYSROOT})
  if(QUORVEL_CROSS_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${QUORVEL_CROSS_QEMU_CPU})
  endif()
  if(_quorvel_cross_libdirs)
    string(REPLACE ";" ":" _quorvel_cross_path "${_quorvel_cross_libdirs}")
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${_quorvel_cross_path})
  endif()
endif()
