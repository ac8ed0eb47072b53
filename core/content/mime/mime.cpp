// The MIME reader: GMime parses; the rules for what the store keeps are ours.
#include "core/content/mime/mime.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

#include "core/base/text/markup.h"
#include "core/base/text/snippet.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/gmime/gmime.h"
#include "core/content/smime/smime.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::mime {
namespace {

using text::ascii_iequals;

std::string owned(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The first field named name (ASCII case ignored), raw and trimmed; none when it is empty.
std::optional<std::string> raw_header(GMimeMessage* message, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* field = g_mime_header_get_name(header);
    if (field == nullptr || !ascii_iequals(field, name)) continue;
    std::string value = gmime::valid_utf8(owned(g_mime_header_get_raw_value(header)));
    std::string trimmed(text::trim(value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> list_id(GMimeMessage* message) {
  auto value = raw_header(message, "List-Id");
  if (!value) return std::nullopt;
  size_t open = value->rfind('<');
  size_t close = value->rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return value->substr(open + 1, close - open - 1);
  }
  return value;
}

std::vector<std::string> message_ids(GMimeMessage* message, const char* name) {
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
  if (value == nullptr) return {};
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  std::vector<std::string> out;
  for (int i = 0; refs != nullptr && i < g_mime_references_length(refs); ++i) {
    out.push_back(owned(g_mime_references_get_message_id(refs, i)));
  }
  if (refs != nullptr) g_mime_references_free(refs);
  return out;
}

// Calls visit on every mailbox of the list in order, groups opened up.
template <class F>
void each_mailbox(InternetAddressList* list, F&& visit, int depth = 0) {
  if (list == nullptr || depth > 4) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      each_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), visit,
                   depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      visit(owned(internet_address_get_name(address)),
            owned(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    }
  }
}

std::string format_pair(const std::string& name, const std::string& addr) {
  constexpr std::string_view kSpecials = ",<>:;\"\\@()[]";
  if (name.find_first_of(kSpecials) == std::string::npos) return name + " <" + addr + ">";
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else {
      quoted += c;
    }
  }
  return quoted + "\" <" + addr + ">";
}

bool type_is(GMimeObject* part, std::string_view media, std::string_view sub) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return false;
  const char* m = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  return m != nullptr && ascii_iequals(m, media) &&
         (sub.empty() || (s != nullptr && ascii_iequals(s, sub)));
}

bool is_attachment_disposed(GMimeObject* part) {
  const char* disposition = g_mime_object_get_disposition(part);
  return disposition != nullptr && ascii_iequals(disposition, "attachment");
}

// Appends the UTF-8 of code point c, skipping values that are not characters.
void append_code_point(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  text::append_utf8(out, c);
}

// A plain reading of HTML for search, previews and agents: tags dropped (read as a browser reads
// them), comments too, script and style skipped,
// block ends as line breaks, common entities decoded. Reading stops once the text is longer than
// `limit`: what follows could not change a text cut at that length.
std::string html_to_text(std::string_view html, size_t limit = std::string::npos) {
  std::string out;
  size_t i = 0;
  while (i < html.size() && out.size() <= limit) {
    char c = html[i];
    if (c == '<') {
      // Tags as a browser reads them: what a quoted attribute holds, a ">" among it, is no text.
      const text::Markup markup = text::markup_at(html, i);
      if (markup.kind == text::Markup::Kind::Text) {
        out += c;
        ++i;
        continue;
      }
      if (markup.end == std::string_view::npos) break;
      const size_t end = markup.end - 1;
      std::string name = (markup.closing ? "/" : "") + text::ascii_lower(markup.name);
      if (name == "script" || name == "style") {
        std::string closing = "</" + name;
        size_t stop = std::string_view::npos;
        for (size_t at = end; (at = html.find("</", at)) != std::string_view::npos; at += 2) {
          if (ascii_iequals(html.substr(at, closing.size()), closing)) {
            stop = at;
            break;
          }
        }
        if (stop == std::string_view::npos) break;
        i = stop;
        continue;
      }
      static constexpr std::string_view kBlocks[] = {
          "br", "p",  "/p",  "div", "/div", "tr",  "/tr",        "li",          "h1",    "h2",
          "h3", "h4", "/h1", "/h2", "/h3",  "/h4", "blockquote", "/blockquote", "table", "/table"};
      for (auto block : kBlocks) {
        if (name == block) {
          out += '\n';
          break;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      // An entity is at most ten bytes long: the ";" is looked for that far only, so that text
      // full of "&" is read in one pass.
      size_t semi = html.substr(i, 11).find(';');
      if (semi != std::string_view::npos) {
        semi += i;
        std::string_view entity = html.substr(i + 1, semi - i - 1);
        static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
            {"amp", "&"},  {"lt", "<"},        {"gt", ">"},          {"quot", "\""},
            {"apos", "'"}, {"nbsp", "\u00a0"}, {"lsaquo", "\u2039"}, {"rsaquo", "\u203a"}};
        bool done = false;
        for (auto [named, value] : kNamed) {
          if (entity == named) {
            out += value;
            done = true;
          }
        }
        if (!done && entity.size() > 1 && entity[0] == '#') {
          bool hex = entity[1] == 'x' || entity[1] == 'X';
          std::string digits(entity.substr(hex ? 2 : 1));
          char* stop = nullptr;
          unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
          if (!digits.empty() && *stop == '\0') {
            append_code_point(out, static_cast<uint32_t>(std::min(code, 0x110000UL)));
            done = true;
          }
        }
        if (done) {
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The text of the message's first body: its first plain-text part, else its first HTML part
// read as text; parts marked as attachments and attached messages are not bodies.
std::string body_text(GMimeMessage* message, size_t limit = std::string::npos) {
  GMimePart* plain = nullptr;
  GMimePart* html = nullptr;
  gmime::walk_parts(g_mime_message_get_mime_part(message), [&](GMimeObject* part) {
    if (!GMIME_IS_PART(part) || is_attachment_disposed(part)) return true;
    if (type_is(part, "text", "plain")) {
      plain = GMIME_PART(part);
      return false;
    }
    if (html == nullptr && type_is(part, "text", "html")) html = GMIME_PART(part);
    return true;
  });
  if (plain != nullptr) return gmime::part_text(plain);
  if (html != nullptr) return html_to_text(gmime::part_text(html), limit);
  return {};
}

// Whether some part other than an unnamed text part is there: a named part, or any binary
// part or attached message.
bool has_real_attachment(GMimeMessage* message) {
  bool found = false;
  gmime::walk_parts(g_mime_message_get_mime_part(message), [&](GMimeObject* part) {
    if (GMIME_IS_MULTIPART(part)) return true;
    if (GMIME_IS_MESSAGE_PART(part)) {
      found = true;
    } else if (GMIME_IS_PART(part)) {
      const char* name = g_mime_part_get_filename(GMIME_PART(part));
      found = (name != nullptr && *name != '\0') || !type_is(part, "text", "");
    }
    return !found;
  });
  return found;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int> digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The zone's offset east of UTC in minutes: numeric, or one of the names older mail uses; an
// unknown name gives none.
std::optional<int> zone_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hours = digits(zone.substr(1, 2), 2, 2), minutes = digits(zone.substr(3, 2), 2, 2);
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    int offset = *hours * 60 + *minutes;
    return zone[0] == '-' ? -offset : offset;
  }
  static constexpr std::pair<std::string_view, int> kNamed[] = {
      {"UT", 0},        {"GMT", 0},       {"Z", 0},         {"EST", -5 * 60},
      {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
      {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (auto [name, offset] : kNamed)
    if (ascii_iequals(zone, name)) return offset;
  // Other military zones were used with their signs reversed; they mean no known offset.
  if (zone.size() == 1 && g_ascii_isalpha(zone[0]) && zone[0] != 'J' && zone[0] != 'j') return 0;
  return std::nullopt;
}

// An RFC 5322 date and time, old forms included: a two-digit year is 2000-2049 when below 50 and
// 1950-1999 otherwise, a three-digit year counts from 1900. None when the text is not one.
std::optional<int64_t> internet_date(std::string_view value) {
  std::string plain;  // without comments
  int depth = 0;
  for (char c : value) {
    if (c == '(') ++depth;
    if (depth == 0) plain += c == ',' ? ' ' : c;
    if (c == ')' && depth > 0) --depth;
  }
  std::vector<std::string_view> tokens = text::split_space(plain);
  size_t i = 0;
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  if (!tokens.empty() && tokens[0].size() >= 3 &&
      std::any_of(std::begin(kDays), std::end(kDays),
                  [&](std::string_view d) { return ascii_iequals(tokens[0].substr(0, 3), d); }))
    i = 1;
  if (tokens.size() < i + 4) return std::nullopt;
  auto day = digits(tokens[i], 1, 2);
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m)
    if (tokens[i + 1].size() >= 3 && ascii_iequals(tokens[i + 1].substr(0, 3), kMonths[m]))
      month = m + 1;
  std::string_view year_text = tokens[i + 2];
  auto year = digits(year_text, 2, 4);
  if (!day || month == 0 || !year) return std::nullopt;
  if (year_text.size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_text.size() == 3) *year += 1900;

  std::string_view clock = tokens[i + 3];
  std::vector<int> parts;
  for (size_t at = 0; at <= clock.size();) {
    size_t colon = std::min(clock.find(':', at), clock.size());
    auto part = digits(clock.substr(at, colon - at), 1, 2);
    if (!part) return std::nullopt;
    parts.push_back(*part);
    at = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  int second = parts.size() == 3 ? parts[2] : 0;
  if (parts[0] > 23 || parts[1] > 59 || second > 60) return std::nullopt;

  int offset = 0;
  if (tokens.size() > i + 4) {
    auto zone = zone_minutes(tokens[i + 4]);
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day < 1 || static_cast<unsigned>(*day) > kMonthDays[month - 1] ||
      (month == 2 && *day == 29 && !leap))
    return std::nullopt;
  int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  return days * 86400 + parts[0] * 3600 + parts[1] * 60 + second - offset * 60;
}

}  // namespace

std::string join_addresses(InternetAddressList* list) {
  std::string out;
  each_mailbox(list, [&](const std::string& name, const std::string& addr) {
    std::string item;
    if (!name.empty() && !addr.empty()) {
      item = format_pair(name, addr);
    } else if (!name.empty()) {
      item = name;
    } else {
      item = addr;
    }
    if (item.empty()) return;
    if (!out.empty()) out += ", ";
    out += item;
  });
  return out;
}

model::Envelope envelope_of(GMimeMessage* message) {
  model::Envelope e;
  bool first = true;
  each_mailbox(g_mime_message_get_from(message),
               [&](const std::string& name, const std::string& addr) {
                 if (!first) return;
                 first = false;
                 e.from_name = name;
                 e.from_addr = addr;
               });
  e.list_id = list_id(message);
  if (const char* id = g_mime_message_get_message_id(message)) e.message_id = id;
  e.in_reply_to = message_ids(message, "In-Reply-To");
  e.references = message_ids(message, "References");
  e.to_addrs = join_addresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
  e.cc_addrs = join_addresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC));
  e.subject = gmime::valid_utf8(owned(g_mime_message_get_subject(message)));
  e.list_unsubscribe = raw_header(message, "List-Unsubscribe");
  GMimeObject* root = g_mime_message_get_mime_part(message);
  e.has_attachments = root != nullptr &&
                      g_mime_object_get_header(root, "Content-Type") != nullptr &&
                      type_is(root, "multipart", "mixed");
  return e;
}

model::Envelope parse_envelope(std::string_view raw) {
  auto message = gmime::parse_headers(raw);
  if (!message) return {};
  return envelope_of(message.get());
}

namespace {
std::atomic<uint64_t> parses_made = 0;
}  // namespace

uint64_t full_parses() { return parses_made.load(std::memory_order_relaxed); }

std::pair<model::Envelope, model::BodyInfo> parse_full(std::string_view raw,
                                                       std::string_view blob) {
  parses_made.fetch_add(1, std::memory_order_relaxed);
  model::BodyInfo body;
  body.blob = std::string(blob);
  const auto inner = smime::unwrapped(raw);
  auto message = gmime::parse_message(inner ? std::string_view(*inner) : raw);
  if (!message) return {model::Envelope{}, std::move(body)};
  body.text = body_text(message.get(), kMaxText);
  body.text.resize(text::cut_utf8(body.text, kMaxText).size());
  model::Envelope envelope = envelope_of(message.get());
  body.snippet = text::snippet(body.text);
  body.has_attachments = has_real_attachment(message.get());
  body.list_id = envelope.list_id;
  body.list_unsubscribe = envelope.list_unsubscribe;
  // The local zone is looked up only for mail that holds an invitation: the look-up reads a link
  // and takes the zone table's lock, which every parser thread would wait on for each body. Mail
  // without one still says it was looked through, so that rows stored for it before are dropped.
  auto found = calendar::invitation::in_message(message.get(), {});
  body.invitations.emplace();
  if (!found.empty())
    body.invitations = calendar::invitation::rows(found, calendar::tz::here_zone());
  return {std::move(envelope), std::move(body)};
}

std::optional<std::string> first_text(std::string_view raw) {
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return std::nullopt;
  return body_text(message.get());
}

std::optional<int64_t> header_date(std::string_view raw) {
  auto message = gmime::parse_headers(raw);
  if (!message) return std::nullopt;
  // GMime reads two-digit years of 50 to 69 as 2050 to 2069, and none before 1969.
  if (const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date"))
    if (auto seconds = internet_date(value)) return seconds;
  GDateTime* date = g_mime_message_get_date(message.get());
  if (date == nullptr) return std::nullopt;
  return g_date_time_to_unix(date);
}

}  // namespace vorel::mime
