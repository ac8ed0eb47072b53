// Feeds arbitrary bytes to the IMAP response parser, split into pieces whose size the first byte
// chooses, and reads every response it returns: nothing may crash, hang or leak, and the pieces
// must give exactly what the bytes fed at once give.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/protocols/imap/response.h"

namespace {

using vorel::imap::Parser;
using vorel::imap::Response;

struct Outcome {
  std::vector<Response> responses;
  std::optional<vorel::Error> error;
  bool operator==(const Outcome&) const = default;
};

void drain(Parser& p, Outcome& out) {
  while (!out.error) {
    auto r = p.next();
    if (!r) {
      out.error = r.error();
      return;
    }
    if (!*r) return;
    out.responses.push_back(std::move(**r));
  }
}

Outcome run(std::string_view bytes, size_t piece) {
  Parser p;
  Outcome out;
  for (size_t at = 0; at < bytes.size() && !out.error; at += piece) {
    p.feed(bytes.substr(at, piece));
    drain(p, out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t piece = data[0] == 0 ? bytes.size() + 1 : data[0];
  Outcome pieces = run(bytes, piece);
  if (pieces != run(bytes, bytes.size() + 1)) __builtin_trap();
  for (const Response& r : pieces.responses) {
    vorel::imap::fetch_of(r);
    vorel::imap::list_item_of(r);
    vorel::imap::search_of(r);
  }
  return 0;
}
