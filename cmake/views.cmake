# The Qt front end over app/state.
#   vorel_power       platform/power: whether power allows background work (UPower and
#                     power-profiles-daemon over D-Bus)
#   vorel_views       app/views: widgets, windows, the reader (no main)
#   vorel             the program
#   vorel_view_tests  the views' tests, offscreen (QT_QPA_PLATFORM=offscreen; test_main.cpp)
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Gui Svg WebEngineWidgets WebChannel DBus Test)

add_library(vorel_power STATIC ${CMAKE_SOURCE_DIR}/platform/power/power_watch.cpp
            ${CMAKE_SOURCE_DIR}/platform/power/power_watch.h)
set_target_properties(vorel_power PROPERTIES AUTOMOC ON)
target_include_directories(vorel_power PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vorel_power PUBLIC QT_NO_KEYWORDS)
target_compile_options(vorel_power PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_power PUBLIC Qt6::Core Qt6::DBus)

file(GLOB_RECURSE VOREL_VIEWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*.cpp)
list(FILTER VOREL_VIEWS_SOURCES EXCLUDE REGEX "(_test\\.cpp|/main\\.cpp|/test_main\\.cpp|/testing/.*|/web/.*)$")
file(GLOB_RECURSE VOREL_VIEWS_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*.h)
# The reader's web engine side: the program loads it as a library when the reader first needs it
# (app/views/reader/reader_engine.h), so QtWebEngine is not linked into the program.
set(VOREL_READER_WEB_SOURCES ${CMAKE_SOURCE_DIR}/app/views/reader/reader_page.cpp
    ${CMAKE_SOURCE_DIR}/app/views/reader/reader_page.h
    ${CMAKE_SOURCE_DIR}/app/views/reader/reader_schemes.cpp
    ${CMAKE_SOURCE_DIR}/app/views/reader/reader_schemes.h
    ${CMAKE_SOURCE_DIR}/app/views/reader/reader_web.cpp)
list(REMOVE_ITEM VOREL_VIEWS_SOURCES ${VOREL_READER_WEB_SOURCES})
list(REMOVE_ITEM VOREL_VIEWS_HEADERS ${VOREL_READER_WEB_SOURCES})
add_library(vorel_views STATIC ${VOREL_VIEWS_SOURCES} ${VOREL_VIEWS_HEADERS})
vorel_unity(vorel_views)
set_target_properties(vorel_views PROPERTIES AUTOMOC ON AUTORCC ON)
# Qt's emit/signals/slots macros would rewrite the state's own Signal::emit; views write Q_EMIT.
target_compile_definitions(vorel_views PUBLIC QT_NO_KEYWORDS)
target_compile_options(vorel_views PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_views PUBLIC vorel_app_state vorel_power Qt6::Widgets Qt6::Gui Qt6::Svg
                      Qt6::DBus ${CMAKE_DL_LIBS})
# The reader's headers name the engine's classes; the views compile against them, never link them.
target_include_directories(vorel_views SYSTEM PUBLIC
                           $<TARGET_PROPERTY:Qt6::WebEngineCore,INTERFACE_INCLUDE_DIRECTORIES>
                           $<TARGET_PROPERTY:Qt6::WebEngineWidgets,INTERFACE_INCLUDE_DIRECTORIES>)

# The engine's library, loaded by the program; what it uses of the views it finds in the program,
# which exports its symbols for it (ENABLE_EXPORTS on vorel and bench_ui).
# Its own copies of the reader's links and style keep it loadable from a program that uses neither.
add_library(vorel_reader_web MODULE ${VOREL_READER_WEB_SOURCES}
            ${CMAKE_SOURCE_DIR}/app/views/reader/reader_links.cpp
            ${CMAKE_SOURCE_DIR}/app/views/reader/reader_style.cpp)
set_target_properties(vorel_reader_web PROPERTIES AUTOMOC ON)
target_compile_definitions(vorel_reader_web PRIVATE QT_NO_KEYWORDS)
target_compile_options(vorel_reader_web PRIVATE ${VOREL_WARNINGS})
target_include_directories(vorel_reader_web PRIVATE ${CMAKE_SOURCE_DIR} ${VOREL_GENERATED})
target_link_libraries(vorel_reader_web PRIVATE Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Widgets)
add_dependencies(vorel_reader_web vorel_views)
# The same, linked into the programs that test the engine.
add_library(vorel_reader_web_linked STATIC ${VOREL_READER_WEB_SOURCES})
set_target_properties(vorel_reader_web_linked PROPERTIES AUTOMOC ON)
target_compile_options(vorel_reader_web_linked PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_reader_web_linked PUBLIC vorel_views Qt6::WebEngineWidgets Qt6::WebChannel)
# The reader page's type lives in the engine library, loaded on demand, so the program has no
# type information for it; UBSan's dynamic type check of calls through it would need that.
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/views/reader/reader_view.cpp
  ${CMAKE_SOURCE_DIR}/app/views/calendar/event_detail/event_detail_card.cpp PROPERTIES
  COMPILE_OPTIONS $<$<CONFIG:Asan>:-fno-sanitize=vptr>)
# The version the update check compares the feed with, and the build the About page names beside
# it: the number of commits this checkout's one stands on, "?" outside a git checkout.
set(VOREL_VERSION 0.1.0)
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VOREL_BUILD OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VOREL_BUILD MATCHES "^[0-9]+$")
  set(VOREL_BUILD "")
endif()
target_compile_definitions(vorel_views PRIVATE VOREL_VERSION="${VOREL_VERSION}"
  VOREL_BUILD="${VOREL_BUILD}")

# A desktop service over D-Bus in platform/, a library of its own; its tests run against a
# stand-in on a private bus, with the views' tests.
function(vorel_dbus_layer target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_compile_definitions(${target} PUBLIC QT_NO_KEYWORDS)
  target_compile_options(${target} PRIVATE ${VOREL_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Qt6::DBus)
endfunction()

# The desktop's notification banners (platform/notify).
vorel_dbus_layer(vorel_notify ${CMAKE_SOURCE_DIR}/platform/notify/dbus_notifications.cpp
                 ${CMAKE_SOURCE_DIR}/platform/notify/dbus_notifications.h)
# Files shown in the desktop's file manager (platform/reveal).
vorel_dbus_layer(vorel_reveal ${CMAKE_SOURCE_DIR}/platform/reveal/reveal.cpp
                 ${CMAKE_SOURCE_DIR}/platform/reveal/reveal.h)
# When the wall clock moved past the timers: a wake from sleep (logind) or a set clock
# (platform/resume).
vorel_dbus_layer(vorel_resume ${CMAKE_SOURCE_DIR}/platform/resume/time_watch.cpp
                 ${CMAKE_SOURCE_DIR}/platform/resume/time_watch.h)

add_executable(vorel ${CMAKE_SOURCE_DIR}/app/views/shell/main.cpp)
target_compile_options(vorel PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel PRIVATE vorel_views vorel_notify vorel_reveal vorel_resume)
set_target_properties(vorel PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(vorel vorel_reader_web)
# A test build names its own update feed here; release builds leave it empty.
set(VOREL_TEST_FEED_URL "" CACHE STRING "The update feed a test build reads")
target_compile_definitions(vorel PRIVATE VOREL_TEST_FEED_URL="${VOREL_TEST_FEED_URL}")

file(GLOB_RECURSE VOREL_VIEW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*_test.cpp
     ${CMAKE_SOURCE_DIR}/app/views/testing/*.cpp ${CMAKE_SOURCE_DIR}/platform/power/*_test.cpp
     ${CMAKE_SOURCE_DIR}/platform/notify/*_test.cpp ${CMAKE_SOURCE_DIR}/platform/reveal/*_test.cpp
     ${CMAKE_SOURCE_DIR}/platform/resume/*_test.cpp)
list(FILTER VOREL_VIEW_TEST_SOURCES EXCLUDE REGEX "/web/.*$")
add_executable(vorel_view_tests ${VOREL_VIEW_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/app/views/test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/files.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/peers/dovecot.cpp)
set_target_properties(vorel_view_tests PROPERTIES AUTOMOC ON)
target_compile_options(vorel_view_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
# Tests write what they draw to build/screenshots, to be looked at.
target_compile_definitions(vorel_view_tests PRIVATE
                           VOREL_SCREENSHOT_DIR="${CMAKE_SOURCE_DIR}/build/screenshots")
target_link_libraries(vorel_view_tests PRIVATE vorel_views vorel_reader_web_linked vorel_notify vorel_reveal vorel_resume Qt6::Test GTest::gtest GTest::gmock
                      ICU::uc PkgConfig::GIO)
vorel_precompile(vorel_view_tests view-test ${VOREL_TEST_PCH_HEADERS})
# The AI views' tests run the window over the real core on a few sample conversations, with the
# local-model helper beside the test program.
target_compile_definitions(vorel_view_tests PRIVATE VOREL_SAMPLE_TOOL="$<TARGET_FILE:vorel_sample>")
add_dependencies(vorel_view_tests vorel_sample vorel-ai)
# The single-instance test starts the program itself, twice.
target_compile_definitions(vorel_view_tests PRIVATE VOREL_PROGRAM="$<TARGET_FILE:vorel>")
add_dependencies(vorel_view_tests vorel)
# The rich text editor's tests convert with the core's own markup module, as the core does; the
# local AI views' tests note their tiny model as checked with the core's own model files module.
target_link_libraries(vorel_view_tests PRIVATE vorel_content vorel_engine)
# One ctest entry per suite, as for the other test programs.
vorel_test_suites(vorel_view_tests EXCLUDE "^(ViewKeyring|RealCoreSheet)" TIMEOUT 300
                  ENV QT_QPA_PLATFORM=offscreen
                  TEST_ENV LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/views/lsan.supp)
# The suites that store passwords run inside a private Secret Service. These and the add-account
# sheet against the real core relay the IMAP port 993 to Dovecot, as the client's keyring tests
# do, each in a network of its own (tests/tools/own_network).
add_test(NAME view_keyring_peer COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_network
         ${CMAKE_SOURCE_DIR}/tests/peers/servers/keyring $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=ViewKeyring*)
add_test(NAME view_real_core_sheet COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_network
         $<TARGET_FILE:vorel_view_tests> --gtest_filter=RealCoreSheet*)
set_tests_properties(view_keyring_peer view_real_core_sheet PROPERTIES TIMEOUT 600
                     ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# Keys as the X server delivers them (xdotool), under Xvfb: the X11 platform's key bindings differ
# from offscreen's (a text field takes Ctrl+K there to delete to the end of the line). The leak
# check is off for this entry alone: the X client libraries Qt loads keep blocks to the end of the
# process, from modules already unloaded when the report runs, so it cannot even name them; the
# same test runs offscreen with the check on.
add_test(NAME view_keys_xcb COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=ComposeInWindow.ThePalette*)
set_tests_properties(view_keys_xcb PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0")
# The Agents page's focus through a reload, with the focus as the X server hands it out.
add_test(NAME view_agents_focus_xcb COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=SettingsWindowTest.AfterA*)
set_tests_properties(view_agents_focus_xcb PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0")
# The window sized by the X server (xdotool), below the least it asks for, as a desktop without a
# window manager allows, on a screen wide enough for the today panel beside the columns, and the
# least width beside the panel following the list's title there.
add_test(NAME view_window_xcb COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24"
         $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=ShellMainWindow.TheWindowSystems*:ShellListSizes.TheLeastWidth*)
set_tests_properties(view_window_xcb PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0")
# The dimming under the palette and the shortcut sheet, as the X server's screen shows it, the
# today panel's Join included.
add_test(NAME view_dim_xcb COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24"
         $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=ShellMainWindow.TheDimmingUnder*)
set_tests_properties(view_dim_xcb PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0")

# A 1366 x 768 screen: a frame kept from a 1600 x 1000 one brought back on it, and the list's
# words at the sizes the window takes there.
add_test(NAME view_small_screen_xcb COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a -s "-screen 0 1366x768x24"
         $<TARGET_FILE:vorel_view_tests>
         --gtest_filter=ShellMainWindow.ARestoredFrame*:ShellListSizes.*)
set_tests_properties(view_small_screen_xcb PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0")

# The reader's web page under a real window system: QtWebEngine will not run offscreen. The
# program's main registers the reader's schemes before its QApplication; each suite runs under
# xvfb-run, with Chromium's sandbox off (the tests run as root here) and with AddressSanitizer's
# leak and sized-delete checks off: Chromium runs uninstrumented inside the process and trips both
# (app/views/web/asan_options.cpp).
file(GLOB VOREL_WEB_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/web/*_test.cpp)
add_executable(vorel_web_tests ${VOREL_WEB_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/app/views/web/web_test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
               ${CMAKE_SOURCE_DIR}/app/views/web/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp)
set_target_properties(vorel_web_tests PROPERTIES AUTOMOC ON)
target_compile_options(vorel_web_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
# One opens the sample mail that vorel_sample makes (CMakeLists.txt), as ./run --sample does, in
# the main window with its reader page.
target_compile_definitions(vorel_web_tests PRIVATE
                           VOREL_SCREENSHOT_DIR="${CMAKE_SOURCE_DIR}/build/screenshots"
                           VOREL_SAMPLE_TOOL="$<TARGET_FILE:vorel_sample>")
add_dependencies(vorel_web_tests vorel_sample)
target_link_libraries(vorel_web_tests PRIVATE vorel_views vorel_reader_web_linked Qt6::Test GTest::gtest GTest::gmock)
# Each suite also gets a private session bus: without one, Qt's D-Bus thread has libdbus start a
# bus by forking, and under AddressSanitizer the forked child can hang on an allocator lock that
# another thread held at the fork. The bus, and what it starts, get a home of their own
# (tests/tools/own_home), as the xcb entries' do.
vorel_test_suites(vorel_web_tests TIMEOUT 300
                  LAUNCHER ${CMAKE_SOURCE_DIR}/tests/tools/own_home dbus-run-session -- xvfb-run -a
                  TEST_ENV QTWEBENGINE_DISABLE_SANDBOX=1
                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0:new_delete_type_mismatch=0")

# The compose view against a real Dovecot and SMTP sink, through the core's Core object linked
# into the test (not the shared library), so the test drives the core's virtual clock.
add_executable(vorel_view_peer_tests ${CMAKE_SOURCE_DIR}/tests/views/compose_peer.cpp
               ${CMAKE_SOURCE_DIR}/tests/views/invitation_peer.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/files.cpp
               ${CMAKE_SOURCE_DIR}/app/views/test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/peers/dovecot.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/peers/smtp_sink.cpp)
target_compile_options(vorel_view_peer_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
target_link_libraries(vorel_view_peer_tests PRIVATE vorel_views vorel_bridge GTest::gtest
                      GTest::gmock)
vorel_test_suites(vorel_view_peer_tests TIMEOUT 300 ENV QT_QPA_PLATFORM=offscreen
                  TEST_ENV LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/views/lsan.supp)
# The tests' fonts: the faces scripts/setup installs and no others (their main sets
# FONTCONFIG_FILE to it), so that other fonts on the machine change nothing they measure.
foreach(target vorel_view_tests vorel_web_tests vorel_view_peer_tests)
  target_compile_definitions(${target} PRIVATE
                             VOREL_TEST_FONTS="${CMAKE_SOURCE_DIR}/app/views/testing/fonts.conf")
endforeach()
vorel_batch(vorel_view_tests)
vorel_batch(vorel_web_tests)
vorel_batch(vorel_view_peer_tests)
