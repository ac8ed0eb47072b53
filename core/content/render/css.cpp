// The declaration filter, the style sheet filter with selector scoping, and style extraction.
// Everything works on text: the goal is not to understand CSS but to let through only what
// cannot run, load, or reach outside the message, and to keep our own rule boundaries the ones
// a browser sees.
#include "core/content/render/css.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/base/text/escapes.h"
#include "core/base/text/unicode.h"
#include "core/content/render/dark.h"
#include "core/content/render/room.h"

namespace vorel::render {

namespace {

constexpr std::array<std::string_view, 5> kBlacklist = {"expression(", "-moz-binding",
                                                        "behavior:", "@import", "javascript:"};
constexpr std::array<std::string_view, 2> kUrlPrefixes = {"cid:", "data:image/"};
// Functions that take an image or document address without url(); none can be limited to cid:.
constexpr std::array<std::string_view, 5> kResourceFunctions = {"image-set(", "image(",
                                                                "cross-fade(", "element(", "src("};
constexpr std::array<std::string_view, 8> kLayout = {
    "width", "min-width", "max-width", "height", "min-height", "max-height", "margin", "padding"};
constexpr std::array<std::string_view, 4> kRootSelectors = {"html body", "html", "body", ":root"};
// Nested @media blocks beyond this depth are dropped; mail never needs more.
constexpr int kMaxNesting = 8;

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The declaration lowercased without blanks, line breaks, tabs and backslashes, in `out` (a
// buffer one filter reuses for every declaration).
void compacted(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '\\') continue;
    out += lower(c);
  }
}

// The declaration as a browser reads it, escapes decoded ("\75 rl(" is "url("), lowercased and
// without white space, in `out`. The compacted form alone misses hexadecimal escapes.
void decoded(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      if (!is_css_space(c)) out += lower(c);
      continue;
    }
    if (i + 1 >= s.size()) break;
    const auto escape = text::css_escape(s, i);
    if (!escape) {
      ++i;  // a backslash before a line break: the break is white space, dropped
      continue;
    }
    if (text::hex_value(s[i + 1]) < 0) {
      // Any other character as itself, its bytes as they stand.
      for (std::size_t k = i + 1; k < i + escape->length; ++k)
        if (!is_css_space(s[k])) out += lower(s[k]);
    } else {
      std::string one;
      text::append_utf8(one, escape->value);
      if (!(one.size() == 1 && is_css_space(one[0]))) out += text::ascii_lower(one);
    }
    i += escape->length - 1;  // with the one white space that belongs to a number
  }
}

// True when some "url(" is followed, after any quotes, by something other than cid: or an
// inline image.
bool has_foreign_url(std::string_view s) {
  for (std::size_t at = s.find("url("); at != std::string_view::npos; at = s.find("url(", at + 1)) {
    std::size_t p = at + 4;
    while (p < s.size() && (s[p] == '"' || s[p] == '\'')) ++p;
    std::string_view target = s.substr(p);
    bool allowed = false;
    for (std::string_view prefix : kUrlPrefixes) allowed = allowed || target.starts_with(prefix);
    if (!allowed) return true;
  }
  return false;
}

// Positioning that takes an element out of the message (over the reader's own header lines and
// cards), and stacking order, which only serves such overlays.
bool escapes_message(std::string_view flat) {
  std::size_t colon = flat.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view property = flat.substr(0, colon);
  std::string_view value = flat.substr(colon + 1);
  if (value.ends_with("!important")) value.remove_suffix(10);
  if (property == "z-index") return true;
  return property == "position" && value != "static" && value != "relative";
}

bool forbidden(std::string_view flat) {
  if (flat.empty()) return true;
  for (std::string_view bad : kBlacklist) {
    if (flat.find(bad) != std::string_view::npos) return true;
  }
  for (std::string_view f : kResourceFunctions) {
    if (flat.find(f) != std::string_view::npos) return true;
  }
  return has_foreign_url(flat) || escapes_message(flat);
}

// False when the text could move the rule boundaries a browser sees away from ours: an unclosed
// string or parenthesis (an unclosed url( swallows "}" too), a brace, or a trailing backslash
// that would escape whatever we write after it.
bool well_formed(std::string_view s) {
  char quote = 0;
  int parens = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      ++i;
      continue;
    }
    if (c == '{' || c == '}') return false;
    if (quote) {
      if (c == quote) quote = 0;
      if (c == '\n' || c == '\r' || c == '\f') return false;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++parens;
    } else if (c == ')' && --parens < 0) {
      return false;
    }
  }
  return quote == 0 && parens == 0;
}

// Preludes are written as they came, so they get the same test, and may not hold quotes,
// escapes or addresses at all.
bool prelude_well_formed(std::string_view prelude) {
  if (prelude.find_first_of("\"'\\") != std::string_view::npos) return false;
  if (text::ascii_lower(prelude).find("url(") != std::string::npos) return false;
  return well_formed(prelude);
}

// The end of the declaration starting at `start`: the next ";" outside strings and parentheses
// (so "url(data:image/png;base64,...)" and "content:'a;b'" stay whole), or the end of the text.
std::size_t declaration_end(std::string_view s, std::size_t start) {
  char quote = 0;
  int parens = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++parens;
    } else if (c == ')') {
      if (parens > 0) --parens;
    } else if (c == ';' && parens == 0) {
      return i;
    }
  }
  return s.size();
}

// The text with comments removed, or none when it has none. A "/" left before a comment and a "*"
// after it would make a new comment opener, which a browser would honour and we would not, so that
// pair opens a comment too.
std::optional<std::string> without_comments(std::string_view css) {
  if (css.find("/*") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(css.size());
  std::size_t i = 0;
  while (i < css.size()) {
    if (css[i] == '*' && !out.empty() && out.back() == '/') {
      out.pop_back();
      std::size_t end = css.find("*/", i + 1);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    out += css[i++];
  }
  return out;
}

// The index of the "}" closing the block that opens at `open`, or npos.
std::size_t block_end(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string join_root_safe(std::string_view declarations) {
  std::string out;
  std::size_t start = 0;
  while (start <= declarations.size()) {
    std::size_t end = declarations.find("; ", start);
    if (end == std::string_view::npos) end = declarations.size();
    std::string_view d = declarations.substr(start, end - start);
    if (without_layout(d)) {
      if (!out.empty()) out += "; ";
      out += d;
    }
    start = end + 2;
  }
  return out;
}

// True when the selector, already prefixed with the scope, continues the scope's own compound
// with a sibling combinator, which would match elements next to the message instead of in it.
bool reaches_siblings(std::string_view rest) {
  int parens = 0;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '(') ++parens;
    if (c == ')' && parens > 0) --parens;
    if (parens == 0 && (is_css_space(c) || c == '>' || c == '~' || c == '+')) break;
  }
  while (i < rest.size() && is_css_space(rest[i])) ++i;
  return i < rest.size() && (rest[i] == '~' || rest[i] == '+');
}

// The selector scoped, appended to `out`.
void append_scoped_one(std::string& out, std::string_view selector, std::string_view scope) {
  for (std::string_view root : kRootSelectors) {
    if (text::ascii_iequals(selector, root)) {
      out.append(scope);
      return;
    }
  }
  for (std::string_view root : kRootSelectors) {
    if (selector.size() > root.size() && istarts_with(selector, root)) {
      char next = selector[root.size()];
      if (next == ' ' || next == '.' || next == '#' || next == ':' || next == '>') {
        out.append(scope).append(selector.substr(root.size()));
        return;
      }
    }
  }
  out.append(scope).append(" ").append(selector);
}

// Where the filters stand in what they read, for make_room: the offset of the text they are given
// within the whole, and the whole's size.
struct SheetProgress {
  std::size_t base = 0;
  std::size_t total = 0;
  std::size_t at(std::size_t offset) const { return std::min(base + offset, total); }
};

void append_declarations_at(std::string& out, std::string_view declarations,
                            SheetProgress progress) {
  const std::size_t first = out.size();
  std::string flat;  // the compacted declaration, then the decoded one
  std::size_t start = 0;
  while (start <= declarations.size()) {
    std::size_t end = declaration_end(declarations, start);
    std::string_view piece = text::trim(declarations.substr(start, end - start));
    start = end + 1;
    compacted(piece, flat);
    if (forbidden(flat)) continue;
    decoded(piece, flat);
    if (forbidden(flat) || !well_formed(piece)) continue;
    // Inline images are pointed at their own message by matching "url(" and "cid:" as written;
    // an escape anywhere in a declaration that loads one could hide either from that rewrite
    // while the browser still reads them, so such declarations go.
    if (flat.find("url(") != std::string::npos && piece.find('\\') != std::string_view::npos)
      continue;
    const std::string adapted = adapt_color(piece);
    const bool joined = out.size() > first;
    make_room(out, adapted.size() + (joined ? 2 : 0), progress.at(start), progress.total);
    if (joined) out += "; ";
    out += adapted;
  }
}

// The selectors of a selector list scoped, joined with ", " and appended to `out`; `on_root` is
// set when one of them is the scope itself.
void append_scoped(std::string& out, std::string_view selectors, std::string_view scope,
                   SheetProgress progress, bool& on_root) {
  const std::size_t first = out.size();
  std::size_t start = 0;
  while (start <= selectors.size()) {
    std::size_t end = selectors.find(',', start);
    if (end == std::string_view::npos) end = selectors.size();
    std::string_view selector = text::trim(selectors.substr(start, end - start));
    start = end + 1;
    const std::size_t mark = out.size();
    make_room(out, scope.size() + selector.size() + 3, progress.at(start), progress.total);
    if (mark > first) out += ", ";
    const std::size_t at = out.size();
    append_scoped_one(out, selector, scope);
    std::string_view scoped = std::string_view(out).substr(at);
    if (reaches_siblings(scoped.substr(scope.size()))) {
      out.resize(mark);
      continue;
    }
    on_root = on_root || scoped == scope;
  }
}

void filter_rules(std::string_view css, std::string_view scope, int depth, SheetProgress progress,
                  std::string& out) {
  std::size_t pos = 0;
  while (true) {
    pos = css.size() - text::trim_start(css.substr(pos)).size();
    if (pos >= css.size()) return;
    std::size_t open = css.find('{', pos);
    if (open == std::string_view::npos) return;
    std::string_view prelude = text::trim(css.substr(pos, open - pos));
    if (prelude.find(';') != std::string_view::npos) {
      // Dropping statements one ";" at a time would leave the prelude after the last of them;
      // go there at once, so a long run of them costs one pass.
      pos = css.rfind(';', open) + 1;
      continue;
    }
    std::size_t close = block_end(css, open);
    if (close == std::string_view::npos) return;
    std::string_view block = css.substr(open + 1, close - open - 1);
    const SheetProgress inside{progress.base + open + 1, progress.total};
    pos = close + 1;
    const std::size_t mark = out.size();

    if (istarts_with(prelude, "@media") || istarts_with(prelude, "@supports")) {
      if (depth >= kMaxNesting || !prelude_well_formed(prelude)) continue;
      make_room(out, prelude.size() + 1, progress.at(open), progress.total);
      out.append(prelude).append("{");
      const std::size_t body = out.size();
      filter_rules(block, scope, depth + 1, inside, out);
      if (out.size() == body) {
        out.resize(mark);
        continue;
      }
      make_room(out, 2, progress.at(pos), progress.total);
      out.append("}\n");
      continue;
    }
    if (prelude.starts_with('@')) continue;
    if (prelude.find('[') != std::string_view::npos || !prelude_well_formed(prelude)) continue;

    bool on_root = false;
    const std::size_t at = static_cast<std::size_t>(prelude.data() - css.data());
    append_scoped(out, prelude, scope, {progress.base + at, progress.total}, on_root);
    if (out.size() == mark) continue;
    out.append("{");
    const std::size_t body = out.size();
    append_declarations_at(out, block, inside);
    if (on_root) {
      const std::string kept = join_root_safe(std::string_view(out).substr(body));
      out.resize(body);
      out += kept;
    }
    if (out.size() == body) {
      out.resize(mark);
      continue;
    }
    make_room(out, 2, progress.at(pos), progress.total);
    out.append("}\n");
  }
}

}  // namespace

std::string filter_declarations(std::string_view declarations) {
  std::string out;
  append_declarations(out, declarations);
  return out;
}

void append_declarations(std::string& out, std::string_view declarations) {
  append_declarations_at(out, declarations, {0, declarations.size()});
}

ExtractedStyles extract_styles(std::string_view html) {
  ExtractedStyles result;
  std::string low = text::ascii_lower(html);
  std::size_t pos = 0;
  while (true) {
    std::size_t tag = low.find("<style", pos);
    if (tag == std::string::npos) break;
    std::size_t gt = low.find('>', tag);
    if (gt == std::string::npos) break;
    result.html.append(html.substr(pos, tag - pos));
    std::size_t end = low.find("</style", gt + 1);
    if (end == std::string::npos) end = html.size();
    result.styles.emplace_back(html.substr(gt + 1, end - gt - 1));
    std::size_t after = low.find('>', end);
    pos = after == std::string::npos ? html.size() : after + 1;
  }
  result.html.append(html.substr(pos));
  return result;
}

std::string filter_css(std::string_view css, std::string_view scope) {
  std::optional<std::string> cleaned = without_comments(css);
  if (cleaned) css = *cleaned;
  std::string out;
  filter_rules(css, scope, 0, {0, css.size()}, out);
  // "</" as "<\/", widened in place from the end.
  std::size_t closers = 0;
  for (std::size_t i = out.find("</"); i != std::string::npos; i = out.find("</", i + 2)) ++closers;
  if (closers == 0) return out;
  std::size_t from = out.size();
  out.resize(out.size() + closers);
  for (std::size_t to = out.size(); from > 0;) {
    out[--to] = out[--from];
    if (out[from] == '/' && from > 0 && out[from - 1] == '<') out[--to] = '\\';
  }
  return out;
}

std::string scope_selectors(std::string_view selectors, std::string_view scope) {
  std::string out;
  bool on_root = false;
  append_scoped(out, selectors, scope, {0, selectors.size()}, on_root);
  return out;
}

bool without_layout(std::string_view declaration) {
  std::string property =
      text::ascii_lower(text::trim(declaration.substr(0, declaration.find(':'))));
  for (std::string_view layout : kLayout) {
    if (property == layout) return false;
    if (property.size() > layout.size() && property.starts_with(layout) &&
        property[layout.size()] == '-') {
      return false;
    }
  }
  return true;
}

}  // namespace vorel::render
