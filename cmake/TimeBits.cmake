# 64-bit time_t on every target, so that the clock channel keeps working after
# January 2038. 64-bit targets have it already; on 32-bit glibc (armhf) it takes
# _TIME_BITS=64, which glibc accepts only together with _FILE_OFFSET_BITS=64.
# The definitions are global on purpose: every object of a program, GoogleTest
# included, must agree on the size of time_t and off_t.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(_quorvel_time_check [=[
#include <sys/types.h>
#include <time.h>
static_assert(sizeof(time_t) == 8, "time_t is not 64 bits");
static_assert(sizeof(off_t) == 8, "off_t is not 64 bits");
int main() { return 0; }
]=])

check_cxx_source_compiles("${_quorvel_time_check}" QUORVEL_TIME_T_64_NATIVE)
if(NOT QUORVEL_TIME_T_64_NATIVE)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  check_cxx_source_compiles("${_quorvel_time_check}" QUORVEL_TIME_T_64_WITH_TIME_BITS)
  cmake_pop_check_state()
  if(NOT QUORVEL_TIME_T_64_WITH_TIME_BITS)
    message(FATAL_ERROR
      "time_t is 32 bits on this target and _TIME_BITS=64 does not change that "
      "(glibc 2.34 or later is needed); the program would fail in January 2038.")
  endif()
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  message(STATUS "Quorvel: 64-bit time_t through _TIME_BITS=64")
endif()
unset(_quorvel_time_check)
