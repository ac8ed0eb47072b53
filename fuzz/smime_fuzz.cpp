// Feeds arbitrary bytes to S/MIME recognition, unwrapping and verdicts: none may crash, hang or
// leak. Trust is judged against an empty store so the run never depends on the system's anchors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/content/smime/smime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vorel::smime::TrustStore anchors = vorel::smime::TrustStore::from_pem("");
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  vorel::smime::outer(raw);
  vorel::smime::readable(raw);
  vorel::smime::inspect(raw, "alice@example.com", anchors);
  return 0;
}
