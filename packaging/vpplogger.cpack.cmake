# Read by cpack at packaging time: with -D CPACK_VPPLOGGER_PACKAGE=ON it makes the vpplogger package
# (the installation's vpplogger component) from the same build; without it nothing changes and
# the daemon's package is made.
if(CPACK_VPPLOGGER_PACKAGE)
  set(CPACK_PACKAGE_NAME vpplogger)
  set(CPACK_DEBIAN_PACKAGE_NAME vpplogger)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VPPLOGGER_BINARY_DIR};vppcmd;vpplogger;/")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "logger service of a home-energy gateway")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vpplogger takes the command daemon's commandRequest documents over
HTTP on loopback and answers commandResponse documents from the
devices of the installation. The package carries the service, its
systemd unit, its man page and an example configuration.")
  # procps: the unit's ExecReload sends SIGHUP with kill.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), procps")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CPACK_VPPLOGGER_SOURCE_DIR}/packaging/debian/vpplogger/postinst
    ${CPACK_VPPLOGGER_SOURCE_DIR}/packaging/debian/vpplogger/prerm
    ${CPACK_VPPLOGGER_SOURCE_DIR}/packaging/debian/vpplogger/postrm
    ${CPACK_VPPLOGGER_SOURCE_DIR}/packaging/debian/vpplogger/conffiles)
endif()
