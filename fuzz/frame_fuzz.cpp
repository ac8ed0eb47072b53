// Feeds arbitrary bytes to the frame around mail text given to agents, as one text and as fields
// between Vorel's own words the way the tools join them (a NUL byte of the input splits fields).
// Whatever the mail holds, the answer must hold exactly the frame Vorel opened, with the boundary
// only in its lead and its two tags, no spelling of the frame's tag in ASCII letters of any case
// inside, and Vorel's own words as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "core/engine/mcp/tools.h"
#include "tests/support/agent_frame.h"

namespace {

constexpr std::string_view kOwn[] = {" <", "> | ", " | 1 message(s)\n  ", "\n"};

void check(const vorel::mcp::Pieces& pieces) {
  auto answer = vorel::mcp::untrusted(pieces);
  if (!answer) __builtin_trap();
  const auto frame = vorel::testing::agent_frame(*answer);
  if (!frame) __builtin_trap();
  if (frame->inner != vorel::mcp::neutralised(pieces)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(vorel::mcp::Pieces().outside(input));
  // The fields of a search row, in the order a row writes them.
  vorel::mcp::Pieces row;
  row.own("thread_id 1 | 2026-01-01T00:00:00Z | from ");
  std::size_t field = 0;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    row.outside(input.substr(at, end - at));
    row.own(kOwn[field++ % std::size(kOwn)]);
    at = end + 1;
  }
  check(row);
  // Vorel's own words stand in the answer in their order, each as written.
  const std::string folded = vorel::mcp::neutralised(row);
  std::size_t from = 0;
  for (std::size_t k = 0; k < field; ++k) {
    const std::string_view piece = kOwn[k % std::size(kOwn)];
    from = folded.find(piece, from);
    if (from == std::string::npos) __builtin_trap();
    from += piece.size();
  }
  return 0;
}
