// The local-model helper vorel-ai and the tiny random model it runs in tests and benches: the
// model is written by tests/peers/servers/tiny-gguf with the gguf-py of deps/llama (and Debian's
// python3-numpy); the build puts the helper beside each test program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/peers.h"

namespace vorel::testing {

// Writes the model to `file`, with tiny-gguf's output in `file` plus ".log"; false when it could
// not. An endless model runs every answer to the request's token limit.
inline bool write_tiny_model(const std::filesystem::path& file, bool endless = false) {
  const auto script = peer_script("tiny-gguf");
  // tests/peers/servers/tiny-gguf, four levels under the repository.
  const auto gguf_py =
      script.parent_path().parent_path().parent_path().parent_path() / "deps/llama/gguf-py";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + gguf_py.string() + " " +
                              file.string() + (endless ? " endless" : "") + " > " + file.string() +
                              ".log 2>&1";
  return std::system(command.c_str()) == 0;
}

// vorel-ai beside the running program.
inline std::filesystem::path ai_helper() {
  std::error_code ec;
  return std::filesystem::canonical("/proc/self/exe", ec).parent_path() / "vorel-ai";
}

}  // namespace vorel::testing
