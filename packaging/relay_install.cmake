# Run by `cmake --install` and by CPack (install(SCRIPT)): writes the relay's systemd unit with the
# paths of this install, and the environment file the unit reads. systemd reads units from /usr and
# /usr/local only, so any other prefix (a per-user ~/.local) gets neither. A prefix of /usr (the
# Debian package) keeps the environment file in /etc/default, /usr/local in /usr/local/etc/default.
# DESTDIR is honoured. QV_SOURCE_DIR and QV_BINDIR are set by the caller.
string(REGEX REPLACE "(.)/+$" "\\1" qv_prefix "${CMAKE_INSTALL_PREFIX}")
if(qv_prefix STREQUAL "/usr")
  set(qv_etc /etc)
elseif(qv_prefix STREQUAL "/usr/local")
  set(qv_etc /usr/local/etc)
else()
  message(STATUS "Not installing the relay's systemd unit: systemd reads none under ${qv_prefix}")
  return()
endif()
set(QV_RELAY_BIN ${qv_prefix}/${QV_BINDIR}/quorvel-relay)
set(QV_RELAY_DEFAULTS ${qv_etc}/default/quorvel-relay)
# The unit is written straight into the install (not through the build folder), so that installs into
# several places at once do not share a file.
set(qv_unit_dir $ENV{DESTDIR}${qv_prefix}/lib/systemd/system)
message(STATUS "Installing: ${qv_unit_dir}/quorvel-relay.service")
configure_file(${QV_SOURCE_DIR}/packaging/quorvel-relay.service.in ${qv_unit_dir}/quorvel-relay.service @ONLY)
file(CHMOD ${qv_unit_dir}/quorvel-relay.service PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${qv_unit_dir}/quorvel-relay.service)
file(INSTALL DESTINATION ${qv_etc}/default TYPE FILE RENAME quorvel-relay
     FILES ${QV_SOURCE_DIR}/packaging/quorvel-relay.default)
