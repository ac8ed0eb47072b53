# Installing Vorel among the desktop's applications: `cmake --install` (./run --install) puts the
# programs under a prefix, ~/.local unless one is given, laid out as this desktop expects:
#   bin/vorel, bin/vorel-mcp           the program, and the one agents start, beside it
#   lib/vorel/                         libvorel_core.so and the reader's web engine
#   libexec/vorel/                     vorel-ai with its llama.cpp libraries
#   share/applications/vorel.desktop   the desktop entry, its Exec the installed program
#   share/icons/hicolor/scalable/apps/vorel.svg
# The window's class (WM_CLASS "vorel", "Vorel") and its desktop file name match the entry, so
# the desktop shows the entry's name and icon for the window.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Where cmake --install puts Vorel" FORCE)
endif()

set_target_properties(vorel PROPERTIES INSTALL_RPATH "\$ORIGIN/../lib/vorel")
install(TARGETS vorel vorel_mcp RUNTIME DESTINATION bin)
install(TARGETS vorel_core_shared vorel_reader_web LIBRARY DESTINATION lib/vorel)
# The helper keeps its $ORIGIN rpath and finds its libraries beside it.
if(TARGET vorel-ai)
  install(TARGETS vorel-ai RUNTIME DESTINATION libexec/vorel)
  install(FILES ${VOREL_LLAMA_LIBS} DESTINATION libexec/vorel)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/app/views/desktop/vorel.svg
        DESTINATION share/icons/hicolor/scalable/apps)
# The entry names the installed program by its whole path, which is known only when installing
# (cmake --install --prefix may differ from the configured prefix).
install(CODE "set(VOREL_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/app/views/desktop/vorel.desktop.in\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake\")")

# The install, checked: into a folder of its own, the entry through desktop-file-validate.
add_test(NAME desktop_install
         COMMAND ${CMAKE_COMMAND} -D BUILD_DIR=${CMAKE_BINARY_DIR}
                 -D PREFIX=${CMAKE_BINARY_DIR}/install-check
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
set_tests_properties(desktop_install PROPERTIES TIMEOUT 120)
