// The markup parser and its three renderings. Lines are parsed one by one as sequences of
// characters (not bytes); the text of every run is copied from the line's own bytes, so invalid
// UTF-8 passes through unchanged.
#include "core/content/rich/rich.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>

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

// The lines of a text one by one, as split_lines gives them, without a list of them all.
template <class F>
void each_line(std::string_view text, F&& f) {
  for (size_t pos = 0;;) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// One line decoded into characters, with where each one lies in the line's bytes and the
// bracket pairs and parenthesis positions that link parsing looks up. A line of mail may be
// megabytes long, so what it keeps stays within a few bytes a character: an ASCII line is read
// from its own bytes, the brackets, parentheses and spaces are kept as lists of their own
// positions, and every position takes 32 bits (inline_spans reads no markup in a longer line).
class Line {
 public:
  using Pos = uint32_t;
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMostChars = UINT32_MAX - 2;

  explicit Line(std::string_view bytes) : bytes_(bytes) {
    ascii_ = std::all_of(bytes.begin(), bytes.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii_) {
      char32_t c = 0;
      size_t chars = 0;
      for (size_t i = 0; i < bytes.size(); ++chars) i += text::decode(bytes, i, c);
      offsets_.reserve(chars + 1);
      for (size_t i = 0; i < bytes.size();) {
        offsets_.push_back(static_cast<Pos>(i));
        i += text::decode(bytes, i, c);
      }
      offsets_.push_back(static_cast<Pos>(bytes.size()));
    }
  }

  // The emphasis markers that look for a closer further on the line.
  enum Closer { kStar, kStars, kUnderscore, kTildes, kClosers };

  size_t size() const { return ascii_ ? bytes_.size() : offsets_.size() - 1; }
  // A line that is not ASCII keeps where each character starts and decodes it when asked, which
  // holds four bytes a character rather than eight.
  char32_t at(size_t i) const {
    if (ascii_) return static_cast<char32_t>(static_cast<unsigned char>(bytes_[i]));
    char32_t c = 0;
    text::decode(bytes_, offsets_[i], c);
    return c;
  }
  std::string_view bytes(size_t from, size_t to) const {
    if (ascii_) return bytes_.substr(from, to - from);
    return bytes_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }
  // The "]" closing the "[" at i, counting nesting and skipping escaped characters.
  size_t match(size_t i) const {
    index();
    auto it = std::lower_bound(match_.begin(), match_.end(), std::pair<Pos, Pos>(i, 0));
    return it != match_.end() && it->first == i ? it->second : kNone;
  }
  size_t next_paren(size_t from) const {
    index();
    return first_from(parens_, from);
  }
  bool has_space(size_t from, size_t to) const {
    index();
    return first_from(spaces_, from) < to;
  }

  // The closer of that kind that a walk from `from` to the line's end reaches first: a walk that
  // skips a backslash with the character after it, and for a single "*" skips "**" as a whole.
  // A closer is the marker at a position whose preceding character is not whitespace. Every
  // marker of a line asks, so the walks are made once for the whole line, from its end: a line of
  // markers without closers costs one pass, not one pass per marker. A label's part of the line
  // ends before a "]", which neither the walks nor a marker can take as theirs, so its walks are
  // the line's walks cut at the label's end.
  size_t closer_from(Closer kind, size_t from) const {
    Walk& walk = closers_[kind];
    if (walk.codes.empty()) walk = walks(kind);
    const size_t block = from / kBlock;
    switch (const uint8_t code = walk.codes[from]) {
      case kNoCloser:
        return kNone;
      case kAsBlockStart:
        return walk.next_starts[block + 1].first;
      case kAsAfterBlockStart:
        return walk.next_starts[block + 1].second;
      default:
        return block * kBlock + code;
    }
  }

 private:
  static constexpr Pos kNoPos = UINT32_MAX;

  // A walk's answer for every position, one byte each: the closer's offset within the position's
  // block of kBlock positions, or, for a closer in a later block, which of the two positions the
  // walk enters the next block by (it moves one or two at a time), whose answers each block keeps
  // in full.
  static constexpr size_t kBlock = 253;
  static constexpr uint8_t kNoCloser = 253, kAsBlockStart = 254, kAsAfterBlockStart = 255;
  struct Walk {
    std::vector<uint8_t> codes;
    std::vector<std::pair<Pos, Pos>> next_starts;  // per block, the answers at its first two
  };

  // The brackets' pairs and the parentheses and spaces, for links; a line without "](" never
  // asks, so they are found on the first look-up.
  void index() const {
    if (indexed_) return;
    indexed_ = true;
    const size_t n = size();
    size_t brackets = 0, parens = 0, spaces = 0;
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = at(i);
      brackets += c == '[';
      parens += c == ')';
      spaces += text::is_space(c) ? 1 : 0;
    }
    std::vector<Pos> open;
    open.reserve(brackets);
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = at(i);
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        open.push_back(static_cast<Pos>(i));
      } else if (c == ']' && !open.empty()) {
        if (match_.empty()) match_.reserve(open.size());
        match_.emplace_back(open.back(), static_cast<Pos>(i));
        open.pop_back();
      }
    }
    std::sort(match_.begin(), match_.end());
    parens_.reserve(parens);
    spaces_.reserve(spaces);
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = at(i);
      if (c == ')') parens_.push_back(static_cast<Pos>(i));
      if (text::is_space(c)) spaces_.push_back(static_cast<Pos>(i));
    }
  }

  static size_t first_from(const std::vector<Pos>& positions, size_t from) {
    auto it = std::lower_bound(positions.begin(), positions.end(), from);
    return it == positions.end() ? kNone : *it;
  }

  Walk walks(Closer kind) const {
    const size_t n = size();
    const char32_t c = kind == kUnderscore ? U'_' : kind == kTildes ? U'~' : U'*';
    const bool pair = kind == kStars || kind == kTildes;
    auto paired = [&](size_t p) { return p + 1 < n && at(p) == c && at(p + 1) == c; };
    Walk walk;
    walk.codes.resize(n);
    walk.next_starts.assign(n / kBlock + 2, {kNoPos, kNoPos});
    // The answers at p + 1 and p + 2, in full and as codes of p's block.
    struct Answer {
      Pos at = kNoPos;
      uint8_t code = kNoCloser;
    };
    Answer one, two;
    for (size_t p = n; p-- > 0;) {
      if ((p + 1) % kBlock == 0) {
        const size_t next = (p + 1) / kBlock;
        walk.next_starts[next] = {one.at, two.at};
        one.code = one.at == kNoPos ? kNoCloser : kAsBlockStart;
        two.code = two.at == kNoPos ? kNoCloser : kAsAfterBlockStart;
      }
      const bool closes = p > 0 && !text::is_space(at(p - 1));
      const char32_t here = at(p);
      const Answer self{static_cast<Pos>(p), static_cast<uint8_t>(p % kBlock)};
      Answer answer;
      if (here == '\\') {
        answer = two;
      } else if (kind == kStar && here == '*') {
        answer = paired(p) ? two : closes ? self : one;
      } else {
        const bool same = pair ? paired(p) : here == c;
        answer = same && closes ? self : one;
      }
      walk.codes[p] = answer.code;
      two = one;
      one = answer;
    }
    return walk;
  }

  std::string_view bytes_;
  bool ascii_ = true;
  std::vector<Pos> offsets_;  // only for a line that is not ASCII
  mutable bool indexed_ = false;
  mutable std::vector<std::pair<Pos, Pos>> match_;  // sorted by the "["
  mutable std::vector<Pos> parens_;
  mutable std::vector<Pos> spaces_;
  mutable Walk closers_[kClosers];
};

// Where the runs of a line go as they are made: the HTML of a line is written run by run, so that
// a line of countless runs holds one at a time.
using SpanSink = std::function<void(const Run&)>;

// Parses the characters [begin, end) of line as a line of its own. A link's label is parsed as a
// line of its own too, in the link's style; the labels being parsed are kept on a stack rather
// than by recursion, so that a line of thousands of nested links cannot exhaust the stack. Each
// label on the stack takes a few dozen bytes: its style names its link by where the target lies in
// the line, and the open markers of every label share one stack.
class InlineParser {
 public:
  InlineParser(const Line& line, size_t begin, size_t end, const Run& style, const SpanSink& out)
      : line_(line), out_(out), base_(style) {
    const Style given{style.bold, style.italic, style.strike, style.link ? kBaseLink : kNoLink, 0};
    open(begin, end, given);
  }

  void run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.at >= f.end) {
        flush();
        marks_.resize(f.marks_from);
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
          f.at = static_cast<Pos>(i + 2);
        } else {
          buffer_ += '\\';
          f.at = static_cast<Pos>(i + 1);
        }
      } else if (c == '*' || c == '_' || c == '~') {
        f.at = static_cast<Pos>(marker(i));
      } else {
        buffer_ += line_.bytes(i, i + 1);
        f.at = static_cast<Pos>(i + 1);
      }
    }
  }

 private:
  using Pos = Line::Pos;
  static constexpr Pos kNoLink = UINT32_MAX;
  static constexpr Pos kBaseLink = UINT32_MAX - 1;  // the link of the style the line starts in

  struct Style {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    Pos link_from = kNoLink;  // the target's characters in the line
    Pos link_to = 0;
  };

  struct Frame {
    Pos at;
    Pos begin;
    Pos end;
    Style start;
    Style current;
    Pos marks_from;  // where this label's open markers start in marks_
  };

  static bool& flag(Style& style, Mark mark) {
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

  void open(size_t begin, size_t end, Style style) {
    frames_.push_back(Frame{static_cast<Pos>(begin), static_cast<Pos>(begin), static_cast<Pos>(end),
                            style, style, static_cast<Pos>(marks_.size())});
  }

  bool has_marks() const { return marks_.size() > top().marks_from; }

  Frame& top() { return frames_.back(); }
  const Frame& top() const { return frames_.back(); }

  void flush() {
    if (buffer_.empty()) return;
    const Style& style = top().current;
    Run run{.text = buffer_, .bold = style.bold, .italic = style.italic, .strike = style.strike};
    if (style.link_from == kBaseLink)
      run.link = base_.link;
    else if (style.link_from != kNoLink)
      run.link = line_.bytes(style.link_from, style.link_to);
    out_(run);
    buffer_.clear();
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
        Style style = top().current;
        style.link_from = static_cast<Pos>(target_begin);
        style.link_to = static_cast<Pos>(paren);
        top().at = static_cast<Pos>(paren + 1);
        // A label that ends with this link is done: its frame goes before the link's label opens,
        // so that links nested one in the next hold one frame, not one per level.
        if (top().at >= top().end) {
          marks_.resize(top().marks_from);
          frames_.pop_back();
        }
        open(i + 1, close, style);
        return;
      }
    }
    buffer_ += '[';
    top().at = static_cast<Pos>(i + 1);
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
    if (!intraword) {
      if (has_marks() && marks_.back() == kind && prev && !text::is_space(*prev)) {
        flush();
        marks_.pop_back();
        flag(top().current, kind) = flag(top().start, kind);
        return i + len;
      }
      // "***" after an open italic reads as "*" then "**": the three stars written around a bold
      // italic run close both marks, rather than opening bold again when more bold follows later
      // in the line or leaving "**" as text.
      if (kind == Mark::Bold && has_marks() && marks_.back() == Mark::Italic && prev &&
          !text::is_space(*prev) && i + 2 < end && line_.at(i + 2) == '*') {
        flush();
        marks_.pop_back();
        flag(top().current, Mark::Italic) = flag(top().start, Mark::Italic);
        return i + 1;
      }
      if (next && !text::is_space(*next) && has_closer(i, c, len)) {
        flush();
        marks_.push_back(kind);
        flag(top().current, kind) = true;
        return i + len;
      }
    }
    buffer_ += static_cast<char>(c);
    return i + 1;
  }

  const Line& line_;
  const SpanSink& out_;
  std::string buffer_;
  const Run& base_;
  // A deque grows without moving what it holds: a stack of thousands of labels is never held
  // twice while it grows.
  std::deque<Frame> frames_;
  std::vector<Mark> marks_;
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

// Where HTML is written: a string, or a count of its bytes, so that a body's HTML can be measured
// first and then written into a string of that size, never regrown.
class Length {
 public:
  Length& operator+=(char) {
    ++size_;
    return *this;
  }
  Length& operator+=(std::string_view s) {
    size_ += s.size();
    return *this;
  }
  size_t size() const { return size_; }
  void resize(size_t size) { size_ = size; }

 private:
  size_t size_ = 0;
};

// & < > and the double quote as character references, appended to `out`.
template <class Out>
void append_escaped(Out& out, std::string_view text) {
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
}

// Plain text with every http:// and https:// address made a link, appended to `out`.
template <class Out>
void append_autolinked(Out& out, std::string_view text) {
  size_t pos = 0;
  // Each scheme's next place is looked for again only once the text has been read past it: a
  // text of many "http://" and no "https://" is searched once for the latter, not once per address.
  size_t https = text.find("https://"), http = text.find("http://");
  for (;;) {
    if (https != std::string_view::npos && https < pos) https = text.find("https://", pos);
    if (http != std::string_view::npos && http < pos) http = text.find("http://", pos);
    size_t start = std::min(https, http);
    if (start == std::string_view::npos) break;
    append_escaped(out, text.substr(pos, start - pos));
    size_t end = start;
    while (end < text.size()) {
      char32_t c = 0;
      size_t n = text::decode(text, end, c);
      if (text::is_space(c) || c == '<' || c == '>' || c == '"') break;
      end += n;
    }
    while (end > start && std::string_view("),.:;!?").find(text[end - 1]) != std::string_view::npos)
      --end;
    const std::string_view address = text.substr(start, end - start);
    out += "<a href=\"";
    append_escaped(out, address);
    out += "\">";
    append_escaped(out, address);
    out += "</a>";
    pos = end;
  }
  append_escaped(out, text.substr(pos));
}

// The runs of one line, each handed to `out` as it is made.
void each_span(std::string_view line, const Run& style, const SpanSink& out) {
  if (line.size() > Line::kMostChars) {
    Run plain = style;
    plain.text = line;
    out(plain);
    return;
  }
  Line chars(line);
  InlineParser(chars, 0, chars.size(), style, out).run();
}

// The HTML of one line's inline content appended to `out`, run by run; whether it holds nothing
// but whitespace. The runs of one label share one link: a label of many styled runs is one
// anchor, so its target is written once and not once per run.
template <class Out>
bool append_inline_html(Out& out, std::string_view line) {
  bool ink = false;
  std::optional<std::string_view> anchor;  // the link whose anchor is open
  const auto same = [](std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
  };
  each_span(line, {}, [&](const Run& run) {
    if (anchor && !(run.link && same(*anchor, *run.link))) {
      out += "</a>";
      anchor.reset();
    }
    if (run.link && !anchor) {
      out += "<a href=\"";
      append_escaped(out, *run.link);
      out += "\">";
      anchor = run.link;
    }
    ink = ink || run.link || run.bold || run.italic || run.strike || !text::trim(run.text).empty();
    if (run.strike) out += "<s>";
    if (run.bold) out += "<b>";
    if (run.italic) out += "<i>";
    if (run.link)
      append_escaped(out, run.text);
    else
      append_autolinked(out, run.text);
    if (run.italic) out += "</i>";
    if (run.bold) out += "</b>";
    if (run.strike) out += "</s>";
  });
  if (anchor) out += "</a>";
  return !ink;
}

// Appends the blocks' HTML to `out`, line by line: a line's quote depth is the number of quote
// prefixes before it (at most kMaxQuoteDepth + 1, past which the rest is the line's text as
// written), consecutive lines share the blockquotes of the lesser depth, and within one depth
// consecutive list lines of one kind share their list. Nothing of the markup is copied, so a
// quote of thousands of levels or lines costs its HTML and no more.
template <class Out>
void render_blocks(std::string_view markup, Out& out) {
  constexpr int kDeepest = kMaxQuoteDepth + 1;
  int depth = 0;
  std::optional<BlockKind> list;  // the list open at `depth`
  auto close_list = [&] {
    if (list) out += *list == BlockKind::Bulleted ? "</ul>" : "</ol>";
    list.reset();
  };
  each_line(markup, [&](std::string_view line) {
    int d = 0;
    std::pair<BlockKind, std::string_view> read = classify(line);
    while (read.first == BlockKind::Quote && d < kDeepest) {
      line = read.second;
      ++d;
      if (d < kDeepest) read = classify(line);
    }
    if (d != depth) {
      close_list();
      for (; depth > d; --depth) out += "</blockquote>";
      for (; depth < d; ++depth) out += "<blockquote style=\"" + std::string(kQuoteStyle) + "\">";
    }
    if (d == kDeepest) {
      out += "<div>";
      append_inline_html(out, line);
      out += "</div>";
      return;
    }
    const auto [kind, content] = read;
    if (kind != list) close_list();
    if (kind == BlockKind::Paragraph) {
      out += "<div>";
      const size_t from = out.size();
      if (append_inline_html(out, content)) {
        out.resize(from);
        out += "<br>";
      }
      out += "</div>";
      return;
    }
    if (!list) out += kind == BlockKind::Bulleted ? "<ul>" : "<ol>";
    list = kind;
    out += "<li>";
    append_inline_html(out, content);
    out += "</li>";
  });
  close_list();
  for (; depth > 0; --depth) out += "</blockquote>";
}

}  // namespace

Span Run::span() const {
  Span out{.text = std::string(text), .bold = bold, .italic = italic, .strike = strike};
  if (link) out.link = std::string(*link);
  return out;
}

Run Runs::operator[](size_t i) const {
  if (whole_) return Run{.text = text_};
  const Entry& e = entries_[i];
  const uint32_t from = i == 0 ? 0 : entries_[i - 1].end;
  Run run{.text = std::string_view(text_).substr(from, e.end - from),
          .bold = (e.tag & kBold) != 0,
          .italic = (e.tag & kItalic) != 0,
          .strike = (e.tag & kStrike) != 0};
  if (const uint32_t n = e.tag >> kStyleBits; n != 0) {
    const Target& t = targets_[n - 1];
    run.link = std::string_view(links_).substr(t.from, t.size);
  }
  return run;
}

std::vector<Span> Runs::copies() const {
  std::vector<Span> out;
  out.reserve(size());
  for (const Run& run : *this) out.push_back(run.span());
  return out;
}

uint32_t Runs::target(std::string_view link) {
  const char* at = link.data();
  const std::less<const char*> before;
  while (!open_targets_.empty() && before(open_targets_.back().first, at)) open_targets_.pop_back();
  if (!open_targets_.empty() && open_targets_.back().first == at) {
    const uint32_t n = open_targets_.back().second;
    if (targets_[n - 1].size == link.size()) return n;
  }
  targets_.push_back(
      Target{static_cast<uint32_t>(links_.size()), static_cast<uint32_t>(link.size())});
  links_ += link;
  const auto n = static_cast<uint32_t>(targets_.size());
  open_targets_.emplace_back(at, n);
  return n;
}

void Runs::push(const Run& run) {
  if (run.text.empty()) return;
  const uint32_t style =
      (run.bold ? kBold : 0) | (run.italic ? kItalic : 0) | (run.strike ? kStrike : 0);
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    const Run before = (*this)[entries_.size() - 1];
    if ((last.tag & ((1u << kStyleBits) - 1)) == style && before.link == run.link) {
      text_ += run.text;
      last.end = static_cast<uint32_t>(text_.size());
      return;
    }
  }
  const uint32_t link = run.link ? target(*run.link) : 0;
  text_ += run.text;
  entries_.push_back(Entry{static_cast<uint32_t>(text_.size()), style | (link << kStyleBits)});
}

std::vector<Span> inline_spans(std::string_view line, const Span& style) {
  std::vector<Span> out;
  Run given{.bold = style.bold, .italic = style.italic, .strike = style.strike};
  if (style.link) given.link = *style.link;
  each_span(line, given, [&](const Run& run) { out.push_back(run.span()); });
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

Runs spans(std::string_view markup) {
  Runs runs;
  // Offsets and link numbers are 32 bits wide, the style taking three of the latter; every link
  // takes at least four bytes of markup, so a body below 2 GiB fits both.
  if (markup.size() > INT32_MAX) {
    runs.text_ = std::string(markup);
    runs.whole_ = true;
    return runs;
  }
  bool first = true;
  const Run plain;
  each_line(markup, [&](std::string_view line) {
    if (!first) runs.push(Run{.text = "\n"});
    first = false;
    each_span(line, plain, [&](const Run& run) { runs.push(run); });
  });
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
  append_escaped(out, text);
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
  append_inline_html(out, line);
  return out;
}

std::string blocks(std::string_view markup) {
  // Measured first: a body's HTML is several times its size, and a string grown by doubling
  // would hold up to three times that while it grows.
  Length length;
  render_blocks(markup, length);
  std::string out;
  out.reserve(length.size());
  render_blocks(markup, out);
  return out;
}

std::string to_html(std::string_view markup) {
  const std::string open = "<div style=\"" + std::string(kFontStyle) + "\">";
  Length length;
  render_blocks(markup, length);
  std::string out;
  out.reserve(open.size() + length.size() + 6);
  out += open;
  render_blocks(markup, out);
  out += "</div>";
  return out;
}

std::string to_text(std::string_view markup) {
  std::string out;
  // The label being written and where its text starts in out: its target follows the whole
  // label, once, however many styles the label's runs have.
  std::optional<std::string_view> label;
  size_t label_from = 0;
  const auto end_label = [&] {
    if (!label) return;
    const std::string_view text = std::string_view(out).substr(label_from);
    std::string_view target = *label;
    while (target.starts_with("mailto:")) target.remove_prefix(7);
    if (*label != text && target != text) {
      out += " (";
      out += *label;
      out += ")";
    }
    label.reset();
  };
  bool first = true;
  each_line(markup, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    each_span(line, {}, [&](const Run& run) {
      const bool same = label && run.link && label->data() == run.link->data() &&
                        label->size() == run.link->size();
      if (!same) end_label();
      if (run.link && !label) {
        label = run.link;
        label_from = out.size();
      }
      out += run.text;
    });
    end_label();
  });
  return out;
}

}  // namespace vorel::rich
