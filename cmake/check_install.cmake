# ctest's desktop_install: installs BUILD_DIR into PREFIX (emptied first) and checks what the
# desktop reads: every program in its place, the entry valid for desktop-file-validate with its
# Exec the installed program, the icon in the hicolor theme, and vorel finding its core library
# inside the prefix.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
foreach(file bin/vorel bin/vorel-mcp lib/vorel/libvorel_core.so lib/vorel/libvorel_reader_web.so
        libexec/vorel/vorel-ai share/applications/vorel.desktop
        share/icons/hicolor/scalable/apps/vorel.svg)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()

find_program(VALIDATE desktop-file-validate REQUIRED)
set(entry "${PREFIX}/share/applications/vorel.desktop")
execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE invalid OUTPUT_VARIABLE said
                ERROR_VARIABLE said)
if(invalid OR NOT said STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate finds fault with the entry:\n${said}")
endif()
file(READ "${entry}" text)
# Lines, not list items: the categories hold semicolons.
foreach(expected "Name=Vorel" "Exec=${PREFIX}/bin/vorel" "Icon=vorel" "StartupWMClass=Vorel"
        "Categories=Office;Email;Calendar;")
  string(FIND "\n${text}" "\n${expected}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the entry lacks the line ${expected}:\n${text}")
  endif()
endforeach()

# The installed program takes its core from the prefix, not from the build.
execute_process(COMMAND ldd "${PREFIX}/bin/vorel" OUTPUT_VARIABLE linked RESULT_VARIABLE failed)
string(FIND "${linked}" "libvorel_core.so => ${PREFIX}/bin/../lib/vorel/libvorel_core.so" at)
if(failed OR at EQUAL -1)
  message(FATAL_ERROR "the installed vorel does not find lib/vorel/libvorel_core.so:\n${linked}")
endif()
execute_process(COMMAND ldd "${PREFIX}/libexec/vorel/vorel-ai" OUTPUT_VARIABLE linked)
if(linked MATCHES "not found")
  message(FATAL_ERROR "the installed vorel-ai lacks a library:\n${linked}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
