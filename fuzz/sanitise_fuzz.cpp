// Feeds arbitrary bytes to the mail HTML sanitiser. Its output must be in the serialiser's own
// form with only allowed elements and attributes, no script-capable or network address but the
// reader's own, and sanitising it again may only drop the x-remote: sources it made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/content/render/dark.h"
#include "core/content/render/sanitise.h"

namespace {

constexpr std::string_view kElements[] = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",  "b",       "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",   "code",    "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",    "div",     "dl",
    "dt",       "em",         "figcaption", "figure",  "font",    "footer", "h1",      "h2",
    "h3",       "h4",         "h5",         "h6",      "header",  "hgroup", "hr",      "i",
    "img",      "ins",        "kbd",        "li",      "map",     "mark",   "nav",     "ol",
    "p",        "pre",        "q",          "rp",      "rt",      "rtc",    "ruby",    "s",
    "samp",     "small",      "span",       "strike",  "strong",  "sub",    "summary", "sup",
    "table",    "tbody",      "td",         "tfoot",   "th",      "thead",  "time",    "tr",
    "tt",       "u",          "ul",         "var",     "wbr"};

constexpr std::string_view kAttributes[] = {
    "lang",    "title",   "style",   "class",    "align",    "valign",      "bgcolor",
    "width",   "height",  "dir",     "href",     "hreflang", "name",        "cite",
    "char",    "charoff", "span",    "datetime", "color",    "face",        "size",
    "alt",     "src",     "border",  "start",    "summary",  "cellpadding", "cellspacing",
    "colspan", "headers", "rowspan", "nowrap",   "scope",    "rel"};

template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view s) {
  for (std::string_view n : names) {
    if (n == s) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// The value as a browser reads it: the references the serialiser writes are decoded.
std::string unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) __builtin_trap();
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "nbsp") {
      out += ' ';
    } else if (name.starts_with('#')) {
      unsigned n = 0;
      for (char c : name.substr(1)) n = n * 10 + static_cast<unsigned>(c - '0');
      out += n < 0x80 ? static_cast<char>(n) : '?';
    } else {
      __builtin_trap();  // the serialiser writes no other reference
    }
    i = semi;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A lowercased declaration list as CSS reads it, without white space. An escape ("\69", "\i")
// stands for a character of a name, so a letter, digit or dash stays itself and anything else
// becomes "_": an escaped ";", ":" or quote separates nothing, as in a browser.
std::string css_flat(std::string_view v) {
  auto name_char = [](uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
  };
  std::string flat;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c != '\\') {
      if (!is_css_space(c)) flat += c;
      continue;
    }
    if (i + 1 >= v.size() || v[i + 1] == '\n' || v[i + 1] == '\r' || v[i + 1] == '\f') continue;
    if (hex_value(v[i + 1]) < 0) {
      char e = v[++i];
      flat += name_char(static_cast<unsigned char>(e)) ? e : '_';
      continue;
    }
    uint32_t cp = 0;
    std::size_t j = i + 1;
    for (int n = 0; n < 6 && j < v.size() && hex_value(v[j]) >= 0; ++n, ++j) {
      cp = cp * 16 + static_cast<uint32_t>(hex_value(v[j]));
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    flat += name_char(cp) ? static_cast<char>(cp) : '_';
    i = j - 1;  // the white space that may end the escape is dropped with all others
  }
  return flat;
}

// A URL as a browser reads it: leading C0 controls and spaces dropped, tabs and line breaks
// inside removed.
std::string url_as_read(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && static_cast<unsigned char>(v[i]) <= 0x20) ++i;
  std::string flat;
  for (char c : v.substr(i)) {
    if (c != '\t' && c != '\n' && c != '\r') flat += c;
  }
  return flat;
}

void check_value(std::string_view attr, std::string_view raw) {
  std::string v = lower(unescape(raw));
  if (attr == "href" &&
      !starts_with_any(url_as_read(v), {"http:", "https:", "mailto:", "tel:", "cid:"})) {
    __builtin_trap();
  }
  if (attr == "src" && !starts_with_any(url_as_read(v), {"cid:", "data:image/", "x-remote:http://",
                                                         "x-remote:https://"})) {
    __builtin_trap();
  }
  if (attr == "style") {
    std::string flat = css_flat(v);
    for (std::string_view bad :
         {"expression(", "javascript:", "-moz-binding", "behavior:", "@import", "image-set("}) {
      if (flat.find(bad) != std::string::npos) __builtin_trap();
    }
    // Declarations start at the beginning and after each ";" outside strings and brackets: a
    // ";" inside a function's parentheses belongs to its value, as CSS reads it.
    char quote = 0;
    std::string open;  // the closers the open brackets wait for; another closer closes nothing
    for (std::size_t i = 0; i <= flat.size(); ++i) {
      if (i == 0 || (flat[i - 1] == ';' && !quote && open.empty())) {
        std::string_view d = std::string_view(flat).substr(i);
        if (starts_with_any(d, {"position:fixed", "position:sticky", "z-index:"})) {
          __builtin_trap();
        }
      }
      if (i == flat.size()) break;
      if (quote && flat[i] == quote) {
        quote = 0;
      } else if (!quote && (flat[i] == '"' || flat[i] == '\'')) {
        quote = flat[i];
      } else if (!quote && (flat[i] == '(' || flat[i] == '[' || flat[i] == '{')) {
        open += flat[i] == '(' ? ')' : flat[i] == '[' ? ']' : '}';
      } else if (!quote && !open.empty() && flat[i] == open.back()) {
        open.pop_back();
      }
    }
    for (std::size_t at = flat.find("url("); at != std::string::npos;
         at = flat.find("url(", at + 1)) {
      std::size_t p = at + 4;
      while (p < flat.size() && (flat[p] == '"' || flat[p] == '\'')) ++p;
      if (!starts_with_any(std::string_view(flat).substr(p), {"cid:", "data:image/"})) {
        __builtin_trap();
      }
    }
  }
  if (attr == "class" && (v.starts_with("vorel-") || v.find(" vorel-") != std::string::npos)) {
    __builtin_trap();
  }
}

// Reads the output as the serialiser writes it: every "<" opens a tag, every attribute is
// ` name="value"` and no value holds a double quote.
void check_form(std::string_view html) {
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i < html.size() && html[i] == '/') ++i;
    std::size_t name_end = html.find_first_of(" >", i);
    if (name_end == std::string_view::npos) __builtin_trap();
    if (!one_of(kElements, html.substr(i, name_end - i))) __builtin_trap();
    i = name_end;
    while (html[i] == ' ') {
      std::size_t eq = html.find("=\"", i);
      if (eq == std::string_view::npos) __builtin_trap();
      std::string_view attr = html.substr(i + 1, eq - i - 1);
      if (!one_of(kAttributes, attr)) __builtin_trap();
      std::size_t close = html.find('"', eq + 2);
      if (close == std::string_view::npos) __builtin_trap();
      std::string_view value = html.substr(eq + 2, close - eq - 2);
      if (value.find_first_of("<>") != std::string_view::npos) __builtin_trap();
      check_value(attr, value);
      i = close + 1;
    }
    if (html[i] != '>') __builtin_trap();
  }
}

std::string without_remote_sources(std::string_view html) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = html.find(" src=\"x-remote:", pos)) != std::string_view::npos;) {
    out.append(html.substr(pos, at - pos));
    pos = html.find('"', at + 6) + 1;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const vorel::render::Sanitizer sanitizer = vorel::render::sanitizer();
  std::string once = sanitizer.clean(html);
  check_form(once);
  if (sanitizer.clean(once) != without_remote_sources(once)) __builtin_trap();
  vorel::render::dark_attribute_rules(once, "#m1");
  return 0;
}
