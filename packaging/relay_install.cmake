# Run by `cmake --install` and by CPack (install(SCRIPT)): writes the relay's systemd unit with the
# paths of this install, and its environment file. A prefix of /usr (the Debian package) keeps the
# environment file in /etc/default, any other prefix in <prefix>/etc/default. DESTDIR is honoured.
# QV_SOURCE_DIR, QV_BINARY_DIR and QV_BINDIR are set by the caller.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qv_etc /etc)
else()
  set(qv_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(QV_RELAY_BIN ${CMAKE_INSTALL_PREFIX}/${QV_BINDIR}/quorvel-relay)
set(QV_RELAY_DEFAULTS ${qv_etc}/default/quorvel-relay)
configure_file(${QV_SOURCE_DIR}/packaging/quorvel-relay.service.in ${QV_BINARY_DIR}/packaging/quorvel-relay.service
               @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${QV_BINARY_DIR}/packaging/quorvel-relay.service)
file(INSTALL DESTINATION ${qv_etc}/default TYPE FILE RENAME quorvel-relay
     FILES ${QV_SOURCE_DIR}/packaging/quorvel-relay.default)
