# Chooses what the wiringPi calls of the program run against:
#   auto      the real wiringPi library when it is installed, else the simulated board
#   wiringpi  the real library; configuring fails without it
#   sim       the simulated board
set(QUORVEL_BOARD "auto" CACHE STRING "Board backend: auto, wiringpi or sim")
set_property(CACHE QUORVEL_BOARD PROPERTY STRINGS auto wiringpi sim)

if(NOT QUORVEL_BOARD MATCHES "^(auto|wiringpi|sim)$")
  message(FATAL_ERROR "QUORVEL_BOARD must be auto, wiringpi or sim, not '${QUORVEL_BOARD}'")
endif()

if(NOT QUORVEL_BOARD STREQUAL "sim")
  find_library(WIRINGPI_LIBRARY NAMES wiringPi)
  find_path(WIRINGPI_INCLUDE_DIR NAMES wiringPi.h wiringPiSPI.h)
endif()

if(QUORVEL_BOARD STREQUAL "wiringpi" AND NOT (WIRINGPI_LIBRARY AND WIRINGPI_INCLUDE_DIR))
  message(FATAL_ERROR
    "QUORVEL_BOARD=wiringpi, but the wiringPi library or its headers were not found "
    "(library: ${WIRINGPI_LIBRARY}, headers: ${WIRINGPI_INCLUDE_DIR}). "
    "Install wiringPi, or configure with -DQUORVEL_BOARD=sim.")
endif()

# The simulated board is always built: the tests drive it whatever the program links.
add_subdirectory(${PROJECT_SOURCE_DIR}/board ${PROJECT_BINARY_DIR}/board)

if(WIRINGPI_LIBRARY AND WIRINGPI_INCLUDE_DIR AND NOT QUORVEL_BOARD STREQUAL "sim")
  add_library(quorvel_wiringpi INTERFACE)
  target_include_directories(quorvel_wiringpi INTERFACE ${WIRINGPI_INCLUDE_DIR})
  target_link_libraries(quorvel_wiringpi INTERFACE ${WIRINGPI_LIBRARY})
  add_library(Quorvel::Board ALIAS quorvel_wiringpi)
  set(QUORVEL_BOARD_USED "wiringpi")
  message(STATUS "Quorvel board: real wiringPi (${WIRINGPI_LIBRARY})")
else()
  add_library(Quorvel::Board ALIAS quorvel_sim)
  set(QUORVEL_BOARD_USED "sim")
  message(STATUS "Quorvel board: simulated board")
endif()
