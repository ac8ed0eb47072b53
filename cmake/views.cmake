# The Qt front end over app/state.
#   vorel_views       app/views: widgets, windows, the reader (no main)
#   vorel             the program
#   vorel_view_tests  the views' tests, offscreen (QT_QPA_PLATFORM=offscreen; test_main.cpp)
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Gui Svg WebEngineWidgets WebChannel)

file(GLOB_RECURSE VOREL_VIEWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*.cpp)
list(FILTER VOREL_VIEWS_SOURCES EXCLUDE REGEX "(_test\\.cpp|/main\\.cpp|/test_main\\.cpp|/testing/.*)$")
file(GLOB_RECURSE VOREL_VIEWS_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*.h)
add_library(vorel_views STATIC ${VOREL_VIEWS_SOURCES} ${VOREL_VIEWS_HEADERS})
set_target_properties(vorel_views PROPERTIES AUTOMOC ON AUTORCC ON)
# Qt's emit/signals/slots macros would rewrite the state's own Signal::emit; views write Q_EMIT.
target_compile_definitions(vorel_views PUBLIC QT_NO_KEYWORDS)
target_compile_options(vorel_views PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_views PUBLIC vorel_app_state Qt6::Widgets Qt6::Gui Qt6::Svg
                      Qt6::WebEngineWidgets Qt6::WebChannel)

add_executable(vorel ${CMAKE_SOURCE_DIR}/app/views/main.cpp)
target_compile_options(vorel PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel PRIVATE vorel_views)

file(GLOB_RECURSE VOREL_VIEW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/views/*_test.cpp
     ${CMAKE_SOURCE_DIR}/app/views/testing/*.cpp)
add_executable(vorel_view_tests ${VOREL_VIEW_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/app/views/test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/dovecot.cpp
               ${CMAKE_SOURCE_DIR}/core/error/error.cpp)
set_target_properties(vorel_view_tests PROPERTIES AUTOMOC ON)
target_compile_options(vorel_view_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
# Tests write what they draw to build/screenshots, to be looked at; one opens the sample mail that
# vorel_sample makes (CMakeLists.txt), as ./run --sample does.
target_compile_definitions(vorel_view_tests PRIVATE
                           VOREL_SCREENSHOT_DIR="${CMAKE_SOURCE_DIR}/build/screenshots"
                           VOREL_SAMPLE_TOOL="$<TARGET_FILE:vorel_sample>")
add_dependencies(vorel_view_tests vorel_sample)
target_link_libraries(vorel_view_tests PRIVATE vorel_views GTest::gtest GTest::gmock)
# One ctest entry per suite, as for the other test programs.
vorel_test_suites(vorel_view_tests EXCLUDE ^ViewKeyring TIMEOUT 300 ENV QT_QPA_PLATFORM=offscreen)
# The suites that store passwords run inside a private Secret Service.
add_test(NAME view_keyring_peer COMMAND ${CMAKE_SOURCE_DIR}/tests/peers/keyring
         $<TARGET_FILE:vorel_view_tests> --gtest_filter=ViewKeyring*)
set_tests_properties(view_keyring_peer PROPERTIES TIMEOUT 600 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
