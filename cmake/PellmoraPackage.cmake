# The Debian package `pellmora`: the three programs in /usr/bin, the service
# unit, the menu and autostart entries, the icon, the manual pages, and the
# maintainer scripts in packaging/. `cpack` in a build folder makes it with CPack's DEB generator:
#
#   cpack --config <build>/CPackConfig.cmake -B <folder>
#
# gives <folder>/pellmora_<version>_<arch>.deb. The version is the one the
# programs were built with (version.txt of cmake/PellmoraVersion.cmake, read
# when `cpack` runs), so the package, its changelog and every program's
# --version say the same, and each commit's package upgrades its parent's. The
# library dependencies come from dpkg-shlibdeps over the programs as built, so
# they follow however the programs link. At `cpack` time PELLMORA_PACKAGE_FAST=1
# (environment) trades the size of the file for speed (zstd in place of xz):
# the tests build theirs from the sanitizer build.

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS pellmora-agent pellmora-settings pellmora-tray RUNTIME DESTINATION bin)
# Debian 12 keeps the units of packages in /lib (the merged-/usr moves are on hold).
install(FILES ${_pkg}/pellmora-agent.service DESTINATION /lib/systemd/system)
# hid loaded at boot, before the service starts (systemd-modules-load runs
# before sysinit.target, which every service follows): systemd resolves the
# unit's char-hidraw to a major number when the unit starts, from the drivers
# loaded then, so a UPS plugged in later would otherwise stay refused until a
# restart. The postinst loads what this file names before it starts the
# service, so the first installation needs no reboot either.
install(FILES ${_pkg}/modules-load.conf DESTINATION lib/modules-load.d RENAME pellmora.conf)
install(FILES ${_pkg}/pellmora-settings.desktop DESTINATION share/applications)
install(FILES ${_pkg}/pellmora-tray.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${PROJECT_SOURCE_DIR}/chrome/assets/icon.png DESTINATION share/icons/hicolor/64x64/apps RENAME pellmora.png)
install(FILES ${_pkg}/copyright DESTINATION share/doc/pellmora)
# The changelog carries the version the package is built with, so it is
# written when the package is: gzip -9n, as Debian wants it (no name, no time).
string(TIMESTAMP _pellmora_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
install(CODE "
  file(STRINGS \"${PELLMORA_VERSION_DIR}/version.txt\" PELLMORA_PACKAGE_VERSION LIMIT_COUNT 1)
  set(PELLMORA_PACKAGE_DATE \"${_pellmora_package_date}\")
  set(_doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/pellmora\")
  file(MAKE_DIRECTORY \"\${_doc}\")
  configure_file(\"${_pkg}/changelog.in\" \"\${_doc}/changelog\" @ONLY)
  execute_process(COMMAND gzip -9nf \"\${_doc}/changelog\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"gzip of the changelog failed\")
  endif()
")
# The manual pages, compressed as Debian wants them (gzip -9n).
foreach(_page pellmora-agent.8 pellmora-settings.1 pellmora-tray.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
  install(CODE "
    set(_man \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/man/man${_section}\")
    file(MAKE_DIRECTORY \"\${_man}\")
    file(COPY_FILE \"${_pkg}/man/${_page}\" \"\${_man}/${_page}\")
    execute_process(COMMAND gzip -9nf \"\${_man}/${_page}\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"gzip of ${_page} failed\")
    endif()
  ")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellmora)
# Replaced by the build's version when cpack runs (PellmoraPackageVersion.cmake).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PELLMORA_VERSION_FILE ${PELLMORA_VERSION_DIR}/version.txt)
set(CPACK_PACKAGE_VENDOR Pellmora)
set(CPACK_PACKAGE_CONTACT "Pellmora <packages@pellmora.io>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (/lib, /etc) land in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UPS protection agent with desktop status and settings")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent reads UPSes over USB HID, SNMP v2c or a simulated source, serves
their live state to local clients over a Unix socket, and powers the machine
off in good time when the battery runs out. Once enrolled it reports to a
monitoring cloud and runs the commands the cloud signs.

The package holds the agent as a systemd service (pellmora-agent), its
command-line client, the settings window (pellmora-settings) and the
notification-area resident (pellmora-tray), which starts with each desktop
session.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd (passwd) and deb-systemd-helper (init-system-helpers) for the
# maintainer scripts. The agent loads two libraries only when it first needs
# them, so dpkg-shlibdeps cannot see them: libsystemd0 for logind's sessions,
# and libcurl4 for every HTTPS exchange (7.85 brought CURLOPT_PROTOCOLS_STR,
# which an older libcurl would ignore, leaving other protocols open). The
# other libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~), libsystemd0, libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
# conffiles: the autostart entry is the one file in /etc, which an
# administrator may change (or remove, to keep the tray from starting).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg}/postinst;${_pkg}/prerm;${_pkg}/postrm;${_pkg}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PellmoraPackageVersion.cmake)
include(CPack)
