# The front end above the bridge's client half.
#   vorel_desktop     the desktop pieces of platform/ the front end runs on: change observation,
#                     the main thread and clocks, user defaults, a bounded HTTP GET, contacts,
#                     giving freed memory back
#   vorel_app_state   app/state: the front end's state, plain C++ with no toolkit
#   vorel_app_tests   their tests, headless, against a fake of the core's face
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_library(vorel_desktop STATIC platform/observe/observe.cpp platform/executor/executor.cpp
            platform/executor/virtual_time.cpp
            platform/defaults/defaults.cpp platform/http/http.cpp
            platform/contacts/vcard.cpp platform/contacts/evolution.cpp
            platform/container/container.cpp platform/instance/instance.cpp
            platform/motion/motion.cpp platform/titlebar/titlebar.cpp platform/links/links.cpp
            platform/memory/memory.cpp)
target_include_directories(vorel_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(vorel_desktop PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_desktop PRIVATE PkgConfig::GLIB PkgConfig::GIO CURL::libcurl ICU::uc
                      PUBLIC Threads::Threads)

file(GLOB_RECURSE VOREL_APP_STATE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/state/*.cpp)
list(FILTER VOREL_APP_STATE_SOURCES EXCLUDE REGEX "(_test\\.cpp|/testing/.*)$")
add_library(vorel_app_state STATIC ${VOREL_APP_STATE_SOURCES})
vorel_unity(vorel_app_state)
target_compile_options(vorel_app_state PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_app_state PUBLIC vorel_bridge_client vorel_desktop PRIVATE fmt::fmt ICU::uc ICU::i18n)

# app/state/testing holds what the tests share (fixtures, fakes).
file(GLOB_RECURSE VOREL_APP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/state/*_test.cpp
     ${CMAKE_SOURCE_DIR}/app/state/testing/*.cpp
     ${CMAKE_SOURCE_DIR}/platform/*_test.cpp)
# The secrets are the core's (vorel_tests); the pieces over Qt are tested with the views.
list(FILTER VOREL_APP_TEST_SOURCES EXCLUDE REGEX "/platform/(secrets|power|notify|reveal|resume)/")
add_executable(vorel_app_tests ${VOREL_APP_TEST_SOURCES}
               ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/files.cpp)
target_compile_options(vorel_app_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
target_link_libraries(vorel_app_tests PRIVATE vorel_app_state GTest::gtest GTest::gmock
                      ICU::uc PkgConfig::GIO)
vorel_precompile(vorel_app_tests app-test ${VOREL_TEST_PCH_HEADERS})
# One ctest entry per suite, as for the other test programs.
vorel_test_suites(vorel_app_tests TIMEOUT 300)
vorel_batch(vorel_app_tests)
