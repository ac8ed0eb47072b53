#include "core/base/text/markup.h"

namespace vorel::text {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Past the first ">" from `from`, or none.
std::size_t past_gt(std::string_view html, std::size_t from) {
  const std::size_t gt = html.find('>', from);
  return gt == kNone ? kNone : gt + 1;
}

// A comment whose "<!--" ends at `from`: "<!-->" and "<!--->" close at once, else it runs to
// "-->" or "--!>".
std::size_t comment_end(std::string_view html, std::size_t from) {
  if (html.substr(from, 1) == ">") return from + 1;
  if (html.substr(from, 2) == "->") return from + 2;
  for (std::size_t i = from; (i = html.find("--", i)) != kNone; ++i) {
    if (html.substr(i + 2, 1) == ">") return i + 3;
    if (html.substr(i + 2, 2) == "!>") return i + 4;
  }
  return kNone;
}

// Past the ">" that ends a tag whose attributes begin at `from`: values in quotes may hold ">".
std::size_t tag_end(std::string_view html, std::size_t from) {
  std::size_t i = from;
  const std::size_t n = html.size();
  while (i < n) {
    // Before an attribute's name.
    while (i < n && (space(html[i]) || html[i] == '/')) ++i;
    if (i >= n) return kNone;
    if (html[i] == '>') return i + 1;
    // Its name: the first character may be "=", as HTML reads it.
    ++i;
    while (i < n && !space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    while (i < n && space(html[i])) ++i;
    if (i >= n || html[i] != '=') continue;
    ++i;
    while (i < n && space(html[i])) ++i;
    if (i >= n) return kNone;
    const char quote = html[i];
    if (quote == '"' || quote == '\'') {
      const std::size_t close = html.find(quote, i + 1);
      if (close == kNone) return kNone;
      i = close + 1;
    } else {
      while (i < n && !space(html[i]) && html[i] != '>') ++i;
    }
  }
  return kNone;
}

}  // namespace

Markup markup_at(std::string_view html, std::size_t at) {
  Markup m;
  const std::size_t i = at + 1;
  if (i >= html.size()) return m;
  const char c = html[i];
  if (c == '!') {
    m.kind = Markup::Kind::Comment;
    m.end = html.substr(i + 1, 2) == "--" ? comment_end(html, i + 3) : past_gt(html, i + 1);
    return m;
  }
  if (c == '?') {
    m.kind = Markup::Kind::Comment;
    m.end = past_gt(html, i + 1);
    return m;
  }
  std::size_t name = i;
  if (c == '/') {
    if (i + 1 < html.size() && html[i + 1] == '>') {
      m.kind = Markup::Kind::Comment;  // "</>" is dropped whole
      m.end = i + 2;
      return m;
    }
    if (i + 1 >= html.size() || !alpha(html[i + 1])) {
      m.kind = Markup::Kind::Comment;
      m.end = past_gt(html, i + 1);
      return m;
    }
    m.closing = true;
    name = i + 1;
  } else if (!alpha(c)) {
    return m;
  }
  m.kind = Markup::Kind::Tag;
  std::size_t stop = name;
  while (stop < html.size() && !space(html[stop]) && html[stop] != '/' && html[stop] != '>') ++stop;
  m.name = html.substr(name, stop - name);
  m.end = tag_end(html, stop);
  return m;
}

}  // namespace vorel::text
