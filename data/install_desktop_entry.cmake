# Run by `cmake --install`: writes the desktop entry with the installed
# executable's absolute path, so the menu, the .torrent and magnet
# associations start the program that was installed (the prefix is the one
# of this install, --prefix included; DESTDIR stages it).
set(exe "${CMAKE_INSTALL_PREFIX}/${QORV_INSTALL_BINDIR}/qorv")
# A path with a space or a reserved character is quoted as the desktop
# entry rules ask (inside quotes, " ` $ and \ take a backslash).
set(QORV_DESKTOP_TRYEXEC "${exe}")
if(exe MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" quoted "${exe}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  # The value itself is a string: its backslashes double once more.
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(QORV_DESKTOP_EXEC "\"${quoted}\"")
else()
  set(QORV_DESKTOP_EXEC "${exe}")
endif()
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QORV_INSTALL_DATADIR}/applications")
message(STATUS "Installing: ${dest}/qorv.desktop")
configure_file("${QORV_DESKTOP_TEMPLATE}" "${dest}/qorv.desktop" @ONLY)
