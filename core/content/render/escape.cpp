// The HTML text escaping shared by the sanitiser's serialiser and all generated HTML.
#include "core/content/render/escape.h"

namespace vorel::render {

namespace {

// The reference for a byte that needs one, or an empty view.
std::string_view reference(char c) {
  switch (c) {
    case '\0':
      return "&#65533;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\f':
      return "&#12;";
    case '\r':
      return "&#13;";
    case ' ':
      return "&#32;";
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '/':
      return "&#47;";
    case '<':
      return "&lt;";
    case '=':
      return "&#61;";
    case '>':
      return "&gt;";
    case '`':
      return "&grave;";
    default:
      return {};
  }
}

}  // namespace

void escape_to(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view ref = reference(text[i]);
    if (ref.empty()) continue;
    out.append(text.substr(copied, i - copied));
    out.append(ref);
    copied = i + 1;
  }
  out.append(text.substr(copied));
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  escape_to(out, text);
  return out;
}

}  // namespace vorel::render
