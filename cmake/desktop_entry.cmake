# Run by cmake --install: writes share/applications/vorel.desktop from VOREL_ENTRY_TEMPLATE, its
# Exec the program installed under CMAKE_INSTALL_PREFIX (DESTDIR honoured).
set(program "${CMAKE_INSTALL_PREFIX}/bin/vorel")
if(program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(exec "${program}")
else()
  # A quoted Exec argument escapes ", `, $ and \ with a backslash, the entry's string escapes
  # that backslash once more, and a field code's % is doubled.
  string(REPLACE "\\" "\\\\\\\\" quoted "${program}")
  string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\\\`" quoted "${quoted}")
  string(REPLACE "$" "\\\\$" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(exec "\"${quoted}\"")
endif()
file(READ "${VOREL_ENTRY_TEMPLATE}" entry)
string(REPLACE "@VOREL_EXEC@" "${exec}" entry "${entry}")
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
message(STATUS "Installing: ${folder}/vorel.desktop")
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${folder}/vorel.desktop" "${entry}")
