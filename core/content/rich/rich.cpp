// The markup parser and its three renderings. Lines are parsed one by one as sequences of
// characters (not bytes); the text of every run is copied from the line's own bytes, so invalid
// UTF-8 passes through unchanged.
#include "core/content/rich/rich.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "core/base/text/unicode.h"

namespace vorel::rich {
namespace {

constexpr std::string_view kQuoteStyle =
    "margin: 0 0 0 0.8ex; border-left: 1px solid #ccc; padding-left: 1ex; color: #555";
constexpr std::string_view kFontStyle =
    "font-family: -apple-system, Helvetica, Arial, sans-serif; font-size: 14px; line-height: 1.5";
// Quotes nest by recursion; a line of thousands of ">" from a quoted mail must not exhaust the
// stack or take quadratic time, so deeper levels render as plain paragraph lines.
constexpr int kMaxQuoteDepth = 100;

bool is_escapable(char32_t c) {
  return c == '*' || c == '[' || c == '\\' || c == ']' || c == '_' || c == '~';
}

bool is_alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// One line decoded into characters, with where each one lies in the line's bytes and the
// bracket pairs and parenthesis positions that link parsing looks up.
class Line {
 public:
  explicit Line(std::string_view bytes) : bytes_(bytes) {
    for (size_t i = 0; i < bytes.size();) {
      char32_t c = 0;
      size_t n = text::decode(bytes, i, c);
      chars_.push_back(c);
      offsets_.push_back(i);
      i += n;
    }
    offsets_.push_back(bytes.size());
    size_t n = chars_.size();
    match_.assign(n, kNone);
    std::vector<size_t> open;
    for (size_t i = 0; i < n; ++i) {
      if (chars_[i] == '\\') {
        ++i;
      } else if (chars_[i] == '[') {
        open.push_back(i);
      } else if (chars_[i] == ']' && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
    next_paren_.assign(n + 1, kNone);
    spaces_before_.assign(n + 1, 0);
    for (size_t i = n; i-- > 0;) next_paren_[i] = chars_[i] == ')' ? i : next_paren_[i + 1];
    for (size_t i = 0; i < n; ++i)
      spaces_before_[i + 1] = spaces_before_[i] + (text::is_space(chars_[i]) ? 1 : 0);
  }

  static constexpr size_t kNone = SIZE_MAX;

  // The emphasis markers that look for a closer further on the line.
  enum Closer { kStar, kStars, kUnderscore, kTildes, kClosers };

  size_t size() const { return chars_.size(); }
  char32_t at(size_t i) const { return chars_[i]; }
  std::string_view bytes(size_t from, size_t to) const {
    return bytes_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }
  // The "]" closing the "[" at i, counting nesting and skipping escaped characters.
  size_t match(size_t i) const { return match_[i]; }
  size_t next_paren(size_t from) const { return next_paren_[from]; }
  bool has_space(size_t from, size_t to) const {
    return spaces_before_[to] != spaces_before_[from];
  }

  // The closer of that kind that a walk from `from` to the line's end reaches first: a walk that
  // skips a backslash with the character after it, and for a single "*" skips "**" as a whole.
  // A closer is the marker at a position whose preceding character is not whitespace. Every
  // marker of a line asks, so the walks are made once for the whole line, from its end: a line of
  // markers without closers costs one pass, not one pass per marker. A label's part of the line
  // ends before a "]", which neither the walks nor a marker can take as theirs, so its walks are
  // the line's walks cut at the label's end.
  size_t closer_from(Closer kind, size_t from) const {
    std::vector<size_t>& walk = closers_[kind];
    if (walk.empty()) walk = walks(kind);
    return walk[from];
  }

 private:
  std::vector<size_t> walks(Closer kind) const {
    const size_t n = chars_.size();
    const char32_t c = kind == kUnderscore ? U'_' : kind == kTildes ? U'~' : U'*';
    const bool pair = kind == kStars || kind == kTildes;
    auto paired = [&](size_t p) { return p + 1 < n && chars_[p] == c && chars_[p + 1] == c; };
    std::vector<size_t> walk(n + 2, kNone);
    for (size_t p = n; p-- > 0;) {
      const bool closes = p > 0 && !text::is_space(chars_[p - 1]);
      if (chars_[p] == '\\') {
        walk[p] = walk[p + 2];
      } else if (kind == kStar && chars_[p] == '*') {
        walk[p] = paired(p) ? walk[p + 2] : closes ? p : walk[p + 1];
      } else {
        const bool same = pair ? paired(p) : chars_[p] == c;
        walk[p] = same && closes ? p : walk[p + 1];
      }
    }
    return walk;
  }

  std::string_view bytes_;
  std::vector<char32_t> chars_;
  std::vector<size_t> offsets_;
  std::vector<size_t> match_;
  std::vector<size_t> next_paren_;
  std::vector<size_t> spaces_before_;
  mutable std::vector<size_t> closers_[kClosers];
};

bool& flag(Span& style, Mark mark) {
  switch (mark) {
    case Mark::Bold:
      return style.bold;
    case Mark::Italic:
      return style.italic;
    case Mark::Strike:
      break;
  }
  return style.strike;
}

// Parses the characters [begin, end) of line as a line of its own. A link's label is parsed as a
// line of its own too, in the link's style; the labels being parsed are kept on a stack rather
// than by recursion, so that a line of thousands of nested links cannot exhaust the stack.
class InlineParser {
 public:
  InlineParser(const Line& line, size_t begin, size_t end, const Span& style,
               std::vector<Span>& out)
      : line_(line), out_(out) {
    open(begin, end, style);
  }

  void run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.at >= f.end) {
        flush();
        frames_.pop_back();
        continue;
      }
      const size_t i = f.at;
      char32_t c = line_.at(i);
      if (c == '[') {
        bracket(i);
      } else if (c == '\\') {
        if (i + 1 < f.end && is_escapable(line_.at(i + 1))) {
          buffer_ += line_.bytes(i + 1, i + 2);
          f.at = i + 2;
        } else {
          buffer_ += '\\';
          f.at = i + 1;
        }
      } else if (c == '*' || c == '_' || c == '~') {
        f.at = marker(i);
      } else {
        buffer_ += line_.bytes(i, i + 1);
        f.at = i + 1;
      }
    }
  }

 private:
  struct Frame {
    size_t at;
    size_t begin;
    size_t end;
    Span start;
    Span current;
    std::vector<Mark> marks;
  };

  void open(size_t begin, size_t end, Span style) {
    style.text.clear();
    frames_.push_back(Frame{begin, begin, end, style, style, {}});
  }

  Frame& top() { return frames_.back(); }
  const Frame& top() const { return frames_.back(); }

  void flush() {
    if (buffer_.empty()) return;
    Span span = top().current;
    span.text = std::move(buffer_);
    buffer_.clear();
    out_.push_back(std::move(span));
  }

  // A link "[label](target)" starting at i, or a plain "["; sets where to go on.
  void bracket(size_t i) {
    const size_t end = top().end;
    size_t close = line_.match(i);
    if (close != Line::kNone && close < end && close + 1 < end && line_.at(close + 1) == '(') {
      size_t target_begin = close + 2;
      size_t paren = target_begin <= end ? line_.next_paren(target_begin) : Line::kNone;
      if (paren != Line::kNone && paren < end && paren > target_begin &&
          !line_.has_space(target_begin, paren)) {
        flush();
        Span style = top().current;
        style.link = std::string(line_.bytes(target_begin, paren));
        top().at = paren + 1;
        open(i + 1, close, std::move(style));
        return;
      }
    }
    buffer_ += '[';
    top().at = i + 1;
  }

  std::optional<char32_t> char_at(size_t i) const {
    if (i < top().begin || i >= top().end) return std::nullopt;
    return line_.at(i);
  }

  bool is_pair(size_t p, char32_t c) const {
    return p + 1 < top().end && line_.at(p) == c && line_.at(p + 1) == c;
  }

  // Whether a marker of kind `c` and length `len` at i has a closer further on: the walk from its
  // content, where the content's first character cannot close, reaches a closer before the end.
  bool has_closer(size_t i, char32_t c, size_t len) const {
    const size_t begin = top().begin, end = top().end;
    size_t content = i + len;
    if ((i - begin) + 2 * len > end - begin) return false;
    Line::Closer kind = c == '_'   ? Line::kUnderscore
                        : c == '~' ? Line::kTildes
                        : len == 2 ? Line::kStars
                                   : Line::kStar;
    size_t next = content + 1;
    if (line_.at(content) == '\\' || (kind == Line::kStar && is_pair(content, '*')))
      next = content + 2;
    if (next >= end) return false;
    return line_.closer_from(kind, next) < end;
  }

  size_t marker(size_t i) {
    char32_t c = line_.at(i);
    size_t len = 1;
    Mark kind = Mark::Italic;
    if (c == '*' && is_pair(i, '*')) {
      len = 2;
      kind = Mark::Bold;
    } else if (c == '~') {
      if (!is_pair(i, '~')) {
        buffer_ += '~';
        return i + 1;
      }
      len = 2;
      kind = Mark::Strike;
    }
    const size_t end = top().end;
    auto prev = i > top().begin ? char_at(i - 1) : std::nullopt;
    auto next = char_at(i + len);
    bool intraword = c == '_' && prev && next && is_alnum(*prev) && is_alnum(*next);
    std::vector<Mark>& marks = top().marks;
    if (!intraword) {
      if (!marks.empty() && marks.back() == kind && prev && !text::is_space(*prev)) {
        flush();
        marks.pop_back();
        flag(top().current, kind) = flag(top().start, kind);
        return i + len;
      }
      // "***" after an open italic reads as "*" then "**": the three stars written around a bold
      // italic run close both marks, rather than opening bold again when more bold follows later
      // in the line or leaving "**" as text.
      if (kind == Mark::Bold && !marks.empty() && marks.back() == Mark::Italic && prev &&
          !text::is_space(*prev) && i + 2 < end && line_.at(i + 2) == '*') {
        flush();
        marks.pop_back();
        flag(top().current, Mark::Italic) = flag(top().start, Mark::Italic);
        return i + 1;
      }
      if (next && !text::is_space(*next) && has_closer(i, c, len)) {
        flush();
        marks.push_back(kind);
        flag(top().current, kind) = true;
        return i + len;
      }
    }
    buffer_ += static_cast<char>(c);
    return i + 1;
  }

  const Line& line_;
  std::vector<Span>& out_;
  std::string buffer_;
  std::vector<Frame> frames_;
};

bool same_style(const Span& a, const Span& b) {
  return a.bold == b.bold && a.italic == b.italic && a.strike == b.strike && a.link == b.link;
}

// A link target written into markup: ")" and spaces would end it early.
std::string target_markup(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    if (c == ')')
      out += "%29";
    else if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// One line's kind and the content after its prefix.
std::pair<BlockKind, std::string_view> classify(std::string_view line) {
  if (line.starts_with("> ")) return {BlockKind::Quote, line.substr(2)};
  if (line.starts_with(">")) return {BlockKind::Quote, line.substr(1)};
  if (line.starts_with("- ") || line.starts_with("* "))
    return {BlockKind::Bulleted, line.substr(2)};
  if (line.starts_with("\u2022 ")) return {BlockKind::Bulleted, line.substr(4)};
  size_t point = line.find(". ");
  if (point >= 1 && point <= 3 && point != std::string_view::npos) {
    bool digits = true;
    for (size_t i = 0; i < point; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
    if (digits) return {BlockKind::Numbered, line.substr(point + 2)};
  }
  return {BlockKind::Paragraph, line};
}

// Plain text with every http:// and https:// address made a link.
std::string autolink(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // Each scheme's next place is looked for again only once the text has been read past it: a
  // text of many "http://" and no "https://" is searched once for the latter, not once per address.
  size_t https = text.find("https://"), http = text.find("http://");
  for (;;) {
    if (https != std::string_view::npos && https < pos) https = text.find("https://", pos);
    if (http != std::string_view::npos && http < pos) http = text.find("http://", pos);
    size_t start = std::min(https, http);
    if (start == std::string_view::npos) break;
    out += html_escape(text.substr(pos, start - pos));
    size_t end = start;
    while (end < text.size()) {
      char32_t c = 0;
      size_t n = text::decode(text, end, c);
      if (text::is_space(c) || c == '<' || c == '>' || c == '"') break;
      end += n;
    }
    while (end > start && std::string_view("),.:;!?").find(text[end - 1]) != std::string_view::npos)
      --end;
    std::string address = html_escape(text.substr(start, end - start));
    out += "<a href=\"" + address + "\">" + address + "</a>";
    pos = end;
  }
  out += html_escape(text.substr(pos));
  return out;
}

// Appends the blocks' HTML to `out`: each level of quotes writes into the one text rather than
// returning its own, which every level around it would copy again.
void render_blocks(std::string_view markup, int depth, std::string& out) {
  for (const Block& block : split_blocks(markup)) {
    switch (block.kind) {
      case BlockKind::Paragraph:
        for (const auto& line : block.lines) {
          const std::string html = inline_html(line);
          if (text::trim(html).empty()) {
            out += "<div><br></div>";
          } else {
            out += "<div>";
            out += html;
            out += "</div>";
          }
        }
        break;
      case BlockKind::Bulleted:
      case BlockKind::Numbered: {
        bool bulleted = block.kind == BlockKind::Bulleted;
        out += bulleted ? "<ul>" : "<ol>";
        for (const auto& line : block.lines) {
          out += "<li>";
          out += inline_html(line);
          out += "</li>";
        }
        out += bulleted ? "</ul>" : "</ol>";
        break;
      }
      case BlockKind::Quote: {
        std::string inner;
        for (size_t i = 0; i < block.lines.size(); ++i) {
          if (i > 0) inner += '\n';
          inner += block.lines[i];
        }
        out += "<blockquote style=\"" + std::string(kQuoteStyle) + "\">";
        if (depth < kMaxQuoteDepth) {
          render_blocks(inner, depth + 1, out);
        } else {
          for (auto line : split_lines(inner)) {
            out += "<div>";
            out += inline_html(line);
            out += "</div>";
          }
        }
        out += "</blockquote>";
        break;
      }
    }
  }
}

}  // namespace

std::vector<Span> inline_spans(std::string_view line, const Span& style) {
  Line chars(line);
  std::vector<Span> out;
  InlineParser(chars, 0, chars.size(), style, out).run();
  return out;
}

void push(std::vector<Span>& runs, Span span) {
  if (span.text.empty()) return;
  if (!runs.empty() && same_style(runs.back(), span)) {
    runs.back().text += span.text;
    return;
  }
  runs.push_back(std::move(span));
}

std::vector<Span> spans(std::string_view markup) {
  std::vector<Span> runs;
  bool first = true;
  for (auto line : split_lines(markup)) {
    if (!first) push(runs, Span{.text = "\n"});
    first = false;
    for (auto& span : inline_spans(line)) push(runs, std::move(span));
  }
  return runs;
}

std::string markdown(const std::vector<Span>& input) {
  std::vector<Span> runs;
  for (const auto& span : input) push(runs, span);
  std::string out;
  for (const auto& run : runs) {
    bool first = true;
    for (auto piece : split_lines(run.text)) {
      if (!first) out += '\n';
      first = false;
      size_t lead = piece.find_first_not_of(' ');
      if (lead == std::string_view::npos) {
        out += piece;
        continue;
      }
      size_t last = piece.find_last_not_of(' ');
      std::string core = escape(piece.substr(lead, last + 1 - lead));
      if (run.italic) core = "*" + core + "*";
      if (run.bold) core = "**" + core + "**";
      if (run.strike) core = "~~" + core + "~~";
      if (run.link) {
        core = "[" + core + "](" + target_markup(*run.link) + ")";
      }
      out += piece.substr(0, lead);
      out += core;
      out += piece.substr(last + 1);
    }
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '[' || c == '\\' || c == ']' || c == '_' || c == '~') out += '\\';
    out += c;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<Block> split_blocks(std::string_view markup) {
  std::vector<Block> out;
  for (auto line : split_lines(markup)) {
    auto [kind, content] = classify(line);
    if (out.empty() || out.back().kind != kind) out.push_back(Block{.kind = kind});
    out.back().lines.emplace_back(content);
  }
  return out;
}

std::string inline_html(std::string_view line) {
  std::string out;
  for (const auto& run : inline_spans(line)) {
    std::string html = run.link ? html_escape(run.text) : autolink(run.text);
    if (run.italic) html = "<i>" + html + "</i>";
    if (run.bold) html = "<b>" + html + "</b>";
    if (run.strike) html = "<s>" + html + "</s>";
    if (run.link) html = "<a href=\"" + html_escape(*run.link) + "\">" + html + "</a>";
    out += html;
  }
  return out;
}

std::string blocks(std::string_view markup) {
  std::string out;
  render_blocks(markup, 0, out);
  return out;
}

std::string to_html(std::string_view markup) {
  std::string out = "<div style=\"" + std::string(kFontStyle) + "\">";
  render_blocks(markup, 0, out);
  out += "</div>";
  return out;
}

std::string to_text(std::string_view markup) {
  std::string out;
  bool first = true;
  for (auto line : split_lines(markup)) {
    if (!first) out += '\n';
    first = false;
    for (const auto& run : inline_spans(line)) {
      out += run.text;
      if (!run.link) continue;
      std::string_view target = *run.link;
      while (target.starts_with("mailto:")) target.remove_prefix(7);
      if (*run.link != run.text && target != run.text) out += " (" + *run.link + ")";
    }
  }
  return out;
}

}  // namespace vorel::rich
