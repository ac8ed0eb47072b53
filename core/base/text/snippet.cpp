// The preview rule: skip blank and quoted lines, stop at the "On ... wrote:" line of a reply.
#include "core/base/text/snippet.h"

#include "core/base/text/unicode.h"

namespace vorel::text {

std::string snippet(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '>') continue;
    if (line.size() >= 6 && line.starts_with("On ") && line.ends_with("wrote:")) break;
    for (std::string_view word : split_space(line)) {
      if (out.size() + word.size() >= kMaxSnippet) return out;
      if (!out.empty()) out += ' ';
      out += word;
    }
  }
  return out;
}

}  // namespace vorel::text
