# vorel-ai, the local-model helper, over the prebuilt CPU libraries of llama.cpp that
# scripts/setup puts in deps/llama (with the headers of the same release). Linking them takes
# seconds where building ggml and llama from source takes minutes of both cores on every fresh
# build. The libraries are not instrumented, so the helper is built without the sanitizers in
# every build type: their checks would only fight code they cannot see. It sits beside vorel with
# copies of the libraries, which it finds through $ORIGIN; ggml loads its CPU variants from there.
set(VOREL_LLAMA ${CMAKE_SOURCE_DIR}/deps/llama)
if(NOT EXISTS ${VOREL_LLAMA}/include/llama.h)
  message(FATAL_ERROR "deps/llama is missing: run scripts/setup first")
endif()
file(GLOB VOREL_LLAMA_LIBS ${VOREL_LLAMA}/lib/*.so)
add_executable(vorel-ai tools/ai-helper/main.cpp tools/ai-helper/protocol.cpp)
target_include_directories(vorel-ai PRIVATE ${CMAKE_SOURCE_DIR})
target_include_directories(vorel-ai SYSTEM PRIVATE ${VOREL_LLAMA}/include)
target_compile_options(vorel-ai PRIVATE ${VOREL_WARNINGS} -O2 -fno-sanitize=all)
target_link_options(vorel-ai PRIVATE -fno-sanitize=all)
target_link_libraries(vorel-ai PRIVATE ${VOREL_LLAMA}/lib/libllama.v0.4.0.so
                      ${VOREL_LLAMA}/lib/libggml.v0.4.0.so ${VOREL_LLAMA}/lib/libggml-base.so)
set_target_properties(vorel-ai PROPERTIES BUILD_RPATH "\$ORIGIN" INSTALL_RPATH "\$ORIGIN"
                      SKIP_BUILD_RPATH OFF BUILD_WITH_INSTALL_RPATH ON)
add_custom_command(TARGET vorel-ai POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VOREL_LLAMA_LIBS} $<TARGET_FILE_DIR:vorel-ai>
  VERBATIM)

# The tests run the helper from beside their own program with a tiny model they write with
# deps/llama/gguf-py.
if(TARGET vorel_tests)
  add_dependencies(vorel_tests vorel-ai)
endif()

# The fuzz target of the protocol's line readers compiles the helper's half with the core's.
if(TARGET ai_helper_lines_fuzz)
  target_sources(ai_helper_lines_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tools/ai-helper/protocol.cpp)
endif()

if(TARGET bench_ai)
  add_dependencies(bench_ai vorel-ai)
endif()
