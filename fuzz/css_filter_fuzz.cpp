// Feeds arbitrary bytes to the CSS filters. Every rule a browser would read in the filtered style
// sheet must be scoped to the message, nothing may close the style element, and the declaration
// filter must leave its own output unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/render/css.h"

namespace {

constexpr std::string_view kScope = "#m7";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Walks the CSS as a browser tokenises it (comments, strings, escapes, url tokens, blocks) and
// checks the prelude of every rule at the top level or inside a conditional group.
void check_scoped(std::string_view css) {
  enum Kind { group, other };
  std::vector<Kind> blocks;
  std::string prelude;
  auto in_group = [&] { return blocks.empty() || blocks.back() == group; };
  for (std::size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') __builtin_trap();
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') j += css[j] == '\\' ? 2 : 1;
      if (in_group()) prelude += 'S';
      i = j;
      continue;
    }
    if (c == '\\') {
      if (in_group()) prelude += 'E';
      ++i;
      continue;
    }
    if (c == '(') {  // a parenthesised block, or a url token: both run to the matching ")"
      int depth = 0;
      std::size_t j = i;
      for (; j < css.size(); ++j) {
        if (css[j] == '(') ++depth;
        if (css[j] == ')' && --depth == 0) break;
      }
      if (in_group()) prelude.append(css.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == '{') {
      std::size_t b = 0;
      while (b < prelude.size() && is_space(prelude[b])) ++b;
      std::string_view p = std::string_view(prelude).substr(b);
      std::string low(p);
      for (char& ch : low) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
      bool conditional = low.starts_with("@media") || low.starts_with("@supports");
      if (in_group() && !conditional && !p.starts_with('@')) {
        // Each selector of the list must begin with the scope.
        std::size_t s = 0;
        while (s <= p.size()) {
          std::size_t e = p.find(',', s);
          if (e == std::string_view::npos) e = p.size();
          std::string_view one = p.substr(s, e - s);
          while (!one.empty() && is_space(one.front())) one.remove_prefix(1);
          if (!one.starts_with(kScope)) __builtin_trap();
          s = e + 1;
        }
      }
      blocks.push_back(in_group() && conditional ? group : other);
      prelude.clear();
      continue;
    }
    if (c == '}') {
      if (!blocks.empty()) blocks.pop_back();
      prelude.clear();
      continue;
    }
    if (in_group()) prelude += c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorel::render;
  std::string_view css(reinterpret_cast<const char*>(data), size);
  std::string out = filter_css(css, kScope);
  if (out.find("</") != std::string::npos) __builtin_trap();
  check_scoped(out);

  std::string declarations = filter_declarations(css);
  if (filter_declarations(declarations) != declarations) __builtin_trap();

  auto [html, styles] = extract_styles(css);
  if (html.size() > css.size()) __builtin_trap();
  scope_selectors(css, kScope);
  without_layout(css);
  return 0;
}
