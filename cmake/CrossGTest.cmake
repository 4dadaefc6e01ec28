# GoogleTest for a cross build. A sysroot rarely holds a GoogleTest built for
# the target, so Debian's googletest source package (/usr/src/googletest) is
# built with the cross compiler instead, and find_package(GTest) in the tests
# is pointed at those targets. Native builds use the installed libgtest-dev.
if(CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    set(QUORVEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest sources built for the target in a cross build")
    if(NOT EXISTS ${QUORVEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
      message(FATAL_ERROR
        "No GoogleTest for the target: install Debian's googletest package "
        "(sources in /usr/src/googletest) or set QUORVEL_GTEST_SOURCE_DIR.")
    endif()
    # Not part of what the project installs or packages.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${QUORVEL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    # googletest defines the GTest:: aliases itself; a package configuration
    # that confirms them lets find_package(GTest) succeed. Like the installed
    # one, it brings Threads::Threads into the caller's scope.
    set(_quorvel_gtest_config_dir ${PROJECT_BINARY_DIR}/googletest/config)
    file(WRITE ${_quorvel_gtest_config_dir}/GTestConfig.cmake
         "include(CMakeFindDependencyMacro)\n"
         "find_dependency(Threads)\n"
         "if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gmock)\n"
         "  set(GTest_FOUND FALSE)\n"
         "  set(GTest_NOT_FOUND_MESSAGE \"GoogleTest targets of the cross build are missing\")\n"
         "endif()\n")
    set(GTest_DIR ${_quorvel_gtest_config_dir} CACHE PATH "GoogleTest package configuration" FORCE)
    unset(_quorvel_gtest_config_dir)
    message(STATUS "Quorvel: GoogleTest built for the target from ${QUORVEL_GTEST_SOURCE_DIR}")
  endif()
endif()
