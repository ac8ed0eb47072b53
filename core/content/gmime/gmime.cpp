// GMime set-up and parsing helpers.
#include "core/content/gmime/gmime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/text/unicode.h"

namespace vorel::gmime {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // GObject makes a type's class on its first instance, under a lock of its own. Making the
    // classes parsing uses here, once, means threads that parse at once only ever read them.
    // The references are kept for the life of the process.
    const GType types[] = {GMIME_TYPE_MESSAGE,
                           GMIME_TYPE_PART,
                           GMIME_TYPE_TEXT_PART,
                           GMIME_TYPE_MULTIPART,
                           GMIME_TYPE_MESSAGE_PART,
                           GMIME_TYPE_PARSER,
                           GMIME_TYPE_STREAM_MEM,
                           GMIME_TYPE_DATA_WRAPPER,
                           internet_address_list_get_type(),
                           INTERNET_ADDRESS_TYPE_MAILBOX,
                           INTERNET_ADDRESS_TYPE_GROUP};
    for (GType type : types) g_type_class_ref(type);
  });
}

namespace {

// Whether lines end in a bare CR, as in old Mac mail: the first line end is a CR alone and the
// header section ends ("\r\r") before any LF. A stray CR in a CR LF or LF message does not count.
bool ends_lines_in_cr(std::string_view raw) {
  size_t cr = raw.find('\r');
  if (cr == std::string_view::npos || (cr + 1 < raw.size() && raw[cr + 1] == '\n')) return false;
  size_t lf = raw.find('\n');
  return lf == std::string_view::npos || raw.find("\r\r") < lf;
}

}  // namespace

std::string_view header_block(std::string_view raw) {
  if (ends_lines_in_cr(raw)) {
    size_t blank = raw.find("\r\r");
    return blank == std::string_view::npos ? raw : raw.substr(0, blank + 1);
  }
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) return raw;
    std::string_view line = raw.substr(pos, end - pos);
    if (line.empty() || line == "\r") return raw.substr(0, pos);
    pos = end + 1;
  }
  return raw;
}

namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- Encoded words ----

struct EncodedWord {
  size_t end;  // just after its "?="
  std::string_view charset;
  char encoding;  // 'B' or 'Q'
  std::string_view text;
};

// The encoded word that starts at s[at], if one does.
std::optional<EncodedWord> encoded_word_at(std::string_view s, size_t at) {
  if (s.substr(at, 2) != "=?") return std::nullopt;
  size_t start = at + 2;
  size_t mark = s.find('?', start);
  if (mark == std::string_view::npos || mark == start || mark + 2 >= s.size() || s[mark + 2] != '?')
    return std::nullopt;
  std::string_view charset = s.substr(start, mark - start);
  if (charset.find_first_of(" \t\r\n\"()<>,;") != std::string_view::npos) return std::nullopt;
  char encoding = g_ascii_toupper(s[mark + 1]);
  if (encoding != 'B' && encoding != 'Q') return std::nullopt;
  // The encoded text holds neither "?" nor blanks; stopping at them keeps a long header of
  // unclosed words from being searched to its end again for each.
  size_t text = mark + 3;
  size_t close = text;
  while (close < s.size() && s[close] != '?' && !is_lwsp(s[close])) ++close;
  if (s.substr(close, 2) != "?=") return std::nullopt;
  return EncodedWord{close + 2, charset, encoding, s.substr(text, close - text)};
}

// The charset without its language ("UTF-8*en" is UTF-8).
std::string_view bare_charset(std::string_view charset) {
  return charset.substr(0, charset.find('*'));
}

// The bytes of one base64 word on its own: its padding ends it, and a short last group counts.
void append_base64(std::string& out, std::string_view text) {
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      value = c == '+' ? 62 : 63;
    } else if (c == '=') {
      break;
    } else {
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>(bits >> 4);
  } else if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
}

void append_q(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
               g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                               g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

// Adjacent encoded words in one charset are one text whose characters may be split between the
// words. GMime decodes such a run as one stream, which loses everything after a base64 word's
// padding; a run with a base64 word in it is therefore rewritten as one base64 word of the bytes
// each word gives on its own. Quoted-printable words are joined before decoding, as GMime does,
// so that an escape split between two still reads.
std::string joined_encoded_words(std::string_view value) {
  std::string out;
  size_t copied = 0;
  for (size_t at = value.find("=?"); at != std::string_view::npos;) {
    auto first = encoded_word_at(value, at);
    if (!first) {
      at = value.find("=?", at + 2);
      continue;
    }
    std::vector<EncodedWord> run = {*first};
    bool base64 = first->encoding == 'B';
    for (;;) {
      size_t next = run.back().end;
      while (next < value.size() && is_lwsp(value[next])) ++next;
      auto more = encoded_word_at(value, next);
      if (!more || !text::ascii_iequals(bare_charset(more->charset), bare_charset(first->charset)))
        break;
      base64 = base64 || more->encoding == 'B';
      run.push_back(*more);
    }
    size_t end = run.back().end;
    if (run.size() > 1 && base64) {
      std::string bytes, quoted;
      for (const EncodedWord& word : run) {
        if (word.encoding == 'Q') {
          quoted += word.text;
          continue;
        }
        append_q(bytes, quoted);
        quoted.clear();
        append_base64(bytes, word.text);
      }
      append_q(bytes, quoted);
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
      out.append(value.substr(copied, at - copied));
      out.append("=?").append(first->charset).append("?B?").append(encoded).append("?=");
      g_free(encoded);
      copied = end;
    }
    at = value.find("=?", end);
  }
  if (copied == 0) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

// ---- Empty addresses ----

// A mailbox written with a name and an empty address ("Name <>") is a name without an address;
// GMime drops such a mailbox whole. Its "<>" is rewritten as an address GMime keeps, `""`,
// which parse_message then empties again.
constexpr std::string_view kNoAddress = "\"\"";

std::string with_kept_empty_addresses(std::string_view value, bool& changed) {
  std::string out;
  out.reserve(value.size());
  bool named = false;  // some word of the current mailbox came before
  int comment = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    out += c;
    if (c == '\\' && (quoted || comment > 0) && i + 1 < value.size()) {
      out += value[++i];
      continue;
    }
    if (quoted) {
      quoted = c != '"';
    } else if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (c == '"') {
      quoted = named = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == ',' || c == ':' || c == ';') {
      named = false;
    } else if (c == '<') {
      size_t close = i + 1;
      while (close < value.size() && is_lwsp(value[close])) ++close;
      if (named && close < value.size() && value[close] == '>') {
        out.append(kNoAddress).append(">");
        changed = true;
        i = close;
      }
      named = false;
    } else if (!is_lwsp(c)) {
      named = true;
    }
  }
  return out;
}

void empty_kept_addresses(InternetAddressList* list, int depth = 0) {
  if (list == nullptr || depth > 4) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      empty_kept_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                           depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      auto* mailbox = INTERNET_ADDRESS_MAILBOX(address);
      const char* addr = internet_address_mailbox_get_addr(mailbox);
      if (addr != nullptr && addr == kNoAddress) internet_address_mailbox_set_addr(mailbox, "");
    }
  }
}

constexpr std::string_view kAddressFields[] = {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"};

// Subject and address fields as their writers meant them, where GMime reads them otherwise.
void repair_fields(GMimeMessage* message) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  bool emptied = false;
  for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    if (name == nullptr || raw == nullptr) continue;
    bool address = std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                               [&](std::string_view f) { return text::ascii_iequals(name, f); });
    if (!address && !text::ascii_iequals(name, "Subject")) continue;
    std::string value = joined_encoded_words(raw);
    if (address) value = with_kept_empty_addresses(value, emptied);
    if (value != raw) g_mime_header_set_raw_value(header, value.c_str());
  }
  if (!emptied) return;
  empty_kept_addresses(g_mime_message_get_from(message));
  for (auto type : {GMIME_ADDRESS_TYPE_SENDER, GMIME_ADDRESS_TYPE_REPLY_TO, GMIME_ADDRESS_TYPE_TO,
                    GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC})
    empty_kept_addresses(g_mime_message_get_addresses(message, type));
}

// ---- Content types ----

bool is_token_char(char c) {
  return c > ' ' && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Skips blanks and comments.
size_t skip_cfws(std::string_view s, size_t i) {
  for (int depth = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      }
    } else if (c == '(') {
      depth = 1;
    } else if (!is_lwsp(c)) {
      break;
    }
  }
  return i;
}

// Whether a Content-Type value starts with a type, "/" and a subtype.
bool names_media_type(std::string_view value) {
  size_t i = skip_cfws(value, 0);
  size_t type = i;
  while (i < value.size() && is_token_char(value[i])) ++i;
  if (i == type) return false;
  i = skip_cfws(value, i);
  if (i >= value.size() || value[i] != '/') return false;
  i = skip_cfws(value, i + 1);
  return i < value.size() && is_token_char(value[i]);
}

// A leaf part's type and file name as their writers meant them. Encoded words in its name
// parameters are joined as in the message's fields. A part whose Content-Type field names no
// type and subtype is plain text, as if the field were missing; its parameters (a charset above
// all) still count.
void repair_parts(GMimeMessage* message) {
  walk_parts(g_mime_message_get_mime_part(message), [](GMimeObject* part) {
    if (!GMIME_IS_PART(part)) return true;
    GMimeHeaderList* headers = g_mime_object_get_header_list(part);
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* name = g_mime_header_get_name(header);
      const char* raw = g_mime_header_get_raw_value(header);
      if (name == nullptr || raw == nullptr || std::strstr(raw, "=?") == nullptr ||
          (!text::ascii_iequals(name, "Content-Type") &&
           !text::ascii_iequals(name, "Content-Disposition")))
        continue;
      std::string value = joined_encoded_words(raw);
      if (value != raw) g_mime_header_set_raw_value(header, value.c_str());
    }
    const char* value = g_mime_object_get_header(part, "Content-Type");
    if (value == nullptr || names_media_type(value)) return true;
    std::string_view rest(value);
    size_t semicolon = rest.find(';');
    std::string plain = "text/plain";
    if (semicolon != std::string_view::npos) plain += rest.substr(semicolon);
    GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, plain.c_str()));
    if (type) g_mime_object_set_content_type(part, type.get());
    return true;
  });
}

// ---- Missing header ends ----

bool is_field_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = text::trim_end(line.substr(0, colon));
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Whether the start of raw reads as text: no control characters but the blanks, line breaks and
// the escape of ISO-2022 charsets.
bool looks_like_text(std::string_view raw) {
  return std::none_of(raw.begin(), raw.begin() + std::min<size_t>(raw.size(), 1024), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\x1b') ||
           u == 0x7f;
  });
}

// Where the body starts in mail whose header fields run into it without the blank line, or that
// has no header section at all; none when a blank line ends the fields, or nothing but fields
// follows. GMime would drop the lines that are not fields.
std::optional<size_t> unmarked_body(std::string_view raw) {
  if (!looks_like_text(raw)) return std::nullopt;
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\n', pos);
    size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n" || line == "\r") return std::nullopt;
    bool mbox = pos == 0 && line.starts_with("From ");
    bool folded = pos > 0 && (line.front() == ' ' || line.front() == '\t');
    if (!mbox && !folded && !is_field_line(line)) return pos;
    pos = next;
  }
  return std::nullopt;
}

// ---- Mixed line ends ----

// Whether lines end in CR LF in some places and in a bare LF in others. GMime takes a boundary
// line's CR LF for the line end before it as well, and so cuts the last byte of a part whose
// text ends in a bare LF ("nex" for "next", a short image).
bool mixes_line_ends(std::string_view raw) {
  bool crlf = false, lf = false;
  for (size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
    (at > 0 && raw[at - 1] == '\r' ? crlf : lf) = true;
    if (crlf && lf) return true;
  }
  return false;
}

// GMime reads only LF as a line end: a message whose lines end in a bare CR would be one line.
std::string with_lf_for_bare_cr(std::string_view raw) {
  std::string out(raw);
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\r' && (i + 1 >= out.size() || out[i + 1] != '\n')) out[i] = '\n';
  return out;
}

std::string with_lf_line_ends(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] != '\r' || i + 1 >= raw.size() || raw[i + 1] != '\n') out += raw[i];
  return out;
}

// ---- Multiparts without parts ----

// A multipart whose boundary is missing or never comes has no parts: GMime keeps its whole body
// as the prologue, which no reader shows. Such a multipart is read as the text part it is.
GPtr<GMimeObject> as_text_part(GMimeObject* object) {
  if (!GMIME_IS_MULTIPART(object)) return nullptr;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const char* prologue = g_mime_multipart_get_prologue(multipart);
  if (g_mime_multipart_get_count(multipart) > 0 || prologue == nullptr || *prologue == '\0')
    return nullptr;
  GPtr<GMimeObject> part(GMIME_OBJECT(g_mime_text_part_new_with_subtype("plain")));
  if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset"))
    g_mime_object_set_content_type_parameter(part.get(), "charset", charset);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(prologue, std::strlen(prologue)));
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  return part;
}

void repair_empty_multiparts(GMimeMessage* message) {
  if (auto part = as_text_part(g_mime_message_get_mime_part(message))) {
    g_mime_message_set_mime_part(message, part.get());
    return;
  }
  walk_parts(g_mime_message_get_mime_part(message), [](GMimeObject* object) {
    if (!GMIME_IS_MULTIPART(object)) return true;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      if (auto part = as_text_part(g_mime_multipart_get_part(multipart, i)))
        GPtr<GMimeObject>(g_mime_multipart_replace(multipart, i, part.get()));
    }
    return true;
  });
}

// ---- Address fields past any list's size ----

// Where an address field's value ends its kMaxAddressesPerField-th address: the comma after it,
// or just past the ";" that ends a group, outside quoted strings, comments and angle brackets;
// npos when it holds no more than that.
size_t address_cut(std::string_view value) {
  size_t addresses = 1;
  int comment = 0;
  bool quoted = false, angle = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && (quoted || comment > 0)) {
      ++i;
    } else if (quoted) {
      quoted = c != '"';
    } else if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      angle = true;
    } else if (c == ',' && ++addresses > kMaxAddressesPerField) {
      return i;
    } else if (c == ';' && ++addresses > kMaxAddressesPerField) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A thousand addresses take far less than this; a longer field has some address of megabytes.
constexpr size_t kMaxAddressBytes = 16 * kMaxFieldBytes;

// Where a field's value past `bound` bytes is cut: at the last blank (a fold, or between words)
// before that many bytes, else at the bound itself; npos when the value is no longer.
size_t length_cut(std::string_view value, size_t bound) {
  if (value.size() <= bound) return std::string_view::npos;
  for (size_t i = bound; i > 0; --i) {
    if (blank(value[i])) return i;
  }
  return bound;
}

// Where a References value past kMaxFieldBytes starts again: at the first "<" of its last
// kMaxFieldBytes, so that the nearest ancestors, the ones threading needs, stay whole.
size_t references_start(std::string_view value) {
  if (value.size() <= kMaxFieldBytes) return 0;
  const size_t from = value.find('<', value.size() - kMaxFieldBytes);
  return from == std::string_view::npos ? value.size() - kMaxFieldBytes : from;
}

// The fields read past kMaxFields, each once: what the envelope, threading, lists, the date and
// MIME read of a message's header.
constexpr std::string_view kReadFields[] = {"From",
                                            "Sender",
                                            "Reply-To",
                                            "To",
                                            "Cc",
                                            "Bcc",
                                            "Subject",
                                            "Date",
                                            "Message-ID",
                                            "In-Reply-To",
                                            "References",
                                            "List-Id",
                                            "List-Unsubscribe",
                                            "List-Unsubscribe-Post",
                                            "MIME-Version",
                                            "Content-Type",
                                            "Content-Transfer-Encoding",
                                            "Content-Disposition",
                                            "Content-ID",
                                            "Content-Description",
                                            "Content-Location",
                                            "Content-MD5"};
static_assert(std::size(kReadFields) <= 32);

// Whether the field is the first of one of kReadFields; `seen` holds a bit for each met before.
bool first_read_field(std::string_view name, uint32_t& seen) {
  for (size_t i = 0; i < std::size(kReadFields); ++i) {
    if (!text::ascii_iequals(name, kReadFields[i])) continue;
    const uint32_t bit = uint32_t{1} << i;
    const bool first = (seen & bit) == 0;
    seen |= bit;
    return first;
  }
  return false;
}

// The header block with each field bounded: an address field cut after its first
// kMaxAddressesPerField addresses, a References field to its last kMaxFieldBytes, any other field
// to its first kMaxFieldBytes, and past kMaxFields fields only the first of each field read; none
// when no field is past its bound. GMime makes an object of every field, address, id, word and
// parameter it reads, some hundreds of bytes each, so a field of megabytes or a header of
// countless fields would take a hundred or thirty times its size.
std::optional<std::string> with_bounded_fields(std::string_view raw) {
  const std::string_view block = header_block(raw);
  std::optional<std::string> out;
  size_t copied = 0;
  size_t fields = 0;
  uint32_t seen = 0;  // of kReadFields
  for (size_t pos = 0; pos < block.size();) {
    // One field: its first line and the folded lines after it.
    size_t end = pos;
    do {
      size_t lf = block.find('\n', end);
      end = lf == std::string_view::npos ? block.size() : lf + 1;
    } while (end < block.size() && blank(block[end]));
    const std::string_view field = block.substr(pos, end - pos);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
      pos = end;
      continue;
    }
    // Every field of every message comes through here: its name is trimmed once.
    const std::string_view name = text::trim(field.substr(0, colon));
    const bool first_read = first_read_field(name, seen);
    if (++fields > kMaxFields && !first_read) {
      if (!out) out.emplace();
      out->append(raw.substr(copied, pos - copied));
      copied = end;
      pos = end;
      continue;
    }
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    const bool address =
        std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                    [&](std::string_view f) { return text::ascii_iequals(name, f); });
    const bool references = text::ascii_iequals(name, "References");
    std::string_view kept = value;
    if (address) {
      if (size_t cut = address_cut(value); cut != std::string_view::npos)
        kept = value.substr(0, cut);
    }
    if (references) {
      kept = value.substr(references_start(value));
    } else if (size_t cut = length_cut(kept, address ? kMaxAddressBytes : kMaxFieldBytes);
               cut != std::string_view::npos) {
      kept = kept.substr(0, cut);
    }
    if (kept.size() != value.size()) {
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
      if (!out) out.emplace();
      out->append(raw.substr(copied, pos + colon + 1 - copied));
      if (references) out->push_back(' ');
      out->append(kept);
      out->append(field.ends_with("\r\n") ? "\r\n" : "\n");
      copied = end;
    }
    pos = end;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

// ---- Parts past any message's count ----

// The boundary that a "boundary=" at `eq` (the "=") declares in `line`: a quoted string or a
// token; empty when the "=" is not one's.
std::string_view declared_boundary(std::string_view line, size_t eq) {
  size_t name_end = eq;
  while (name_end > 0 && blank(line[name_end - 1])) --name_end;
  constexpr std::string_view kName = "boundary";
  if (name_end < kName.size() ||
      !text::ascii_iequals(line.substr(name_end - kName.size(), kName.size()), kName))
    return {};
  size_t at = eq + 1;
  while (at < line.size() && blank(line[at])) ++at;
  if (at < line.size() && line[at] == '"') {
    const size_t close = line.find('"', at + 1);
    return close == std::string_view::npos ? std::string_view()
                                           : line.substr(at + 1, close - at - 1);
  }
  size_t end = at;
  while (end < line.size() && is_token_char(line[end])) ++end;
  return line.substr(at, end - at);
}

// Where raw is cut so that GMime reads no more than kMaxParts parts: just before the line break
// ahead of the delimiter line that would start one more, counting the delimiter lines of every
// boundary declared above them, in attached messages too; npos when it has no more. GMime makes
// some seven hundred bytes of objects of every part however small, so a message of countless
// tiny parts would take twenty times its size. The parts kept are the first ones, the ones
// walk_parts visits; the message they make reads as the message whole would up to them.
size_t parts_cut(std::string_view raw) {
  constexpr auto kMost = static_cast<size_t>(kMaxParts);
  std::unordered_set<std::string_view> boundaries;
  size_t delimiters = 0;
  for (size_t pos = 0; pos < raw.size();) {
    const size_t lf = raw.find('\n', pos);
    const size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    std::string_view line = raw.substr(pos, next - pos);
    if (line.starts_with("--")) {
      std::string_view name = line.substr(2);
      while (!name.empty() && is_lwsp(name.back())) name.remove_suffix(1);
      if (boundaries.contains(name) && ++delimiters >= kMost) {
        if (pos >= 2 && raw.substr(pos - 2, 2) == "\r\n") return pos - 2;
        return pos > 0 && raw[pos - 1] == '\n' ? pos - 1 : pos;
      }
    } else {
      for (size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1)) {
        const std::string_view boundary = declared_boundary(line, eq);
        if (!boundary.empty() && boundaries.size() < kMost) boundaries.insert(boundary);
      }
    }
    pos = next;
  }
  return std::string_view::npos;
}

GPtr<GMimeMessage> construct(std::string_view raw) {
  // The memory stream copies the bytes, so the view need not outlive the message.
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(raw.data(), static_cast<size_t>(raw.size())));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

GPtr<GMimeMessage> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return nullptr;
  std::string lines, uniform;
  if (ends_lines_in_cr(raw)) raw = lines = with_lf_for_bare_cr(raw);
  if (mixes_line_ends(raw)) raw = uniform = with_lf_line_ends(raw);
  std::string bounded;
  if (auto cut = with_bounded_fields(raw)) raw = bounded = std::move(*cut);
  raw = raw.substr(0, parts_cut(raw));
  GPtr<GMimeMessage> message;
  if (auto body = unmarked_body(raw)) {
    // The blank line goes where the fields end, so the rest is read as the body.
    std::string marked(raw.substr(0, *body));
    marked += "\r\n";
    marked += raw.substr(*body);
    message = construct(marked);
  } else {
    message = construct(raw);
  }
  if (!message) return nullptr;
  repair_fields(message.get());
  repair_empty_multiparts(message.get());
  repair_parts(message.get());
  return message;
}

GPtr<GMimeMessage> parse_headers(std::string_view raw) {
  std::string headers(header_block(raw));
  if (headers.empty()) return nullptr;
  headers += ends_lines_in_cr(headers) ? "\r" : "\r\n";
  return parse_message(headers);
}

namespace {

// False once the walk should stop.
bool walk(GMimeObject* part, int depth, int& count,
          const std::function<bool(GMimeObject* part)>& visit) {
  if (part == nullptr || depth > kMaxDepth) return true;
  if (++count > kMaxParts) return false;
  if (!visit(part)) return false;
  if (!GMIME_IS_MULTIPART(part)) return true;
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  int children = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < children; ++i) {
    if (!walk(g_mime_multipart_get_part(multipart, i), depth + 1, count, visit)) return false;
  }
  return true;
}

}  // namespace

void walk_parts(GMimeObject* root, const std::function<bool(GMimeObject* part)>& visit) {
  int count = 0;
  walk(root, 1, count, visit);
}

std::string valid_utf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return std::string(bytes);
  char* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

namespace {

// Windows-1252's characters for the bytes 0x80 to 0x9F; the five it leaves out read as the C1
// controls, as Latin-1 has them.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Valid UTF-8 as it is, every other byte as its Windows-1252 character; NUL as U+FFFD.
std::string utf8_or_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    text::Utf8Char c = text::decode_utf8(bytes, i);
    if (c.valid && c.value != 0) {
      out.append(bytes.substr(i, c.length));
      i += c.length;
      continue;
    }
    auto b = static_cast<unsigned char>(bytes[i++]);
    text::append_utf8(out, b == 0                  ? char32_t{0xFFFD}
                           : b >= 0x80 && b < 0xA0 ? char32_t{kWindows1252[b - 0x80]}
                                                   : char32_t{b});
  }
  return out;
}

const GIConv kNoConverter = reinterpret_cast<GIConv>(-1);

// The bytes in the charset converted to UTF-8, as g_convert does; none when the charset has no
// converter or the bytes do not convert. Converters are kept for the thread's life: opening one
// takes the C library's lock over its conversion modules, which every parser thread would
// otherwise wait on for each part.
std::optional<std::string> converted_to_utf8(std::string_view bytes, const char* charset) {
  struct Cache {
    std::unordered_map<std::string, GIConv> open;
    ~Cache() {
      for (auto& [name, converter] : open)
        if (converter != kNoConverter) g_iconv_close(converter);
    }
  };
  thread_local Cache cache;
  // Mail names a handful of charsets; past this many, a converter is opened for the one part.
  constexpr std::size_t kKept = 64;
  std::string name = text::ascii_lower(charset);
  GIConv converter;
  bool kept = true;
  if (auto it = cache.open.find(name); it != cache.open.end()) {
    converter = it->second;
  } else {
    converter = g_iconv_open("UTF-8", charset);
    kept = cache.open.size() < kKept;
    if (kept) cache.open.emplace(std::move(name), converter);
  }
  if (converter == kNoConverter) return std::nullopt;
  g_iconv(converter, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  gsize written = 0;
  gchar* out = g_convert_with_iconv(bytes.data(), static_cast<gssize>(bytes.size()), converter,
                                    nullptr, &written, nullptr);
  if (!kept) g_iconv_close(converter);
  if (out == nullptr) return std::nullopt;
  std::string text(out, written);
  g_free(out);
  return text;
}

}  // namespace

std::string part_text(GMimePart* part) {
  std::string bytes = decoded_content(part);
  const char* charset = g_mime_content_type_get_parameter(
      g_mime_object_get_content_type(GMIME_OBJECT(part)), "charset");
  bool utf8 = charset != nullptr && text::ascii_iequals(charset, "utf-8");
  if (charset != nullptr && !utf8 && !text::ascii_iequals(charset, "us-ascii")) {
    if (auto converted = converted_to_utf8(bytes, charset)) return valid_utf8(*converted);
  }
  // Text that is valid as it stands (a NUL is not), as most is, is handed over without a copy.
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  if (utf8) return valid_utf8(bytes);
  return utf8_or_windows_1252(bytes);
}

namespace {

std::string stream_bytes(GMimeStream* stream) {
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_stream_reset(stream);
  if (g_mime_stream_write_to_stream(stream, out.get()) < 0) return {};
  g_mime_stream_reset(stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// GMime's decoder keeps a last group of two or three symbols back until it is padded, and many
// writers leave the padding out; padded here, every byte that is there comes out.
std::string decode_base64(std::string encoded) {
  const size_t symbols = static_cast<size_t>(
      std::count_if(encoded.begin(), encoded.end(), [](char c) { return base64_symbol(c); }));
  if (symbols % 4 != 0) encoded.append(4 - symbols % 4, '=');
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 4, '\0');
  size_t n = g_mime_encoding_step(&state, encoded.data(), encoded.size(), out.data());
  n += g_mime_encoding_flush(&state, "", 0, out.data() + n);
  out.resize(n);
  return out;
}

}  // namespace

namespace {

// The parameter's value when the header value gives it in numbered segments out of their order:
// GMime reads a charset only from the segment it meets first. The segments are put in order and
// the parameters read again.
std::optional<std::string> reordered(const char* value, std::string_view name) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ';' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  struct Segment {
    unsigned number = 0;
    std::string_view text;
  };
  std::vector<Segment> segments;
  for (std::string_view piece : pieces) {
    piece = text::trim(piece);
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = text::trim(piece.substr(0, equals));
    if (key.size() <= name.size() + 1 || !text::ascii_iequals(key.substr(0, name.size()), name) ||
        key[name.size()] != '*')
      continue;
    std::string_view digits = key.substr(name.size() + 1);
    if (digits.ends_with('*')) digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    unsigned number = 0;
    for (char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
    segments.push_back({number, piece});
  }
  auto by_number = [](const Segment& a, const Segment& b) { return a.number < b.number; };
  if (std::is_sorted(segments.begin(), segments.end(), by_number)) return std::nullopt;
  std::stable_sort(segments.begin(), segments.end(), by_number);
  std::string joined;
  for (const Segment& segment : segments) {
    if (!joined.empty()) joined += "; ";
    joined += segment.text;
  }
  GPtr<GMimeParamList> params(g_mime_param_list_parse(nullptr, joined.c_str()));
  if (!params) return std::nullopt;
  GMimeParam* param = g_mime_param_list_get_parameter(params.get(), std::string(name).c_str());
  const char* found = param != nullptr ? g_mime_param_get_value(param) : nullptr;
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

std::optional<std::string> named(const char* header, std::string_view name, const char* value) {
  std::optional<std::string> out = reordered(header, name);
  if (!out && value != nullptr) out = std::string(value);
  if (out && out->empty()) out.reset();
  return out;
}

}  // namespace

std::optional<std::string> file_name(GMimeObject* part) {
  if (part == nullptr) return std::nullopt;
  auto name = named(g_mime_object_get_header(part, "Content-Disposition"), "filename",
                    g_mime_object_get_content_disposition_parameter(part, "filename"));
  if (name) return name;
  return named(g_mime_object_get_header(part, "Content-Type"), "name",
               g_mime_object_get_content_type_parameter(part, "name"));
}

std::string decoded_content(GMimePart* part) {
  if (part == nullptr) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    if (encoded == nullptr) return {};
    return decode_base64(stream_bytes(encoded));
  }
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace vorel::gmime
