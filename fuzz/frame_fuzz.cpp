// Feeds arbitrary bytes to the frame around mail text given to agents, as one text and as fields
// joined the way the tools join them (a NUL byte of the input splits fields). Whatever the mail
// holds, the answer must hold exactly the frame Vorel opened, with the boundary only in its lead
// and its two tags, and no spelling of the frame's tag in ASCII letters of any case inside.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "core/engine/mcp/tools.h"
#include "tests/support/agent_frame.h"

namespace {

void check(std::string_view text) {
  auto answer = vorel::mcp::untrusted(text);
  if (!answer) __builtin_trap();
  const auto frame = vorel::testing::agent_frame(*answer);
  if (!frame) __builtin_trap();
  if (frame->inner != vorel::mcp::neutralised(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The fields of a search row, in the order a row writes them.
  std::string row = "thread_id 1 | 2026-01-01T00:00:00Z | from ";
  std::size_t field = 0;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    row += input.substr(at, end - at);
    static constexpr std::string_view kBetween[] = {" <", "> | ", " | 1 message(s)\n  ", "\n"};
    row += kBetween[field++ % std::size(kBetween)];
    at = end + 1;
  }
  check(row);
  return 0;
}
