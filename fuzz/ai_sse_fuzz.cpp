// Feeds arbitrary bytes to the server-sent event reader, split at places the input chooses. The
// events must not depend on where the chunks were split, must be valid UTF-8, and reading each as
// a provider's event must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/engine/ai/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  vorel::ai::remote::Sse whole;
  const auto expected = whole.push(input);
  vorel::ai::remote::Sse pieces;
  std::vector<vorel::ai::remote::Event> got;
  for (size_t at = 0; at < input.size(); at += step)
    for (auto& e : pieces.push(input.substr(at, step))) got.push_back(std::move(e));
  if (got != expected) std::abort();
  for (const auto& e : got) {
    if (!vorel::text::valid_utf8(e.name) || !vorel::text::valid_utf8(e.data)) std::abort();
    (void)vorel::ai::remote::read_event(e);
  }
  return 0;
}
