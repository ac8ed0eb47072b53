// The sanitiser's walk over gumbo's tree and its HTML5 serialiser. The walk writes output as it
// goes; nothing of the mail's tree survives the call.
#include "core/content/render/sanitise.h"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/render/css.h"
#include "core/content/render/gumbo_guard.h"
#include "core/content/render/room.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOREL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOREL_ASAN 1
#endif
#ifndef VOREL_ASAN
#define VOREL_ASAN 0
#endif
#if VOREL_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace vorel::render {

namespace {

constexpr auto kAllowedElements = std::to_array<GumboTag>({
    GUMBO_TAG_A,        GUMBO_TAG_ABBR,       GUMBO_TAG_ACRONYM,    GUMBO_TAG_AREA,
    GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_B,          GUMBO_TAG_BDI,
    GUMBO_TAG_BDO,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,         GUMBO_TAG_CAPTION,
    GUMBO_TAG_CENTER,   GUMBO_TAG_CITE,       GUMBO_TAG_CODE,       GUMBO_TAG_COL,
    GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA,       GUMBO_TAG_DD,         GUMBO_TAG_DEL,
    GUMBO_TAG_DETAILS,  GUMBO_TAG_DFN,        GUMBO_TAG_DIV,        GUMBO_TAG_DL,
    GUMBO_TAG_DT,       GUMBO_TAG_EM,         GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
    GUMBO_TAG_FONT,     GUMBO_TAG_FOOTER,     GUMBO_TAG_H1,         GUMBO_TAG_H2,
    GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,         GUMBO_TAG_H6,
    GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_HR,         GUMBO_TAG_I,
    GUMBO_TAG_IMG,      GUMBO_TAG_INS,        GUMBO_TAG_KBD,        GUMBO_TAG_LI,
    GUMBO_TAG_MAP,      GUMBO_TAG_MARK,       GUMBO_TAG_NAV,        GUMBO_TAG_OL,
    GUMBO_TAG_P,        GUMBO_TAG_PRE,        GUMBO_TAG_Q,          GUMBO_TAG_RP,
    GUMBO_TAG_RT,       GUMBO_TAG_RTC,        GUMBO_TAG_RUBY,       GUMBO_TAG_S,
    GUMBO_TAG_SAMP,     GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,       GUMBO_TAG_STRIKE,
    GUMBO_TAG_STRONG,   GUMBO_TAG_SUB,        GUMBO_TAG_SUMMARY,    GUMBO_TAG_SUP,
    GUMBO_TAG_TABLE,    GUMBO_TAG_TBODY,      GUMBO_TAG_TD,         GUMBO_TAG_TFOOT,
    GUMBO_TAG_TH,       GUMBO_TAG_THEAD,      GUMBO_TAG_TIME,       GUMBO_TAG_TR,
    GUMBO_TAG_TT,       GUMBO_TAG_U,          GUMBO_TAG_UL,         GUMBO_TAG_VAR,
    GUMBO_TAG_WBR,
});
static_assert(kAllowedElements.size() == 77);

using Names = std::span<const std::string_view>;

constexpr std::string_view kGeneric[] = {"lang",   "title",   "style", "class",  "align",
                                         "valign", "bgcolor", "width", "height", "dir"};
constexpr std::string_view kA[] = {"href", "hreflang", "name"};
constexpr std::string_view kBdo[] = {"dir"};
constexpr std::string_view kBlockquote[] = {"cite"};
constexpr std::string_view kCol[] = {"align", "char", "charoff", "span"};
constexpr std::string_view kEdit[] = {"cite", "datetime"};
constexpr std::string_view kFont[] = {"color", "face", "size"};
constexpr std::string_view kHr[] = {"align", "size", "width"};
constexpr std::string_view kImg[] = {"align", "alt", "height", "src", "width", "border"};
constexpr std::string_view kOl[] = {"start"};
constexpr std::string_view kTable[] = {"align",  "char",        "charoff",     "summary",
                                       "border", "cellpadding", "cellspacing", "background"};
constexpr std::string_view kSection[] = {"align", "char", "charoff"};
constexpr std::string_view kTd[] = {"align",   "char",    "charoff", "colspan",
                                    "headers", "rowspan", "nowrap",  "background"};
constexpr std::string_view kTh[] = {"align",   "char",    "charoff", "colspan",
                                    "headers", "rowspan", "scope",   "nowrap"};

Names element_attributes(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A:
      return kA;
    case GUMBO_TAG_BDO:
      return kBdo;
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_Q:
      return kBlockquote;
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP:
      return kCol;
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_INS:
      return kEdit;
    case GUMBO_TAG_FONT:
      return kFont;
    case GUMBO_TAG_HR:
      return kHr;
    case GUMBO_TAG_IMG:
      return kImg;
    case GUMBO_TAG_OL:
      return kOl;
    case GUMBO_TAG_TABLE:
      return kTable;
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
      return kSection;
    case GUMBO_TAG_TD:
      return kTd;
    case GUMBO_TAG_TH:
      return kTh;
    default:
      return {};
  }
}

bool contains(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool attribute_allowed(GumboTag tag, std::string_view name) {
  return contains(kGeneric, name) || contains(element_attributes(tag), name);
}

bool element_allowed(GumboTag tag) {
  return std::find(kAllowedElements.begin(), kAllowedElements.end(), tag) != kAllowedElements.end();
}

// The deepest nesting of elements kept from mail. The HTML parser takes time in proportion to
// the depth for every tag, so mail nesting thousands of elements would stall the reader; no real
// message comes near this depth.
constexpr size_t kMaxDepth = 256;
constexpr size_t kMostElements = 200000;
// The least piece a long mail is parsed in.
constexpr size_t kPiece = 64 * 1024;

bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// An address the way a browser's URL parser reads it: control characters and blanks around it
// and every tab or line break inside it do not count.
std::string as_url(std::string_view value) {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20)
    value.remove_prefix(1);
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
  std::string url;
  url.reserve(value.size());
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  return url;
}

// Whether an href or src value parses as an absolute address with an allowed scheme.
bool scheme_allowed(std::string_view value) {
  std::string url = as_url(value);
  if (url.empty() || !ascii_alpha(url[0])) return false;
  std::size_t colon = 1;
  while (colon < url.size() &&
         (ascii_alnum(url[colon]) || url[colon] == '+' || url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon >= url.size() || url[colon] != ':') return false;
  std::string scheme = text::ascii_lower(std::string_view(url).substr(0, colon));
  if (scheme == "mailto" || scheme == "tel" || scheme == "cid" || scheme == "data") return true;
  if (scheme != "http" && scheme != "https") return false;
  // A web address needs a host.
  std::string_view rest = std::string_view(url).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority.substr(
      0, authority.rfind(':') == std::string_view::npos ? authority.size() : authority.rfind(':'));
  if (authority.starts_with('[')) host = authority;
  return !host.empty();
}

// Class names of the reader's own, which mail must not borrow to look like part of the reader.
std::optional<std::string> without_reader_classes(std::string_view value) {
  std::string kept;
  bool removed = false;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = value.find_first_of(" \t\n\f\r", i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view token = value.substr(i, end - i);
    i = end + 1;
    if (token.empty()) continue;
    if (token.size() >= 6 && text::ascii_iequals(token.substr(0, 6), "vorel-")) {
      removed = true;
      continue;
    }
    if (!kept.empty()) kept += ' ';
    kept += token;
  }
  if (!removed) return std::string(value);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// ---- Serialising ----

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters a parser does not take as written (C0 and C1 controls and noncharacters become
// U+FFFD, a carriage return a line feed), though it takes their numeric references; writing
// them as references keeps a second parse identical to the first.
bool needs_reference(uint32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\f';
  if (cp >= 0x7F && cp <= 0x9F) return true;
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Text content and attribute values: the markup characters, the double quote (so that the
// renderer's searches for `src="` and ` bgcolor="` can only ever find real attributes), and
// every character a second parse would not read back as written. NUL becomes U+FFFD.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '&' && c != '<' && c != '>' && c != '"';
  plain['\t'] = plain['\n'] = plain['\f'] = true;
  return plain;
}();

// The next character from `i` on that is not written as it stands: where it is, its length, and
// what stands for it (none for a numeric reference to `cp`); `at` is the size when there is none.
struct TextEscape {
  std::size_t at;
  std::size_t length = 0;
  std::string_view ref;
  uint32_t cp = 0;
};

TextEscape next_escape(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    std::string_view ref;
    uint32_t cp = c;
    std::size_t len = 1;
    switch (c) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&quot;";
        break;
      case '\0':
        ref = kReplacement;
        break;
      default:
        if (c >= 0x80) {
          // Gumbo's strings are nearly always valid, but some out-of-range character
          // references come out as stray bytes, which a second parse would turn into U+FFFD.
          const text::Utf8Char read = text::decode_utf8(s, i);
          if (!read.valid) {
            ref = kReplacement;  // byte by byte
          } else {
            len = read.length;
            cp = read.value;
            if (cp == 0xA0) ref = "&nbsp;";
          }
        }
        if (ref.empty() && !needs_reference(cp)) {
          i += len;
          continue;
        }
    }
    return {i, len, ref, cp};
  }
  return {s.size()};
}

// The output, and the offset in the input of what is being written, by which it grows.
struct Output {
  std::string text;
  std::size_t total = 0;  // the input's size
  std::size_t at = 0;
  std::size_t base = 0;  // where the piece being parsed starts in the input
  Output& append(std::string_view piece) {
    make_room(text, piece.size(), at, total);
    text.append(piece);
    return *this;
  }
};

// Writes text read from the input at `from`.
void write_text(Output& out, std::string_view s, std::size_t from) {
  std::size_t copied = 0;
  for (TextEscape e = next_escape(s, 0); e.at < s.size(); e = next_escape(s, e.at + e.length)) {
    out.at = from + e.at;
    out.append(s.substr(copied, e.at - copied));
    if (e.ref.empty()) {
      std::array<char, 16> number;
      char* end = fmt::format_to(number.data(), "&#{};", e.cp);
      out.append(std::string_view(number.data(), end));
    } else {
      out.append(e.ref);
    }
    copied = e.at + e.length;
  }
  out.at = from + s.size();
  out.append(s.substr(copied));
}

// Attribute values go in double quotes; angle brackets are escaped too, so no value ever looks
// like markup to anything that reads the output after us.
void write_attribute(Output& out, std::string_view name, std::string_view value) {
  out.append(" ").append(name).append("=\"");
  write_text(out, value, out.at);
  out.append("\"");
}

// A style attribute, its declarations filtered straight into the output (they can be a few times
// the value's size); only declarations holding a character to escape are copied to be written
// again. None when no declaration stays.
void write_style(Output& out, std::string_view value) {
  const std::size_t start = out.text.size();
  out.append(" style=\"");
  const std::size_t inner = out.text.size();
  append_declarations(out.text, value);
  if (out.text.size() == inner) {
    out.text.resize(start);
    return;
  }
  if (next_escape(std::string_view(out.text).substr(inner), 0).at < out.text.size() - inner) {
    const std::string declarations = out.text.substr(inner);
    out.text.resize(inner);
    write_text(out, declarations, out.at);
  }
  out.append("\"");
}

// ---- Parsing ----

// Gumbo allocates and frees a great many small blocks, and regrows its buffers and lists as it
// reads. An arena freed at once after the walk spares walking the tree again to free it, and its
// free lists hand what gumbo released out again, so it holds about what the tree holds. Sizes up
// to kLargest come in size classes from blocks that double up to kMaxBlock; larger ones go to
// malloc and back as gumbo asks. Each allocation has a header before it: its class while in use,
// the next free one of its class once released. Under AddressSanitizer the headers and every
// byte not handed out are poisoned, and a released block waits in a queue before it is handed
// out again, so a read of a released node still shows.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Block& b : blocks_) {
      ASAN_UNPOISON_MEMORY_REGION(b.data, b.size);
      std::free(b.data);
    }
    for (void* p : large_) std::free(p);
  }

  static void* allocate(void* self, size_t n) { return static_cast<Arena*>(self)->take(n); }
  static void release(void* self, void* p) {
    if (p != nullptr) static_cast<Arena*>(self)->give_back(static_cast<char*>(p));
  }

 private:
  static constexpr std::size_t kMinBlock = 4096;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
  static constexpr std::size_t kLargest = std::size_t{1} << 16;
  // Eight-byte steps up to 256 bytes, then four steps for each doubling up to kLargest.
  static constexpr unsigned kSmallClasses = 32;
  static constexpr unsigned kClasses = kSmallClasses + 8 * 4;
  static constexpr unsigned kLargeClass = kClasses;
  // Gumbo's structures hold pointers and sizes, nothing wider.
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kHeader = 8;
  // A large allocation keeps its place in large_ before its header.
  static constexpr std::size_t kLargeHeader = 16;

  struct Block {
    char* data;
    std::size_t size;
  };

  static unsigned class_of(std::size_t n) {
    if (n <= 256) return n == 0 ? 0 : static_cast<unsigned>((n + kAlign - 1) / kAlign - 1);
    const int top = std::bit_width(n - 1);  // 2^(top-1) < n <= 2^top
    const std::size_t step = std::size_t{1} << (top - 3);
    const std::size_t steps = (n + step - 1) / step;  // 5 to 8
    return kSmallClasses + static_cast<unsigned>(top - 9) * 4 + static_cast<unsigned>(steps - 5);
  }
  static std::size_t size_of(unsigned c) {
    if (c < kSmallClasses) return (c + 1) * kAlign;
    const unsigned k = c - kSmallClasses;
    return (std::size_t{5} + k % 4) << (k / 4 + 6);
  }

  static std::uint64_t header(const char* p) {
    std::uint64_t h;
    ASAN_UNPOISON_MEMORY_REGION(p - kHeader, kHeader);
    std::memcpy(&h, p - kHeader, sizeof h);
    ASAN_POISON_MEMORY_REGION(p - kHeader, kHeader);
    return h;
  }
  static void set_header(char* p, std::uint64_t h) {
    ASAN_UNPOISON_MEMORY_REGION(p - kHeader, kHeader);
    std::memcpy(p - kHeader, &h, sizeof h);
    ASAN_POISON_MEMORY_REGION(p - kHeader, kHeader);
  }

  void* take(std::size_t want) {
    if (want > kLargest) return take_large(want);
    const unsigned c = class_of(want);
    char* p = free_[c];
    if (p != nullptr) {
      free_[c] = reinterpret_cast<char*>(header(p));
    } else {
      p = carve(kHeader + size_of(c)) + kHeader;
    }
    set_header(p, c);
    ASAN_UNPOISON_MEMORY_REGION(p, want);
    // Gumbo reads a field of its parser's state that it never sets; zeroed, the same mail
    // always gives the same tree, whatever the block held before.
    std::memset(p, 0, want);
    return p;
  }

  char* carve(std::size_t n) {
    if (n > left_) {
      const std::size_t size = std::max(n, next_size_);
      next_size_ = std::min(next_size_ * 2, kMaxBlock);
      char* b = static_cast<char*>(std::malloc(size));
      if (!b) std::abort();
      ASAN_POISON_MEMORY_REGION(b, size);
      blocks_.push_back({b, size});
      next_ = b;
      left_ = size;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

  void* take_large(std::size_t want) {
    char* b = static_cast<char*>(std::malloc(kLargeHeader + want));
    if (!b) std::abort();
    const std::uint64_t at = large_.size();
    large_.push_back(b);
    std::memcpy(b, &at, sizeof at);
    char* p = b + kLargeHeader;
    std::uint64_t c = kLargeClass;
    std::memcpy(p - kHeader, &c, sizeof c);
    std::memset(p, 0, want);
    return p;
  }

  void give_back(char* p) {
    const std::uint64_t c = header(p);
    if (c == kLargeClass) {
      char* b = p - kLargeHeader;
      std::uint64_t at;
      std::memcpy(&at, b, sizeof at);
      char* last = large_.back();
      std::memcpy(last, &at, sizeof at);
      large_[at] = last;
      large_.pop_back();
      std::free(b);
      return;
    }
    ASAN_POISON_MEMORY_REGION(p, size_of(static_cast<unsigned>(c)));
#if VOREL_ASAN
    // The oldest released block goes to its free list, the new one waits in its place.
    std::swap(p, queue_[queued_++ % queue_.size()]);
    if (p == nullptr) return;
#endif
    const unsigned k = static_cast<unsigned>(header(p));
    set_header(p, reinterpret_cast<std::uint64_t>(free_[k]));
    free_[k] = p;
  }

  std::vector<Block> blocks_;
  std::vector<char*> large_;
  std::array<char*, kClasses> free_{};
#if VOREL_ASAN
  std::array<char*, 1024> queue_{};
  std::size_t queued_ = 0;
#endif
  std::size_t next_size_ = kMinBlock;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// A fragment parsed as the content of a div. The arena owns every block, so the tree is never
// walked again just to free it.
class Parsed {
 public:
  explicit Parsed(std::string_view html) {
    options_ = kGumboDefaultOptions;
    options_.allocator = &Arena::allocate;
    options_.deallocator = &Arena::release;
    options_.userdata = &arena_;
    options_.max_errors = 0;
    options_.fragment_context = GUMBO_TAG_DIV;
    options_.fragment_namespace = GUMBO_NAMESPACE_HTML;
    output_ = parse_guarded(options_, html);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  // Null where the parser gave up on the text.
  const GumboNode* root() const { return output_ ? output_->root : nullptr; }

 private:
  Arena arena_;
  GumboOptions options_;
  GumboOutput* output_ = nullptr;
};

// ---- The walk ----

enum class Action { keep, unwrap, drop };

Action action_for(const GumboNode& node) {
  const GumboElement& e = node.v.element;
  if (node.type == GUMBO_NODE_TEMPLATE) return Action::drop;  // its content is never shown
  // Script and style go with their content in every namespace (an SVG style is a style too).
  if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) return Action::drop;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return Action::unwrap;
  return element_allowed(e.tag) ? Action::keep : Action::unwrap;
}

struct Walk {
  bool ours = false;  // the input is our own earlier output: keep its x-remote: sources
  Output out;
  bool reshaped = false;  // the output may parse differently a second time
};

void write_start_tag(Walk& w, const GumboElement& e) {
  std::string_view name = gumbo_normalized_tagname(e.tag);
  w.out.at = w.out.base + e.start_pos.offset;
  w.out.append("<").append(name);
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view attr = a->name;
    std::string_view value = a->value;
    if (!attribute_allowed(e.tag, attr)) continue;
    if (w.ours && e.tag == GUMBO_TAG_IMG && attr == "src" && value.starts_with("x-remote:")) {
      write_attribute(w.out, attr, value);
      continue;
    }
    if ((attr == "href" || attr == "src") && !scheme_allowed(value)) continue;
    if (attr == "style") {
      write_style(w.out, value);
      continue;
    }
    if (auto kept = filter_attribute(name, attr, value)) write_attribute(w.out, attr, *kept);
  }
  if (e.tag == GUMBO_TAG_A) w.out.append(" rel=\"noopener noreferrer\"");
  w.out.append(">");
}

constexpr unsigned kMoved =
    GUMBO_INSERTION_FOSTER_PARENTED | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
    GUMBO_INSERTION_ADOPTION_AGENCY_CLONED | GUMBO_INSERTION_ADOPTION_AGENCY_MOVED;

bool is_heading(GumboTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; }

bool is_table_part(GumboTag t) {
  return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD ||
         t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TR || t == GUMBO_TAG_COLGROUP;
}

// Allowed elements whose start tag closes an open paragraph.
bool closes_paragraph(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
      return true;
    default:
      return is_heading(t);
  }
}

// Allowed elements that stop the parser's search for an open list item to close.
bool stops_item_search(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_P:
    case GUMBO_TAG_A:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_ACRONYM:
    case GUMBO_TAG_B:
    case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_DATA:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_I:
    case GUMBO_TAG_INS:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_RP:
    case GUMBO_TAG_RT:
    case GUMBO_TAG_RTC:
    case GUMBO_TAG_RUBY:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_TIME:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_U:
    case GUMBO_TAG_VAR:
      return false;
    default:
      return true;
  }
}

// The parent a table element needs, or GUMBO_TAG_UNKNOWN when any will do.
GumboTag required_parent(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return GUMBO_TAG_TR;
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
      return GUMBO_TAG_TABLE;
    case GUMBO_TAG_COL:
      return GUMBO_TAG_COLGROUP;
    default:
      return GUMBO_TAG_UNKNOWN;
  }
}

bool fits_table_part(GumboTag parent, GumboTag child) {
  switch (parent) {
    case GUMBO_TAG_TABLE:
      return child == GUMBO_TAG_CAPTION || child == GUMBO_TAG_COLGROUP ||
             child == GUMBO_TAG_TBODY || child == GUMBO_TAG_THEAD || child == GUMBO_TAG_TFOOT;
    case GUMBO_TAG_TR:
      return child == GUMBO_TAG_TD || child == GUMBO_TAG_TH;
    case GUMBO_TAG_COLGROUP:
      return child == GUMBO_TAG_COL;
    default:
      return child == GUMBO_TAG_TR;  // tbody, thead, tfoot
  }
}

// The elements written so far and still open, and whether writing the next one leaves a tree
// that the parser itself would never build (a paragraph around a block, a heading in a heading,
// a list item in a list item, table parts out of place, a link in a link). Such output parses
// differently a second time; the cause is an element left out or moved by the parser.
class OpenElements {
 public:
  bool misplaces(GumboTag t) const {
    GumboTag parent = open_.empty() ? GUMBO_TAG_DIV : open_.back();
    if (paragraphs_ > 0 && closes_paragraph(t)) return true;
    if (is_heading(t) && is_heading(parent)) return true;
    if (t == GUMBO_TAG_A && links_ > 0) return true;
    if (is_table_part(parent) && !fits_table_part(parent, t)) return true;
    GumboTag needs = required_parent(t);
    if (needs != GUMBO_TAG_UNKNOWN && parent != needs) return true;
    if (t == GUMBO_TAG_LI || t == GUMBO_TAG_DD || t == GUMBO_TAG_DT) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        bool item = *it == GUMBO_TAG_LI || *it == GUMBO_TAG_DD || *it == GUMBO_TAG_DT;
        if (item) return true;
        if (stops_item_search(*it)) break;
      }
    }
    return false;
  }
  // Text other than blanks directly inside a table part is moved out of the table.
  bool misplaces_text(std::string_view text) const {
    if (open_.empty() || !is_table_part(open_.back())) return false;
    return text.find_first_not_of(" \t\n\f\r") != std::string_view::npos;
  }
  size_t depth() const { return open_.size(); }
  void push(GumboTag t) {
    open_.push_back(t);
    paragraphs_ += t == GUMBO_TAG_P;
    links_ += t == GUMBO_TAG_A;
  }
  void pop() {
    paragraphs_ -= open_.back() == GUMBO_TAG_P;
    links_ -= open_.back() == GUMBO_TAG_A;
    open_.pop_back();
  }

 private:
  std::vector<GumboTag> open_;
  int paragraphs_ = 0;
  int links_ = 0;
};

struct Frame {
  const GumboNode* node;
  unsigned next_child = 0;
  Action action = Action::keep;
};

// Walks the tree without recursion (mail can nest elements as deep as it likes).
void walk(Walk& w, const GumboNode* root) {
  std::vector<Frame> stack;
  stack.push_back({root, 0, Action::unwrap});
  OpenElements open;
  int unwrapped = 0;
  bool pre_opened = false;  // the last thing written was a <pre> start tag
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children = f.node->v.element.children;
    if (f.next_child >= children.length) {
      if (f.action == Action::keep) {
        open.pop();
        w.out.append("</").append(gumbo_normalized_tagname(f.node->v.element.tag)).append(">");
        pre_opened = false;
      } else if (stack.size() > 1) {
        --unwrapped;
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[f.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        std::string_view t = child->v.text.text;
        if (t.empty()) break;
        if (open.misplaces_text(t)) w.reshaped = true;
        // The parser drops one line feed straight after <pre>; write one more to keep it.
        if (pre_opened && t.front() == '\n') w.out.append("\n");
        write_text(w.out, t, w.out.base + child->v.text.start_pos.offset);
        pre_opened = false;
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Action a = action_for(*child);
        if (a == Action::drop) break;
        if (a == Action::unwrap) {
          ++unwrapped;
          stack.push_back({child, 0, a});
          break;
        }
        GumboTag tag = child->v.element.tag;
        if (open.depth() >= kMaxDepth) {
          // The parser's own repairs can still nest deeper than the tags allowed through.
          w.reshaped = true;
          ++unwrapped;
          stack.push_back({child, 0, Action::unwrap});
          break;
        }
        if (unwrapped > 0 || (child->parse_flags & kMoved) || open.misplaces(tag)) {
          w.reshaped = true;
        }
        write_start_tag(w, child->v.element);
        pre_opened = tag == GUMBO_TAG_PRE;
        if (is_void(tag)) {
          pre_opened = false;
          break;
        }
        open.push(tag);
        stack.push_back({child, 0, a});
        break;
      }
      default:  // comments and the document node
        break;
    }
  }
}

// The tag name at text[i] (just after "<" or "</"), as written.
std::string_view tag_name_at(std::string_view text, size_t i) {
  size_t end = text.find_first_of(" \t\n\f\r/>", i);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(i, end - i);
}

bool named_in(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view n) { return text::ascii_iequals(name, n); });
}

// Where the tag starting at `from` ends (just after its ">"), skipping quoted attribute values.
size_t tag_end(std::string_view text, size_t from) {
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      if (i > 0 && text[i - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return text.size();
}

// Where the end tag named `name` starts, at or after `from`: the end of an element whose text
// holds no tags. Npos when there is none.
size_t end_tag_from(std::string_view html, size_t from, std::string_view name) {
  size_t close = from;
  while ((close = html.find("</", close)) != std::string_view::npos &&
         !text::ascii_iequals(tag_name_at(html, close + 2), name))
    close += 2;
  return close;
}

// Mail with start tags nested deeper than kMaxDepth loses the deeper tags (and the end tags that
// would close them) before parsing; their text stays. Past its first kMostElements tags, mail
// loses every further tag and comment, and script, style and the like with their content; the
// text stays. The parser's tree takes a few hundred bytes a node, which no real mail of even
// ten megabytes comes near with so many, while a mail of nothing but tags would take forty times
// its size. The end tags of tags kept still close them. A rough tokenizer is enough: it only has to
// bound the depth and the count, and a miscount costs at most some markup of absurd mail. None when
// the mail keeps every tag.
std::optional<std::string> cap_nesting(std::string_view html) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "br",    "col",  "embed",
                                               "hr",    "img",    "input", "link", "meta",
                                               "param", "source", "track", "wbr",  "keygen"};
  static constexpr std::string_view kRawText[] = {"script", "style",   "textarea", "title",
                                                  "xmp",    "noembed", "noframes", "iframe"};
  size_t depth = 0, dropped = 0, copied = 0, elements = 0;
  std::string out;
  bool capped = false;
  const auto drop = [&](size_t from, size_t to) {
    out.append(html.substr(copied, from - copied));
    copied = to;
    capped = true;
  };
  for (size_t i = html.find('<'); i != std::string_view::npos && i < html.size();
       i = html.find('<', i)) {
    std::string_view rest = html.substr(i);
    const bool over = elements >= kMostElements;
    if (rest.starts_with("<!--")) {
      size_t end = html.find("-->", i + 4);
      end = end == std::string_view::npos ? html.size() : end + 3;
      if (over) drop(i, end);
      i = end;
      continue;
    }
    bool closing = rest.size() > 2 && rest[1] == '/' && ascii_alpha(rest[2]);
    if (!closing && !(rest.size() > 1 && ascii_alpha(rest[1]))) {
      i += 1;
      continue;
    }
    std::string_view name = tag_name_at(html, i + (closing ? 2 : 1));
    size_t end = tag_end(html, i);
    if (closing) {
      if (dropped > 0) {
        --dropped;
        drop(i, end);
      } else if (depth > 0) {
        --depth;  // past the count too: it closes a tag kept
      } else if (over) {
        drop(i, end);
      }
      i = end;
      continue;
    }
    bool self_closing = end >= 2 && html[end - 2] == '/';
    bool is_void = named_in(name, kVoid);
    ++elements;
    if (named_in(name, kRawText)) {
      // Its text holds no tags; skip to its end tag.
      const size_t close = end_tag_from(html, end, name);
      if (close == std::string_view::npos) {
        if (over) drop(i, html.size());
        break;
      }
      if (over) drop(i, tag_end(html, close));
      i = over ? tag_end(html, close) : close;
      continue;
    }
    if (over) {
      drop(i, end);
    } else if (!is_void && !self_closing) {
      if (depth >= kMaxDepth) {
        ++dropped;
        drop(i, end);
      } else {
        ++depth;
      }
    }
    i = end;
  }
  if (!capped) return std::nullopt;
  out.append(html.substr(std::min(copied, html.size())));
  return out;
}

// The mail without its CDATA sections: the parser we use stops the program on some of them in
// SVG or MathML inside a table (an assertion of its own). In HTML a CDATA section is a comment,
// which the sanitiser drops anyway; in SVG and MathML only its text is lost. An opening that is
// never closed loses only itself. None when the mail has none.
std::optional<std::string> without_cdata(std::string_view html) {
  static constexpr std::string_view kOpen = "<![CDATA[", kClose = "]]>";
  size_t at = html.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(html.size());
  size_t copied = 0;
  for (; at != std::string_view::npos; at = html.find(kOpen, copied)) {
    out.append(html.substr(copied, at - copied));
    const size_t close = html.find(kClose, at + kOpen.size());
    copied = close == std::string_view::npos ? at + kOpen.size() : close + kClose.size();
  }
  out.append(html.substr(copied));
  return out;
}

// Where a long mail can be parsed piece by piece: places between two of its top-level nodes where
// the whole mail's parse would have nothing open and nothing left to reconstruct, so that each
// piece parses to the very nodes it has in the whole, and the parser's tree of a piece is let go
// before the next is parsed. The tree takes a few hundred bytes a node, forty times the size of a
// mail of nothing but short tags, where a piece holds a few times its own. A rough tokenizer
// follows the open elements, with the end tags a start tag implies; past anything it does not
// follow exactly (a misnested formatting element, an end tag closing others, foreign content
// broken out of, plain text to the end) it makes no further place, and the rest is one piece.
// A set of tags, looked up by the parser's own numbering.
class TagSet {
 public:
  constexpr TagSet(std::initializer_list<GumboTag> tags) {
    for (const GumboTag t : tags) in_[t] = true;
  }
  constexpr bool operator()(GumboTag t) const { return in_[t]; }

 private:
  std::array<bool, GUMBO_TAG_LAST + 1> in_{};
};

// The tags the pieces of a mail are told by.
namespace piece_tags {

constexpr TagSet kVoid = {
    GUMBO_TAG_AREA,  GUMBO_TAG_BASE,    GUMBO_TAG_BR,       GUMBO_TAG_COL,     GUMBO_TAG_EMBED,
    GUMBO_TAG_HR,    GUMBO_TAG_IMG,     GUMBO_TAG_INPUT,    GUMBO_TAG_LINK,    GUMBO_TAG_META,
    GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,  GUMBO_TAG_TRACK,    GUMBO_TAG_WBR,     GUMBO_TAG_KEYGEN,
    GUMBO_TAG_IMAGE, GUMBO_TAG_BGSOUND, GUMBO_TAG_BASEFONT, GUMBO_TAG_MENUITEM};
constexpr TagSet kRawText = {GUMBO_TAG_SCRIPT,   GUMBO_TAG_STYLE, GUMBO_TAG_TEXTAREA,
                             GUMBO_TAG_TITLE,    GUMBO_TAG_XMP,   GUMBO_TAG_NOEMBED,
                             GUMBO_TAG_NOFRAMES, GUMBO_TAG_IFRAME};
constexpr TagSet kFormatting = {GUMBO_TAG_A,  GUMBO_TAG_B,     GUMBO_TAG_BIG,    GUMBO_TAG_CODE,
                                GUMBO_TAG_EM, GUMBO_TAG_FONT,  GUMBO_TAG_I,      GUMBO_TAG_NOBR,
                                GUMBO_TAG_S,  GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG,
                                GUMBO_TAG_TT, GUMBO_TAG_U};
// What an end tag closes on its way without a doubt: elements whose end tags are implied.
constexpr TagSet kImplied = {GUMBO_TAG_P,      GUMBO_TAG_LI,       GUMBO_TAG_DD, GUMBO_TAG_DT,
                             GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_RB, GUMBO_TAG_RP,
                             GUMBO_TAG_RT,     GUMBO_TAG_RTC};
constexpr TagSet kTablePart = {GUMBO_TAG_TBODY,   GUMBO_TAG_THEAD,   GUMBO_TAG_TFOOT,
                               GUMBO_TAG_TR,      GUMBO_TAG_TD,      GUMBO_TAG_TH,
                               GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP};
// End tags that close what is above them once it is only of those; other end tags are
// ignored when such an element is above.
constexpr TagSet kClosesAbove = {
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_BUTTON,  GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,
    GUMBO_TAG_DIV,     GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
    GUMBO_TAG_FIGURE,  GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,
    GUMBO_TAG_LISTING, GUMBO_TAG_MAIN,    GUMBO_TAG_MENU,     GUMBO_TAG_NAV,
    GUMBO_TAG_OL,      GUMBO_TAG_PRE,     GUMBO_TAG_SECTION,  GUMBO_TAG_SUMMARY,
    GUMBO_TAG_UL,      GUMBO_TAG_P,       GUMBO_TAG_LI,       GUMBO_TAG_DD,
    GUMBO_TAG_DT,      GUMBO_TAG_SELECT,  GUMBO_TAG_TABLE};
// Start tags that close an open p.
constexpr TagSet kClosesP = {
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
    GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
    GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
    GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
    GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_H1,
    GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,
    GUMBO_TAG_H6,      GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,    GUMBO_TAG_FORM,
    GUMBO_TAG_LI,      GUMBO_TAG_DD,       GUMBO_TAG_DT,         GUMBO_TAG_TABLE,
    GUMBO_TAG_HR};
// Start tags that leave foreign content.
constexpr TagSet kBreaksOut = {
    GUMBO_TAG_B,      GUMBO_TAG_BIG,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,  GUMBO_TAG_BR,
    GUMBO_TAG_CENTER, GUMBO_TAG_CODE,   GUMBO_TAG_DD,         GUMBO_TAG_DIV,   GUMBO_TAG_DL,
    GUMBO_TAG_DT,     GUMBO_TAG_EM,     GUMBO_TAG_EMBED,      GUMBO_TAG_H1,    GUMBO_TAG_H2,
    GUMBO_TAG_H3,     GUMBO_TAG_H4,     GUMBO_TAG_H5,         GUMBO_TAG_H6,    GUMBO_TAG_HEAD,
    GUMBO_TAG_HR,     GUMBO_TAG_I,      GUMBO_TAG_IMG,        GUMBO_TAG_LI,    GUMBO_TAG_LISTING,
    GUMBO_TAG_MENU,   GUMBO_TAG_META,   GUMBO_TAG_NOBR,       GUMBO_TAG_OL,    GUMBO_TAG_P,
    GUMBO_TAG_PRE,    GUMBO_TAG_RUBY,   GUMBO_TAG_S,          GUMBO_TAG_SMALL, GUMBO_TAG_SPAN,
    GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB,        GUMBO_TAG_SUP,   GUMBO_TAG_TABLE,
    GUMBO_TAG_TT,     GUMBO_TAG_U,      GUMBO_TAG_UL,         GUMBO_TAG_VAR,   GUMBO_TAG_FONT};
constexpr TagSet kHeading = {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                             GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};
constexpr TagSet kForeign = {GUMBO_TAG_SVG, GUMBO_TAG_MATH};
constexpr TagSet kCell = {GUMBO_TAG_TD, GUMBO_TAG_TH};
constexpr TagSet kTableRow = {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR};
constexpr TagSet kTableStart = {GUMBO_TAG_CAPTION, GUMBO_TAG_COL,   GUMBO_TAG_COLGROUP,
                                GUMBO_TAG_TBODY,   GUMBO_TAG_TD,    GUMBO_TAG_TFOOT,
                                GUMBO_TAG_TH,      GUMBO_TAG_THEAD, GUMBO_TAG_TR};
constexpr TagSet kDefinition = {GUMBO_TAG_DD, GUMBO_TAG_DT};

}  // namespace piece_tags

std::vector<size_t> piece_ends(std::string_view html, size_t least) {
  using namespace piece_tags;
  // An open element: its tag, and its name where the parser does not know the tag.
  struct Open {
    GumboTag tag;
    std::string_view name;
    bool same(GumboTag t, std::string_view n) const {
      return tag == t && (t != GUMBO_TAG_UNKNOWN || text::ascii_iequals(name, n));
    }
  };
  std::vector<size_t> ends;
  std::vector<Open> open;
  size_t foreign = 0;  // of the open elements, how many are svg or math
  size_t from = 0;
  const auto pop = [&] {
    if (kForeign(open.back().tag)) --foreign;
    open.pop_back();
  };
  const auto top = [&] { return open.empty() ? GUMBO_TAG_LAST : open.back().tag; };
  for (size_t i = html.find('<'); i != std::string_view::npos && i < html.size();
       i = html.find('<', i)) {
    const std::string_view rest = html.substr(i);
    if (open.empty() && i - from >= least && html.size() - i >= least) {
      ends.push_back(i);
      from = i;
    }
    if (rest.starts_with("<!--")) {
      const size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return ends;
      i = end + 3;
      continue;
    }
    const bool closing = rest.size() > 2 && rest[1] == '/' && ascii_alpha(rest[2]);
    if (!closing && !(rest.size() > 1 && ascii_alpha(rest[1]))) {
      // Bogus comments, doctypes and the like are not followed.
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || rest[1] == '/')) return ends;
      i += 1;
      continue;
    }
    const std::string_view name = tag_name_at(html, i + (closing ? 2 : 1));
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    const size_t end = tag_end(html, i);
    if (html[end - 1] != '>') return ends;
    if (closing) {
      size_t at = open.size();
      while (at > 0 && !open[at - 1].same(tag, name)) --at;
      if (at == 0) {
        // Closes nothing open: the parser ignores it, or writes an element that closes at once.
        i = end;
        continue;
      }
      if (at != open.size() && !kClosesAbove(tag)) return ends;
      for (size_t k = at; k < open.size(); ++k) {
        const GumboTag above = open[k].tag;
        if (!kImplied(above) && !(tag == GUMBO_TAG_TABLE && kTablePart(above))) return ends;
      }
      while (open.size() >= at) pop();
      i = end;
      continue;
    }
    const bool self_closing = html[end - 2] == '/';
    if (foreign > 0) {
      if (kBreaksOut(tag)) return ends;
      if (!self_closing) {
        open.push_back({tag, name});
        if (kForeign(tag)) ++foreign;
      }
      i = end;
      continue;
    }
    if (tag == GUMBO_TAG_PLAINTEXT) return ends;
    if (kRawText(tag)) {
      const size_t close = end_tag_from(html, end, name);
      if (close == std::string_view::npos) return ends;
      i = tag_end(html, close);
      continue;
    }
    // The end tags this start tag implies, where they close what is on top.
    if (kClosesP(tag)) {
      size_t at = open.size();
      while (at > 0 && open[at - 1].tag != GUMBO_TAG_P) --at;
      if (at > 0) {
        if (at != open.size()) return ends;
        pop();
      }
    }
    if (kHeading(tag) && kHeading(top())) pop();
    if (tag == GUMBO_TAG_LI && top() == GUMBO_TAG_LI) pop();
    if (kDefinition(tag) && kDefinition(top())) pop();
    if (tag == GUMBO_TAG_OPTION && top() == GUMBO_TAG_OPTION) pop();
    if (kCell(tag) || tag == GUMBO_TAG_TR) {
      if (kCell(top())) pop();
      if (tag == GUMBO_TAG_TR && top() == GUMBO_TAG_TR) pop();
    }
    // Anywhere but straight in a table's own parts, a table's part closes what holds it; and
    // anything else straight in a table is moved out before it.
    const bool in_table = kTableRow(top()) || top() == GUMBO_TAG_TABLE;
    if (kTableStart(tag) && !kTablePart(top()) && top() != GUMBO_TAG_TABLE) return ends;
    if (!kTableStart(tag) && in_table) return ends;
    if (kFormatting(tag)) {
      // A formatting element inside one of its kind is adopted, which is not followed.
      for (const Open& o : open)
        if (o.tag == tag) return ends;
    }
    if (!kVoid(tag)) open.push_back({tag, name});
    if (kForeign(tag)) ++foreign;
    i = end;
  }
  return ends;
}

// Markup the parser could not read, as the text between its tags, written as it stands: script
// and style go with their content, comments and tags without a trace.
void write_markup_as_text(Output& out, std::string_view html) {
  size_t copied = 0;
  const auto skip = [&](size_t from, size_t to) {
    write_text(out, html.substr(copied, from - copied), out.base + copied);
    copied = std::min(to, html.size());
  };
  for (size_t i = html.find('<'); i != std::string_view::npos && i < html.size();
       i = html.find('<', copied)) {
    const std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      const size_t end = html.find("-->", i + 4);
      skip(i, end == std::string_view::npos ? html.size() : end + 3);
      continue;
    }
    if (rest.size() < 2 ||
        !(ascii_alpha(rest[1]) || rest[1] == '/' || rest[1] == '!' || rest[1] == '?')) {
      skip(i + 1, i + 1);  // a "<" that starts no tag is text
      continue;
    }
    const std::string_view name = tag_name_at(html, i + 1);
    size_t end = tag_end(html, i);
    if (text::ascii_iequals(name, "script") || text::ascii_iequals(name, "style")) {
      const size_t close = end_tag_from(html, end, name);
      end = close == std::string_view::npos ? html.size() : tag_end(html, close);
    }
    skip(i, end);
  }
  skip(html.size(), html.size());
}

std::string run(std::string_view html, bool ours, bool& reshaped) {
  // Our own output is nested no deeper than the walk allows.
  std::optional<std::string> plain, capped;
  if (!ours) plain = without_cdata(html);
  if (plain) html = *plain;
  if (!ours) capped = cap_nesting(html);
  if (capped) html = *capped;
  Walk w;
  w.ours = ours;
  w.out.text.reserve(html.size());
  w.out.total = html.size();
  std::vector<size_t> ends;
  if (html.size() >= 4 * kPiece) ends = piece_ends(html, kPiece);
  ends.push_back(html.size());
  for (const size_t end : ends) {
    const std::string_view piece = html.substr(w.out.base, end - w.out.base);
    const Parsed parsed(piece);
    if (const GumboNode* root = parsed.root())
      walk(w, root);
    else
      write_markup_as_text(w.out, piece);
    w.out.base = end;
  }
  reshaped = w.reshaped;
  return std::move(w.out.text);
}

}  // namespace

std::optional<std::string> filter_attribute(std::string_view element, std::string_view attribute,
                                            std::string_view value) {
  if (attribute == "background") return std::nullopt;
  if (attribute == "style") {
    std::string filtered = filter_declarations(value);
    if (filtered.empty()) return std::nullopt;
    return filtered;
  }
  if (element == "a" && attribute == "href") {
    // Read as the browser reads it: "\x01data:" is a data: address too.
    if (text::ascii_lower(as_url(text::trim(value))).starts_with("data:")) return std::nullopt;
    return std::string(value);
  }
  if (element == "img" && attribute == "src") {
    std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    std::string low = text::ascii_lower(trimmed);
    if (low.starts_with("cid:")) return std::string(value);
    if (low.size() >= 11 && low.starts_with("data:image/")) return std::string(value);
    if (low.size() < 7) return std::nullopt;
    if (low.starts_with("http://") || low.starts_with("https://")) {
      return fmt::format("{}:{}", "x-remote", trimmed);
    }
    return std::nullopt;
  }
  if (attribute == "class") return without_reader_classes(value);
  return std::string(value);
}

Sanitizer sanitizer() { return Sanitizer{}; }

std::string Sanitizer::clean(std::string_view html) const {
  bool reshaped = false;
  std::string out = run(html, false, reshaped);
  if (!reshaped) return out;
  // Leaving out an element can put its children where the parser would never have put them
  // (a heading in a heading, a list item in a list item); parsing our own output again then
  // gives a different tree. Settle on the form that parses back to itself.
  for (int round = 0; round < 4; ++round) {
    std::string again = run(out, true, reshaped);
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

}  // namespace vorel::render
