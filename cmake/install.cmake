# What `cmake --install` puts in place; the Debian package is made of exactly these files.
#
# The units, the man page and the settings file are written for the package's locations
# (/usr/bin, /etc, /usr/share/doc/voltkeeper); for another CMAKE_INSTALL_PREFIX they are
# rewritten to the configured directories on the way, so that a unit always starts the binary
# installed beside it. The prefix is therefore chosen when configuring: `cmake --install
# --prefix` moves the files but cannot change what they name.
include(GNUInstallDirs)

# Debian 12 keeps the units of packages in /lib; systemd also reads /usr/local/lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir_default /lib/systemd/system)
else()
  set(unit_dir_default lib/systemd/system)
endif()
set(VOLTKEEPER_SYSTEMD_UNIT_DIR ${unit_dir_default} CACHE PATH
    "Where the systemd units go (relative: under the installation prefix)")

if(IS_ABSOLUTE ${VOLTKEEPER_SYSTEMD_UNIT_DIR})
  set(unit_dir_full ${VOLTKEEPER_SYSTEMD_UNIT_DIR})
else()
  set(unit_dir_full ${CMAKE_INSTALL_PREFIX}/${VOLTKEEPER_SYSTEMD_UNIT_DIR})
endif()
set(packaged_locations /lib/systemd/system /usr/bin/voltkeeper /etc/default/voltkeeper
    /etc/voltkeeper /usr/share/doc/voltkeeper)
set(configured_locations ${unit_dir_full} ${CMAKE_INSTALL_FULL_BINDIR}/voltkeeper
    ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/voltkeeper ${CMAKE_INSTALL_FULL_SYSCONFDIR}/voltkeeper
    ${CMAKE_INSTALL_FULL_DOCDIR})

# Copies SOURCE to the build tree as NAME with the packaged locations replaced by the configured
# ones, @VERSION@ by the project's version and @DATE@ by its changelog entry's date; sets OUT
# to the copy's path.
function(voltkeeper_locate source name out)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${source} text)
  foreach(from to IN ZIP_LISTS packaged_locations configured_locations)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  string(REPLACE "@VERSION@" "${PROJECT_VERSION}" text "${text}")
  string(REPLACE "@DATE@" "${VOLTKEEPER_RELEASE_DATE}" text "${text}")
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
  # Written through a scratch file so that the copy's time stamp moves only when it changes.
  file(WRITE ${copy}.new "${text}")
  configure_file(${copy}.new ${copy} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

install(TARGETS voltkeeper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(unit voltkeeper.service voltkeeper@.service)
  voltkeeper_locate(contrib/${unit} ${unit} copy)
  install(FILES ${copy} DESTINATION ${VOLTKEEPER_SYSTEMD_UNIT_DIR})
endforeach()

voltkeeper_locate(contrib/voltkeeper.default voltkeeper.default copy)
install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME voltkeeper)
# Instance settings, /etc/voltkeeper/NAME.conf, are the administrator's.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/voltkeeper)

voltkeeper_locate(doc/voltkeeper.8 voltkeeper.8 copy)
install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Every other file under contrib/ is an example: scrape configurations, alert rules and their
# tests, the drop-in, consoles and dashboards, whatever folders they come in.
install(DIRECTORY contrib/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "*.service" EXCLUDE PATTERN "voltkeeper.default" EXCLUDE
        PATTERN "instance.conf" EXCLUDE
        # Screenshots illustrate the README; they are no example to install.
        PATTERN "*.png" EXCLUDE)
voltkeeper_locate(contrib/instance.conf instance.conf copy)
install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
