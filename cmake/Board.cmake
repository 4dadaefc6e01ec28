# Chooses the real board that the wiringPi calls of the program run against;
# every build also carries the simulated board, which QUORVEL_BOARD=sim in the
# environment selects at run time.
#   auto      the real wiringPi library when it is installed, else the kernel's
#             GPIO and SPI interfaces on Linux, else only the simulated board
#   wiringpi  the real library; configuring fails without it
#   linux     the GPIO character device (v2) and spidev; configuring fails
#             without their kernel headers
#   sim       only the simulated board
set(QUORVEL_BOARD "auto" CACHE STRING "Board backend: auto, wiringpi, linux or sim")
set_property(CACHE QUORVEL_BOARD PROPERTY STRINGS auto wiringpi linux sim)

if(NOT QUORVEL_BOARD MATCHES "^(auto|wiringpi|linux|sim)$")
  message(FATAL_ERROR "QUORVEL_BOARD must be auto, wiringpi, linux or sim, not '${QUORVEL_BOARD}'")
endif()

if(QUORVEL_BOARD MATCHES "^(auto|wiringpi)$")
  find_library(WIRINGPI_LIBRARY NAMES wiringPi)
  find_path(WIRINGPI_INCLUDE_DIR NAMES wiringPi.h wiringPiSPI.h)
endif()
if(QUORVEL_BOARD STREQUAL "wiringpi" AND NOT (WIRINGPI_LIBRARY AND WIRINGPI_INCLUDE_DIR))
  message(FATAL_ERROR
    "QUORVEL_BOARD=wiringpi, but the wiringPi library or its headers were not found "
    "(library: ${WIRINGPI_LIBRARY}, headers: ${WIRINGPI_INCLUDE_DIR}). "
    "Install wiringPi, or configure with -DQUORVEL_BOARD=linux or sim.")
endif()

# The kernel board needs the GPIO v2 interface (Linux 5.10) and spidev's headers
# of the target; they come with its C library's development files.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([=[
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
int main() {
    gpio_v2_line_request request{};
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    unsigned long requests[] = {GPIO_V2_GET_LINE_IOCTL, GPIO_V2_GET_LINEINFO_IOCTL,
                                GPIO_V2_LINE_GET_VALUES_IOCTL, SPI_IOC_MESSAGE(1)};
    return static_cast<int>(request.num_lines + sizeof(requests) * 0);
}
]=] QUORVEL_HAVE_KERNEL_GPIO)
if(QUORVEL_BOARD STREQUAL "linux" AND NOT QUORVEL_HAVE_KERNEL_GPIO)
  message(FATAL_ERROR
    "QUORVEL_BOARD=linux, but <linux/gpio.h> with the GPIO v2 interface or "
    "<linux/spi/spidev.h> is missing (Debian: linux-libc-dev of the target). "
    "Configure with -DQUORVEL_BOARD=sim to build on the simulated board alone.")
endif()

if(QUORVEL_BOARD STREQUAL "wiringpi" OR
   (QUORVEL_BOARD STREQUAL "auto" AND WIRINGPI_LIBRARY AND WIRINGPI_INCLUDE_DIR))
  set(QUORVEL_BOARD_USED "wiringpi")
  message(STATUS "Quorvel board: real wiringPi (${WIRINGPI_LIBRARY}), and the simulated board")
elseif(QUORVEL_BOARD STREQUAL "linux" OR (QUORVEL_BOARD STREQUAL "auto" AND QUORVEL_HAVE_KERNEL_GPIO))
  set(QUORVEL_BOARD_USED "linux")
  message(STATUS "Quorvel board: linux (GPIO character device and spidev), and the simulated board")
else()
  set(QUORVEL_BOARD_USED "sim")
  message(STATUS "Quorvel board: simulated board")
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/board ${PROJECT_BINARY_DIR}/board)
add_library(Quorvel::Board ALIAS quorvel_board)
