// Feeds arbitrary bytes to every entry of the MIME reader: none may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/text/snippet.h"
#include "core/content/mime/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto [envelope, body] = vorel::mime::parse_full(raw, "fuzz");
  // Whatever came out must stay within the documented bounds.
  if (body.text.size() > vorel::mime::kMaxText) __builtin_trap();
  if (body.snippet.size() > vorel::text::kMaxSnippet) __builtin_trap();
  vorel::mime::parse_envelope(raw);
  vorel::mime::header_date(raw);
  if (vorel::text::snippet(raw).size() > vorel::text::kMaxSnippet) __builtin_trap();
  return 0;
}
