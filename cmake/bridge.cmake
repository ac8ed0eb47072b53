# The bridge between the front end and the core. One schema, bridge/wire/bridge.schema, is the single
# source of both halves' records, enums, methods and contract checksums; tools/bridgegen writes
# the code for both halves from it into the build tree at build time.
#   vorel_bridge         the core's half (the Core object and its C entries), static, for tests
#   vorel_core_shared    libvorel_core.so: the core with its C entries; exports only bridge_*
#   vorel_bridge_client  the front end's half, which links only libvorel_core.so
set(VOREL_GENERATED ${CMAKE_BINARY_DIR}/generated)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VOREL_BRIDGE_GENERATED_CORE
  ${VOREL_GENERATED}/bridge/records.h ${VOREL_GENERATED}/bridge/records.cpp
  ${VOREL_GENERATED}/bridge/abi_methods.h ${VOREL_GENERATED}/bridge/exports.cpp
  ${VOREL_GENERATED}/bridge/core_methods.inc ${VOREL_GENERATED}/bridge/signin_methods.inc
  ${VOREL_GENERATED}/bridge/aitask_methods.inc)
set(VOREL_BRIDGE_GENERATED_CLIENT
  ${VOREL_GENERATED}/bridge-client/records.h ${VOREL_GENERATED}/bridge-client/records.cpp
  ${VOREL_GENERATED}/bridge-client/core.h ${VOREL_GENERATED}/bridge-client/core.cpp
  ${VOREL_GENERATED}/bridge-client/core_stub.h
  ${VOREL_GENERATED}/bridge-client/contract.h)
file(GLOB VOREL_BRIDGEGEN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bridgegen/*.py)
add_custom_command(
  OUTPUT ${VOREL_BRIDGE_GENERATED_CORE} ${VOREL_BRIDGE_GENERATED_CLIENT}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/bridgegen/bridgegen.py
          ${CMAKE_SOURCE_DIR}/bridge/wire/bridge.schema ${VOREL_GENERATED}
  DEPENDS ${CMAKE_SOURCE_DIR}/bridge/wire/bridge.schema ${VOREL_BRIDGEGEN_SOURCES}
  COMMENT "Generating the bridge from bridge/wire/bridge.schema"
  VERBATIM)
add_custom_target(vorel_bridge_generated
  DEPENDS ${VOREL_BRIDGE_GENERATED_CORE} ${VOREL_BRIDGE_GENERATED_CLIENT})

file(GLOB_RECURSE VOREL_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge/*.cpp)
list(FILTER VOREL_BRIDGE_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(vorel_bridge STATIC ${VOREL_BRIDGE_SOURCES}
            ${VOREL_GENERATED}/bridge/records.cpp ${VOREL_GENERATED}/bridge/exports.cpp)
vorel_unity(vorel_bridge)
add_dependencies(vorel_bridge vorel_bridge_generated)
target_include_directories(vorel_bridge PUBLIC ${CMAKE_SOURCE_DIR} ${VOREL_GENERATED})
target_compile_options(vorel_bridge PRIVATE ${VOREL_WARNINGS})
set_target_properties(vorel_bridge PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vorel_bridge PUBLIC vorel_core)

# libvorel_core.so, for the front end: the whole core behind the bridge's C entries. Only the
# bridge_* entries leave it (cmake/bridge.map): the core's own symbols, and the copies of SQLite,
# fmt and the rest linked into it, stay inside, so the front end can reach the core only through
# the bridge and its own libraries never clash with the core's.
target_compile_options(vorel_bridge PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
file(CONFIGURE OUTPUT ${VOREL_GENERATED}/vorel_core_shared.cpp
     CONTENT "// libvorel_core.so holds vorel_bridge whole; this file only gives it a source.\n")
add_library(vorel_core_shared SHARED ${VOREL_GENERATED}/vorel_core_shared.cpp)
set_target_properties(vorel_core_shared PROPERTIES OUTPUT_NAME vorel_core
                      LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/bridge.map)
target_link_libraries(vorel_core_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vorel_bridge>")
# No --exclude-libs: the entries themselves come from an archive, and it would hide them too.
target_link_options(vorel_core_shared PRIVATE
                    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/bridge.map)
# Fails when the library exports anything but bridge_*, or lacks one of the fixed entries.
add_test(NAME bridge_exports
         COMMAND ${CMAKE_COMMAND} -D LIBRARY=$<TARGET_FILE:vorel_core_shared>
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_exports.cmake)

# The front end's half: its call runtime and the generated records and Core class. It reaches
# the core only through libvorel_core.so's C entries, so it links that and nothing of the core.
file(GLOB VOREL_BRIDGE_CLIENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge-client/*.cpp)
list(FILTER VOREL_BRIDGE_CLIENT_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(vorel_bridge_client STATIC ${VOREL_BRIDGE_CLIENT_SOURCES}
            ${VOREL_GENERATED}/bridge-client/records.cpp
            ${VOREL_GENERATED}/bridge-client/core.cpp)
vorel_unity(vorel_bridge_client)
add_dependencies(vorel_bridge_client vorel_bridge_generated)
target_include_directories(vorel_bridge_client PUBLIC ${CMAKE_SOURCE_DIR} ${VOREL_GENERATED})
target_compile_options(vorel_bridge_client PRIVATE ${VOREL_WARNINGS})
target_link_libraries(vorel_bridge_client PUBLIC vorel_core_shared Threads::Threads)

# Its tests run against the shared core alone, as the front end does.
file(GLOB VOREL_CLIENT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge-client/*_test.cpp)
# The peer helpers (Dovecot, the SMTP sink, temporary folders, files) and the error type they return
# are the tests' own copies; nothing else of the core is linked in.
add_executable(vorel_client_tests ${VOREL_CLIENT_TEST_SOURCES}
               ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/asan_options.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/peers/dovecot.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/files.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/peers/smtp_sink.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
               ${CMAKE_SOURCE_DIR}/core/base/error/error.cpp)
target_compile_options(vorel_client_tests PRIVATE ${VOREL_WARNINGS} ${VOREL_TEST_OPTIMISE})
target_link_libraries(vorel_client_tests PRIVATE vorel_bridge_client GTest::gtest GTest::gmock)
# One ctest entry per suite, as for vorel_tests.
vorel_test_suites(vorel_client_tests EXCLUDE ^ClientKeyring TIMEOUT 300)
# The suites that store passwords run inside a private Secret Service, and in a network of their
# own (tests/tools/own_network), where the relay may take the account form's fixed port 993
# whoever runs them and whatever else listens on the machine.
add_test(NAME client_keyring_peer COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/own_network
         ${CMAKE_SOURCE_DIR}/tests/peers/servers/keyring $<TARGET_FILE:vorel_client_tests>
         --gtest_filter=ClientKeyring*)
set_tests_properties(client_keyring_peer PROPERTIES TIMEOUT 600)
vorel_batch(vorel_client_tests)
