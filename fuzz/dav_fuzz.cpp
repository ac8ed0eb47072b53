// Feeds arbitrary text to the WebDAV reader: it must end within its bounds, never crash, and
// give only responses with an href and keys that are UTF-8; a key with nothing left to decode
// keys to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text/unicode.h"
#include "core/content/calendar/dav/dav.h"

namespace {

using namespace vorel::calendar::sources;

std::size_t depth_of(const dav::Node& node) {
  std::size_t deepest = 0;
  for (const dav::Node& c : node.children) deepest = std::max(deepest, depth_of(c));
  return deepest + 1;
}

void check_key(std::string_view href) {
  const std::string key = dav::href_key(href);
  if (!vorel::text::valid_utf8(key)) __builtin_trap();
  const bool plain = key.find("://") == std::string::npos && key.find('%') == std::string::npos;
  if (plain && dav::href_key(key) != key) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto node = dav::parse(text)) {
    if (depth_of(*node) > dav::kMaxDepth) __builtin_trap();
  }
  if (const auto ms = dav::multistatus(text)) {
    for (const dav::Response& r : ms->responses) {
      if (r.href.empty()) __builtin_trap();
      check_key(r.href);
      for (const dav::Node& p : r.props) (void)p.child_text(dav::kDav, "href");
      (void)r.prop_href(dav::kDav, "current-user-principal");
    }
  }
  check_key(text);
  (void)dav::status_code(text);
  return 0;
}
