// Feeds arbitrary bytes, in chunks the input chooses, to both line readers of the local-model
// helper's protocol: the helper's reader of commands and the core's reader of its events. Lines
// never hold a line feed, reading commands never fails, and the helper's events are valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/ai/local/local.h"
#include "tools/ai-helper/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 31;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  vorel::ai_helper::Lines helper;
  vorel::ai::local::LineReader core;
  for (size_t at = 0; at < input.size(); at += step) {
    helper.push(input.substr(at, step));
    core.push(input.substr(at, step));
    while (auto line = helper.next()) {
      if (line->find('\n') != std::string::npos) std::abort();
      auto parsed = vorel::ai_helper::parse(*line);
      if (!parsed.command && parsed.error.empty()) std::abort();
      const std::string event = vorel::ai_helper::text_event(*line);
      if (!nlohmann::json::accept(event)) std::abort();
    }
    while (auto line = core.next())
      if (line->find('\n') != std::string::npos) std::abort();
  }
  const size_t whole = vorel::ai_helper::complete_utf8(input);
  if (whole > input.size() || input.size() - whole > 3) std::abort();
  return 0;
}
