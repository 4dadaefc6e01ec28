# Install rules and Debian packages: the client (component "client", package
# quorvel) and, where it is built, the server (component "server", package
# quorvel-server). Included from the top directory once every target of the
# project is defined.
include(GNUInstallDirs)

set(QUORVEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORVEL_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)

# Relative to the prefix: /usr/lib/systemd/system for packages, and
# /usr/local/lib/systemd/system (also searched by systemd) for a local install.
set(QUORVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit files, relative to the install prefix")
# /etc/default with the prefix /usr, <prefix>/etc/default otherwise.
set(QUORVEL_DEFAULTS_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")
# The server's configuration file (--config), which its unit reads.
set(QUORVEL_SERVER_CONFIG "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvel/server.conf")

# Programs linked statically (the armv6 toolchain) carry their runtime:
# their packages depend on no library, and lintian is told why they are static.
set(QUORVEL_DEB_STATIC OFF)
if(QUORVEL_CROSS_STATIC)
  set(QUORVEL_DEB_STATIC ON)
endif()

set(QUORVEL_HAVE_SERVER OFF)
if(TARGET quorvel-server)
  set(QUORVEL_HAVE_SERVER ON)
endif()

configure_file(${QUORVEL_PACKAGING_DIR}/quorvel.service.in
               ${QUORVEL_PACKAGING_BINARY_DIR}/quorvel.service @ONLY)
configure_file(${QUORVEL_PACKAGING_DIR}/quorvel-server.service.in
               ${QUORVEL_PACKAGING_BINARY_DIR}/quorvel-server.service @ONLY)

# Documentation of each package, as Debian keeps it: the copyright, the
# changelog and the manual pages, compressed with gzip -9n (no name, no time).
find_program(QUORVEL_GZIP gzip REQUIRED)
set(QUORVEL_DOC_ROOT ${CMAKE_INSTALL_DATAROOTDIR}/doc)
add_custom_target(quorvel_docs ALL)

# quorvel_install_gzipped(COMPONENT SOURCE DESTINATION NAME): SOURCE installed
# as DESTINATION/NAME.gz.
function(quorvel_install_gzipped component source destination name)
  set(plain ${QUORVEL_PACKAGING_BINARY_DIR}/doc/${component}/${name})
  add_custom_command(
    OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${QUORVEL_GZIP} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(quorvel_doc_${component}_${name} DEPENDS ${plain}.gz)
  add_dependencies(quorvel_docs quorvel_doc_${component}_${name})
  install(FILES ${plain}.gz DESTINATION ${destination} COMPONENT ${component})
endfunction()

# quorvel_install_docs(COMPONENT PACKAGE PROGRAM...): copyright, changelog and
# a manual page for each program.
function(quorvel_install_docs component package)
  install(FILES ${QUORVEL_PACKAGING_DIR}/debian/copyright
          DESTINATION ${QUORVEL_DOC_ROOT}/${package} COMPONENT ${component})
  quorvel_install_gzipped(${component} ${QUORVEL_PACKAGING_DIR}/debian/changelog
                          ${QUORVEL_DOC_ROOT}/${package} changelog.Debian)
  # Tags that do not apply, each with its reason.
  file(READ ${QUORVEL_PACKAGING_DIR}/debian/lintian-overrides overrides)
  if(QUORVEL_DEB_STATIC)
    file(READ ${QUORVEL_PACKAGING_DIR}/debian/lintian-overrides-static static_overrides)
    string(APPEND overrides "${static_overrides}")
  endif()
  set(overrides_file ${QUORVEL_PACKAGING_BINARY_DIR}/lintian/${package})
  file(WRITE ${overrides_file} "${overrides}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${QUORVEL_PACKAGING_DIR}/debian/lintian-overrides
               ${QUORVEL_PACKAGING_DIR}/debian/lintian-overrides-static)
  install(FILES ${overrides_file} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component})
  foreach(program IN LISTS ARGN)
    quorvel_install_gzipped(${component} ${QUORVEL_PACKAGING_DIR}/man/${program}.1
                            ${CMAKE_INSTALL_MANDIR}/man1 ${program}.1)
  endforeach()
endfunction()

install(TARGETS Quorvel quorvel-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${QUORVEL_PACKAGING_BINARY_DIR}/quorvel.service
        DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR} COMPONENT client)
install(FILES ${QUORVEL_PACKAGING_DIR}/default/quorvel
        DESTINATION ${QUORVEL_DEFAULTS_DIR} COMPONENT client)
set(_quorvel_client_programs Quorvel)
if(TARGET quorvel-probe)
  list(APPEND _quorvel_client_programs quorvel-probe)
endif()
quorvel_install_docs(client quorvel ${_quorvel_client_programs})
unset(_quorvel_client_programs)

if(QUORVEL_HAVE_SERVER)
  install(TARGETS quorvel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${QUORVEL_PACKAGING_BINARY_DIR}/quorvel-server.service
          DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR} COMPONENT server)
  install(FILES ${QUORVEL_PACKAGING_DIR}/default/quorvel-server
          DESTINATION ${QUORVEL_DEFAULTS_DIR} COMPONENT server)
  get_filename_component(_quorvel_server_config_dir ${QUORVEL_SERVER_CONFIG} DIRECTORY)
  install(FILES ${QUORVEL_PACKAGING_DIR}/server.conf
          DESTINATION ${_quorvel_server_config_dir} COMPONENT server)
  unset(_quorvel_server_config_dir)
  # The system user and group quorvel, made by the package's postinst.
  install(FILES ${QUORVEL_PACKAGING_DIR}/sysusers/quorvel-server.conf
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d COMPONENT server)
  quorvel_install_docs(server quorvel-server quorvel-server)
endif()

# Debian packages --------------------------------------------------------------

# Package architecture of the target: dpkg's own for a native build.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(QUORVEL_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(QUORVEL_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(QUORVEL_DEB_ARCH amd64)
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                    "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
else()
  find_program(QUORVEL_DPKG dpkg)
  if(QUORVEL_DPKG)
    execute_process(COMMAND ${QUORVEL_DPKG} --print-architecture
                    OUTPUT_VARIABLE QUORVEL_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

set(QUORVEL_PACKAGE_MAINTAINER "Quorvel developers <quorvel@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# The top entry of the changelog names the version the packages are built as.
set(QUORVEL_DEB_RELEASE 1)
set(QUORVEL_DEB_VERSION ${PROJECT_VERSION}-${QUORVEL_DEB_RELEASE})
file(STRINGS ${QUORVEL_PACKAGING_DIR}/debian/changelog _quorvel_changelog_top LIMIT_COUNT 1)
if(NOT _quorvel_changelog_top MATCHES "^quorvel \\(${QUORVEL_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${_quorvel_changelog_top}', "
                      "not an entry for version ${QUORVEL_DEB_VERSION}")
endif()
unset(_quorvel_changelog_top)

# A 32-bit ARM build of ARMv7 code (Debian's armhf compiler) cannot run on
# the ARMv6 Pis: its packages refuse to install there (a preinst). The armv6
# toolchain's builds run on every Pi and need no such check.
set(QUORVEL_DEB_NEEDS_ARMV7 OFF)
if(QUORVEL_DEB_ARCH STREQUAL "armhf")
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([=[
#if __ARM_ARCH < 7
#error ARMv6 or older
#endif
int main() { return 0; }
]=] QUORVEL_TARGET_IS_ARMV7)
  set(QUORVEL_DEB_NEEDS_ARMV7 ${QUORVEL_TARGET_IS_ARMV7})
endif()
# For scripts/cross-test: whether the packages carry that check.
file(WRITE ${QUORVEL_PACKAGING_BINARY_DIR}/needs-armv7.txt "${QUORVEL_DEB_NEEDS_ARMV7}\n")

# conffiles and maintainer scripts (packaging/debian/PACKAGE.*) of one package; further
# conffiles after the defaults file.
function(quorvel_control_extra component package defaults_file)
  set(QUORVEL_DEFAULTS_FILE ${defaults_file})
  set(QUORVEL_PACKAGE ${package})
  set(dir ${QUORVEL_PACKAGING_BINARY_DIR}/debian/${component})
  configure_file(${QUORVEL_PACKAGING_DIR}/debian/conffiles.in ${dir}/conffiles @ONLY)
  foreach(conffile IN LISTS ARGN)
    file(APPEND ${dir}/conffiles "${conffile}\n")
  endforeach()
  set(files ${dir}/conffiles)
  if(QUORVEL_DEB_NEEDS_ARMV7)
    configure_file(${QUORVEL_PACKAGING_DIR}/debian/armv7.preinst.in ${dir}/preinst @ONLY)
    list(APPEND files ${dir}/preinst)
  endif()
  foreach(name postinst prerm postrm)
    # dpkg knows them by these names only.
    configure_file(${QUORVEL_PACKAGING_DIR}/debian/${package}.${name} ${dir}/${name} COPYONLY)
    list(APPEND files ${dir}/${name})
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${files} PARENT_SCOPE)
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(QUORVEL_PACKAGES "" CACHE STRING
    "Packages to make, of client and server (default: each one built)")
if(QUORVEL_PACKAGES)
  set(CPACK_COMPONENTS_ALL ${QUORVEL_PACKAGES})
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    if(NOT component MATCHES "^(client|server)$" OR
       (component STREQUAL "server" AND NOT QUORVEL_HAVE_SERVER))
      message(FATAL_ERROR "QUORVEL_PACKAGES: no package '${component}' in this build")
    endif()
  endforeach()
else()
  set(CPACK_COMPONENTS_ALL client)
  if(QUORVEL_HAVE_SERVER)
    list(APPEND CPACK_COMPONENTS_ALL server)
  endif()
endif()
# For scripts/cross-test: the packages this tree must make.
string(REPLACE ";" "\n" _quorvel_components "${CPACK_COMPONENTS_ALL}")
file(WRITE ${QUORVEL_PACKAGING_BINARY_DIR}/components.txt "${_quorvel_components}\n")
unset(_quorvel_components)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
if(QUORVEL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_DEB_ARCH})
endif()

# Built with g++ 12 against glibc 2.36: the symbol versions need glibc 2.34
# (the threads calls moved into libc there) and the libstdc++ of GCC 12.
# scripts/cross-test checks every packaged program against these lists.
set(QUORVEL_DEB_RUNTIME_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
set(QUORVEL_SERVER_DEB_DEPENDS "libsqlite3-0" CACHE STRING
    "Debian packages the server needs beyond the C and C++ runtime")
# What makes the server's user in its postinst, as debhelper's
# dh_installsysusers names it.
set(QUORVEL_SYSUSERS_DEB_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# zlib: the packed history's chunks; libcrypt: the web view's users' password hashes
# (--http-users, passwd).
set(QUORVEL_SERVER_DEB_DEPENDS "${QUORVEL_SERVER_DEB_DEPENDS}, zlib1g, libcrypt1")
if(TARGET quorvel_server_web)
  # The web view's HTTP library, and the charting library its pages load.
  set(QUORVEL_SERVER_DEB_DEPENDS "${QUORVEL_SERVER_DEB_DEPENDS}, libcpp-httplib0.11, libjs-dygraphs")
endif()
if(TARGET quorvel_server_publish)
  # --mqtt.
  set(QUORVEL_SERVER_DEB_DEPENDS "${QUORVEL_SERVER_DEB_DEPENDS}, libmosquitto1")
endif()

set(_quorvel_client_summary "data-acquisition client for the Raspberry Pi")
if(QUORVEL_BOARD_USED STREQUAL "sim")
  # Nothing in such a package touches a GPIO pin: it is for the tests only.
  string(APPEND _quorvel_client_summary " (simulated board build)")
endif()
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quorvel)
set(_quorvel_client_depends ${QUORVEL_DEB_RUNTIME_DEPENDS})
if(QUORVEL_DEB_STATIC)
  set(_quorvel_client_depends "")
endif()
if(QUORVEL_BOARD_USED STREQUAL "wiringpi")
  # Only a build against the real wiringPi library needs it.
  string(APPEND _quorvel_client_depends ", wiringpi")
endif()
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS ${_quorvel_client_depends})
# For scripts/cross-test, which checks the programs of every tree against it.
file(WRITE ${QUORVEL_PACKAGING_BINARY_DIR}/client-depends.txt "${_quorvel_client_depends}\n")
if(QUORVEL_BOARD_USED STREQUAL "linux")
  set(_quorvel_client_board "\nIt drives the Pi through the kernel's GPIO character device and spidev;
with QUORVEL_BOARD=sim it runs on the simulated board it also carries.")
elseif(QUORVEL_BOARD_USED STREQUAL "wiringpi")
  set(_quorvel_client_board "\nIt drives the Pi through the wiringPi library; with QUORVEL_BOARD=sim
it runs on the simulated board it also carries.")
else()
  set(_quorvel_client_board "")
endif()
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "${_quorvel_client_summary}
Quorvel reads two push buttons, the clock and two SPI sensors and sends
them over TCP to a Quorvel data server; it runs as quorvel.service.${_quorvel_client_board}
quorvel-probe checks the wiring of the buttons and the SPI peripheral.")
quorvel_control_extra(client quorvel ${QUORVEL_DEFAULTS_DIR}/quorvel)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quorvel-server)
set(_quorvel_server_depends "${QUORVEL_SERVER_DEB_DEPENDS}")
if(QUORVEL_SERVER_POSTGRESQL)
  string(APPEND _quorvel_server_depends ", libpq5")
endif()
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
    "${QUORVEL_DEB_RUNTIME_DEPENDS}, ${_quorvel_server_depends}, ${QUORVEL_SYSUSERS_DEB_DEPENDS}")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "data server for Quorvel data-acquisition clients
quorvel-server stores what Quorvel clients send in an SQLite database or in
PostgreSQL; it
runs as quorvel-server.service, as the system user quorvel. Removing the
package keeps the database in /var/lib/quorvel-server, purging deletes it.")
quorvel_control_extra(server quorvel-server ${QUORVEL_DEFAULTS_DIR}/quorvel-server
                      ${QUORVEL_SERVER_CONFIG})

unset(_quorvel_client_summary)
unset(_quorvel_client_depends)
unset(_quorvel_client_board)
include(CPack)
