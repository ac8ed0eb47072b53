# The bridge between the front end and the core. One schema, bridge/bridge.schema, is the single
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
  ${VOREL_GENERATED}/bridge/core_methods.inc ${VOREL_GENERATED}/bridge/signin_methods.inc)
set(VOREL_BRIDGE_GENERATED_CLIENT
  ${VOREL_GENERATED}/bridge-client/records.h ${VOREL_GENERATED}/bridge-client/records.cpp
  ${VOREL_GENERATED}/bridge-client/core.h ${VOREL_GENERATED}/bridge-client/core.cpp
  ${VOREL_GENERATED}/bridge-client/contract.h)
file(GLOB VOREL_BRIDGEGEN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bridgegen/*.py)
add_custom_command(
  OUTPUT ${VOREL_BRIDGE_GENERATED_CORE} ${VOREL_BRIDGE_GENERATED_CLIENT}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/bridgegen/bridgegen.py
          ${CMAKE_SOURCE_DIR}/bridge/bridge.schema ${VOREL_GENERATED}
  DEPENDS ${CMAKE_SOURCE_DIR}/bridge/bridge.schema ${VOREL_BRIDGEGEN_SOURCES}
  COMMENT "Generating the bridge from bridge/bridge.schema"
  VERBATIM)
add_custom_target(vorel_bridge_generated
  DEPENDS ${VOREL_BRIDGE_GENERATED_CORE} ${VOREL_BRIDGE_GENERATED_CLIENT})

file(GLOB VOREL_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge/*.cpp)
list(FILTER VOREL_BRIDGE_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(vorel_bridge STATIC EXCLUDE_FROM_ALL ${VOREL_BRIDGE_SOURCES}
            ${VOREL_GENERATED}/bridge/records.cpp ${VOREL_GENERATED}/bridge/exports.cpp)
add_dependencies(vorel_bridge vorel_bridge_generated)
target_include_directories(vorel_bridge PUBLIC ${CMAKE_SOURCE_DIR} ${VOREL_GENERATED})
target_compile_options(vorel_bridge PRIVATE ${VOREL_WARNINGS})
set_target_properties(vorel_bridge PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vorel_bridge PUBLIC vorel_core)
# Until the runtime of the core's half lands, nothing builds the bridge by default.
