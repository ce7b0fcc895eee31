# Man pages, bash completion, the packages' documents and the Debian packages.
#
# Four install components, one package each (scripts/package.sh builds them):
#   tool      kvo-open-thread    the tool, its man page and its bash completion
#   bridge    kvo-serial-bridge  the bridge, its man page, its systemd unit (with the USB serial
#                                drivers it needs loaded at boot) and the user it runs as
#   emulator  kvo-adapter-emu    the adapter emulator and its man page
#   ansible   kvo-ansible        the Ansible collection kvo.rcp (ansible/), built with ansible-galaxy;
#                                only when ansible-galaxy is found (package ansible-core)
# `cmake --install BUILD --component tool` installs the tool alone. Included from the top-level
# CMakeLists.txt after the programs' directories, on POSIX systems only.

set(KVO_MAN_PAGES AUTO CACHE STRING
    "Man pages made from the programs' --help with help2man: AUTO (when help2man is found), ON (required), OFF")
set_property(CACHE KVO_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
set(KVO_PACKAGE_MAINTAINER "Kavora kvo_open_thread maintainers <kvo-open-thread@kavora.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(KVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KVO_MAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/docs/man)
set(KVO_DOC_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)

# --- man pages --------------------------------------------------------------------------------
# Each page is help2man's reading of the program's own --help and --version (through
# docs/man/help2man-input.sh) with the hand-written sections of docs/man/PROGRAM.h2m, so the
# options it lists are the ones the program has. Gzipped without a time stamp, for the packages.
if(NOT KVO_MAN_PAGES STREQUAL "OFF")
  find_program(KVO_HELP2MAN help2man)
  find_program(KVO_GZIP gzip)
  if(NOT KVO_HELP2MAN OR NOT KVO_GZIP)
    if(KVO_MAN_PAGES STREQUAL "ON")
      message(FATAL_ERROR "KVO_MAN_PAGES=ON needs help2man and gzip (apt-get install help2man)")
    endif()
    message(STATUS "help2man not found: no man pages")
  endif()
endif()

function(kvo_add_man_page target component name_line)
  if(KVO_MAN_PAGES STREQUAL "OFF" OR NOT KVO_HELP2MAN OR NOT KVO_GZIP OR NOT TARGET ${target})
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env KVO_MAN_PROGRAM=$<TARGET_FILE:${target}>
            ${KVO_HELP2MAN} --no-info --section=1 --name=${name_line}
            --include=${KVO_MAN_SOURCE_DIR}/${target}.h2m --output=${page}
            ${KVO_MAN_SOURCE_DIR}/help2man-input.sh
    COMMAND ${KVO_GZIP} -9nf ${page}
    DEPENDS ${target} ${KVO_MAN_SOURCE_DIR}/${target}.h2m ${KVO_MAN_SOURCE_DIR}/help2man-input.sh
    COMMENT "Man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

kvo_add_man_page(kvo_open_thread tool "service tool for radio co-processor adapters")
kvo_add_man_page(kvo_serial_bridge bridge "serve this host's serial devices to kvo_open_thread over WebSocket")
kvo_add_man_page(kvo_adapter_emu emulator "emulate a radio co-processor adapter on a pseudo-terminal")

# --- bash completion --------------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/kvo_open_thread.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kvo_open_thread COMPONENT tool)

# --- the Ansible collection -------------------------------------------------------------------
# Built into a tarball and installed from it, as an operator's `ansible-galaxy collection install`
# would, into the tree that /usr/share/ansible/collections (a default collections path) receives.
find_program(KVO_ANSIBLE_GALAXY ansible-galaxy)
set(KVO_PACKAGES kvo-open-thread kvo-serial-bridge kvo-adapter-emu)
set(KVO_COMPONENTS tool bridge emulator)
if(KVO_ANSIBLE_GALAXY)
  set(collection_source ${PROJECT_SOURCE_DIR}/ansible)
  set(collection_build ${PROJECT_BINARY_DIR}/ansible)
  file(STRINGS ${collection_source}/galaxy.yml KVO_COLLECTION_VERSION REGEX "^version: ")
  string(REGEX REPLACE "^version: *" "" KVO_COLLECTION_VERSION "${KVO_COLLECTION_VERSION}")
  set(collection_stamp ${collection_build}/collections/ansible_collections/kvo/rcp/MANIFEST.json)
  file(GLOB_RECURSE collection_files CONFIGURE_DEPENDS ${collection_source}/*)
  add_custom_command(
    OUTPUT ${collection_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${collection_build}
    COMMAND ${KVO_ANSIBLE_GALAXY} collection build --output-path ${collection_build}/built ${collection_source}
    COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_NOCOLOR=1
            ${KVO_ANSIBLE_GALAXY} collection install --offline -p ${collection_build}/collections
            ${collection_build}/built/kvo-rcp-${KVO_COLLECTION_VERSION}.tar.gz
    DEPENDS ${collection_files}
    COMMENT "Ansible collection kvo.rcp"
    VERBATIM)
  add_custom_target(ansible_collection ALL DEPENDS ${collection_stamp})
  install(DIRECTORY ${collection_build}/collections/ansible_collections
          DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections COMPONENT ansible)
  list(APPEND KVO_PACKAGES kvo-ansible)
  list(APPEND KVO_COMPONENTS ansible)
else()
  message(STATUS "ansible-galaxy not found: no package kvo-ansible")
endif()

# --- the packages -----------------------------------------------------------------------------

# The changelog's date: the time of the sources (SOURCE_DATE_EPOCH, which string(TIMESTAMP)
# honours and scripts/package.sh sets from the last commit), else the time of configuring.
string(TIMESTAMP KVO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KVO_COPYRIGHT_YEAR "%Y" UTC)
find_program(KVO_GZIP gzip)
foreach(package component IN ZIP_LISTS KVO_PACKAGES KVO_COMPONENTS)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(KVO_PACKAGE ${package})
  configure_file(${KVO_PACKAGING_DIR}/changelog.in ${KVO_DOC_BINARY_DIR}/${package}/changelog @ONLY)
  configure_file(${KVO_PACKAGING_DIR}/copyright.in ${KVO_DOC_BINARY_DIR}/${package}/copyright @ONLY)
  install(FILES ${KVO_DOC_BINARY_DIR}/${package}/copyright DESTINATION ${docdir} COMPONENT ${component})
  if(KVO_GZIP)
    set(changelog ${KVO_DOC_BINARY_DIR}/${package}/changelog)
    add_custom_command(
      OUTPUT ${changelog}.gz
      COMMAND ${KVO_GZIP} -9nkf ${changelog}
      DEPENDS ${changelog}
      VERBATIM)
    add_custom_target(${component}_changelog ALL DEPENDS ${changelog}.gz)
    install(FILES ${changelog}.gz DESTINATION ${docdir} COMPONENT ${component})
  endif()
  # Where a lintian tag does not apply, packaging/PACKAGE/lintian-overrides says why.
  if(EXISTS ${KVO_PACKAGING_DIR}/${package}/lintian-overrides)
    install(FILES ${KVO_PACKAGING_DIR}/${package}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvo-open-thread)
set(CPACK_PACKAGE_VENDOR Kavora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The prefix the unit's ExecStart was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KVO_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kvo-open-thread)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS kvo-adapter-emu)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "service tool for Kavora radio co-processor adapters
kvo_open_thread reads the versions and the board information of radio
co-processor adapters that run Kavora's OpenThread-based firmware, writes
application, bootloader and secure-element images into their flash,
changes their UART speed and starts radio tests. It reaches an adapter
over a local serial line, or over a serial device of another host served
by kvo_serial_bridge (package kvo-serial-bridge).")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME kvo-serial-bridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS adduser)
# postinst makes the user the unit runs as and restarts a running bridge on an upgrade; prerm stops
# a bridge an administrator started; a purge removes what the bridge made in its state directory.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${KVO_PACKAGING_DIR}/kvo-serial-bridge/postinst
    ${KVO_PACKAGING_DIR}/kvo-serial-bridge/prerm ${KVO_PACKAGING_DIR}/kvo-serial-bridge/postrm)
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "serial devices of this host served to kvo_open_thread over WebSocket
kvo_serial_bridge serves this host's serial devices to kvo_open_thread on
other hosts, so that radio co-processor adapters plugged in here can be
read and upgraded from there. It always requires an access secret, which
it makes at its first start, listens on 127.0.0.1 unless told otherwise,
and speaks TLS to clients on other hosts.
.
The package ships a systemd unit, kvo-serial-bridge.service, that runs the
bridge as the system user kvo-serial-bridge (a member of the dialout
group, made on installation), with no capabilities and the serial devices
as its only devices. The unit is neither enabled nor started.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kvo-adapter-emu)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SUGGESTS kvo-open-thread)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "emulator of a Kavora radio co-processor adapter
kvo_adapter_emu answers as a radio co-processor adapter with Kavora's
OpenThread-based firmware on a pseudo-terminal, for trying kvo_open_thread
without an adapter and for testing: versions, board information, flash
writes and installs, radio tests, and the faults of a real line.")

set(CPACK_DEBIAN_ANSIBLE_PACKAGE_NAME kvo-ansible)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_DEPENDS "kvo-open-thread (= ${PROJECT_VERSION}), ansible-core")
set(CPACK_DEBIAN_ANSIBLE_DESCRIPTION "Ansible collection for Kavora radio co-processor adapters
The collection kvo.rcp reads, upgrades and configures the adapters of a
fleet of hosts with kvo_open_thread: adapter_info (the versions and board
information as facts), adapter_firmware (an idempotent upgrade with a
check mode that writes nothing, no downgrade unless allowed) and
adapter_uart (the UART speed). Its playbook kvo.rcp.rolling_upgrade
upgrades a fleet a batch at a time, stops when too many hosts fail and
writes a summary of every host's versions before and after.")

include(CPack)
