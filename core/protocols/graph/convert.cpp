// Reading Graph's JSON into the mail model.
#include "core/protocols/graph/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/gmime/gmime.h"
#include "core/protocols/oauth/oauth.h"

namespace vorel::graph {
namespace {

// A run of ASCII digits, at most 9 of them so that date arithmetic cannot overflow.
std::optional<int64_t> digits(std::string_view s) {
  // Nine digits keep the value under a billion, so a year turned into days and then seconds still
  // fits in 64 bits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading minus and stops quietly at the first non-digit, so the sign and the
  // end position are checked too: "-5" and "12x" both give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+')
    return std::nullopt;
  return v;
}

// Days from 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down to
  // its 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // For 2024-03-01, mp and doy are 0, era is 5, yoe is 24 and doe is 8766, giving 5 * 146097 +
  // 8766 - 719468 = 19783 days.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The pieces are views into the caller's text, which must outlive them. Empty pieces are kept, so
// an empty input gives one empty piece and the callers' counts of parts stay strict.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The zone's offset east of UTC in seconds; none when the zone cannot hold its hours.
std::optional<int64_t> zone_offset(std::string_view zone) {
  if (zone.empty() || zone.front() == 'Z') return 0;
  // The sign applies to hours and minutes together: "-03:30" is -(3 * 3600 + 30 * 60) = -12600.
  const int64_t sign = zone.front() == '-' ? -1 : 1;
  zone.remove_prefix(1);
  std::string_view hours;
  std::string_view minutes;
  if (size_t colon = zone.find(':'); colon != std::string_view::npos) {
    hours = zone.substr(0, colon);
    minutes = zone.substr(colon + 1);
  } else {
    // Without a colon the first two characters are the hours and the rest the minutes, so "+0530"
    // gives 19800.
    if (zone.size() < 2) return std::nullopt;
    hours = zone.substr(0, 2);
    minutes = zone.substr(2);
  }
  auto h = digits(hours);
  if (!h) return std::nullopt;
  // Missing or unreadable minutes count as zero, so "+05" is still a valid zone; unreadable hours
  // are not forgiven.
  const int64_t m = digits(minutes).value_or(0);
  return sign * (*h * 3600 + m * 60);
}

// A member that is missing, null or not a boolean counts as false.
bool flag_true(const json& item, const char* name) {
  auto it = item.find(name);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// Folds a missing member, a wrong type and an empty string into one result; text_member is for
// callers that must tell them apart.
std::string text_or_empty(const json& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result is a view into the argument, so delta_item copies it before keeping it.
std::string_view strip_angles(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return id;
}

}  // namespace

// Returns the name first, then the address; either is empty when its member is missing or not a
// string.
std::pair<std::string, std::string> address(const json& value) {
  if (!value.is_object()) return {};
  auto it = value.find("emailAddress");
  if (it == value.end()) return {};
  return {text_or_empty(*it, "name"), text_or_empty(*it, "address")};
}

std::string recipients(const json& value) {
  if (!value.is_array()) return {};
  std::string out;
  for (const json& r : value) {
    auto [name, addr] = address(r);
    if (!out.empty()) out += ", ";
    // A name that is missing or merely repeats the address adds nothing, so the address stands
    // alone.
    if (name.empty() || name == addr)
      out += addr;
    else
      out += fmt::format("{} <{}>", name, addr);
  }
  return out;
}

// Gives Unix seconds, or nothing if the date, hours, minutes or zone hours cannot be read.
std::optional<int64_t> parse_time(std::string_view text) {
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  if (date.size() != 3) return std::nullopt;
  auto year = digits(date[0]);
  auto month = digits(date[1]);
  auto day = digits(date[2]);
  if (!year || !month || !day) return std::nullopt;

  std::string_view time = text.substr(t + 1);
  // The search starts after the 'T', so the hyphens of the date cannot be taken for a zone sign.
  // With no zone the time is read as UTC.
  const size_t z = time.find_first_of("Z+-");
  std::string_view clock = time.substr(0, z);
  std::string_view zone = z == std::string_view::npos ? "Z" : time.substr(z);
  auto parts = split(clock, ':');
  if (parts.size() < 2) return std::nullopt;
  auto hours = digits(parts[0]);
  auto minutes = digits(parts[1]);
  if (!hours || !minutes) return std::nullopt;
  int64_t seconds = 0;
  // The fraction is cut off, not rounded; absent or unreadable seconds become 0.
  if (parts.size() > 2) seconds = digits(parts[2].substr(0, parts[2].find('.'))).value_or(0);
  auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;

  const int64_t days = days_from_civil(*year, *month, *day);
  // The offset is subtracted because local time east of UTC runs ahead: 2024-03-01T10:00:00+02:00
  // is 19783 * 86400 + 36000 - 7200 = 1709280000.
  return days * 86400 + *hours * 3600 + *minutes * 60 + seconds - *offset;
}

std::string urlencode(std::string_view text) { return oauth::enc(text); }

// Finds the recipients that To and Cc do not name and puts them in a Bcc header before the
// untouched message. If the headers cannot be parsed, no address counts as named and every usable
// recipient goes into Bcc.
std::string with_bcc(std::string_view raw, const std::vector<std::string>& recipients) {
  std::set<std::string> named;
  if (auto message = gmime::parse_headers(raw)) {
    for (auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC})
      for (const auto& a : compose::mailboxes_of(g_mime_message_get_addresses(message.get(), type)))
        named.insert(text::ascii_lower(a.address));
  }
  std::vector<std::string> hidden;
  for (const std::string& r : recipients) {
    // A CR or LF inside an address would end the header line and start another, so addresses with
    // control characters are left out.
    bool clean = std::none_of(r.begin(), r.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    // Inserting into the same set also drops repeats among the recipients, ignoring ASCII case;
    // the spelling seen first is kept.
    if (clean && !r.empty() && named.insert(text::ascii_lower(r)).second) hidden.push_back(r);
  }
  if (hidden.empty()) return std::string(raw);
  std::string out = "Bcc: ";
  // Each further address goes on a folded line; the leading space makes it a continuation of the
  // Bcc header.
  for (size_t i = 0; i < hidden.size(); ++i) out += (i ? ",\r\n " : "") + hidden[i];
  out += "\r\n";
  out += raw;
  return out;
}

Error http_error(std::string_view what) {
  return Error::other(fmt::format("Microsoft Graph: {}", what));
}

Error status_error(long status, std::string_view body) {
  std::string said;
  std::string code;
  bool found = false;
  // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
  // object test below and leaves the raw body as the message.
  json value = json::parse(body, nullptr, false);
  if (value.is_object()) {
    auto e = value.find("error");
    if (e != value.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) {
        said = m->get<std::string>();
        found = true;
      }
      auto c = e->find("code");
      if (c != e->end() && c->is_string()) code = c->get<std::string>();
    }
  }
  // Tests the flag and not the text, so an empty message from the service stays empty instead of
  // being replaced by the whole body.
  if (!found) said = text::lossy_utf8(body);
  return Error::other(fmt::format("Microsoft Graph {}: {}", status, said))
      .with_http_status(static_cast<int>(status))
      .with_code(std::move(code));
}

bool has_status(const Error& e, long status) { return e.http_status() == status; }

std::string explain_sign_in_error(std::string_view message) {
  // One of the codes is enough, but the words "admin" and "consent" must both appear, in lower
  // case; other messages are returned unchanged.
  const bool consent = message.find("AADSTS65001") != std::string_view::npos ||
                       message.find("AADSTS90094") != std::string_view::npos ||
                       message.find("AADSTS90095") != std::string_view::npos ||
                       (message.find("admin") != std::string_view::npos &&
                        message.find("consent") != std::string_view::npos);
  if (!consent) return std::string(message);
  return fmt::format(
      "Your organization requires an administrator to approve Vorel before you can sign in. Ask "
      "your IT admin to grant consent for Vorel. ({})",
      message);
}

store::graph::DeltaItem delta_item(const json& item, model::AccountId account,
                                   model::MailboxId mailbox) {
  store::graph::DeltaItem out;
  out.remote_id = text_or_empty(item, "id");
  // An entry that is not an object still yields an item, with an empty remote_id, so delta_items
  // returns one item per entry.
  if (!item.is_object()) return out;
  // A removed entry carries only its id onward; the message fields keep their defaults.
  if (item.contains("@removed")) {
    out.removed = true;
    return out;
  }
  model::NewMessage& m = out.message;
  m.account_id = account;
  m.mailbox_id = mailbox;
  m.remote_id = out.remote_id;
  // A date that is present but unreadable is stored as 0.
  if (auto received = text_member(item, "receivedDateTime"))
    m.date = parse_time(*received).value_or(0);
  if (flag_true(item, "isRead")) m.flags |= model::flag::kSeen;
  if (auto f = item.find("flag"); f != item.end() && text_or_empty(*f, "flagStatus") == "flagged")
    m.flags |= model::flag::kFlagged;
  if (flag_true(item, "isDraft")) m.flags |= model::flag::kDraft;

  model::Envelope& env = m.envelope;
  if (auto from = item.find("from"); from != item.end())
    std::tie(env.from_name, env.from_addr) = address(*from);
  if (auto to = item.find("toRecipients"); to != item.end()) env.to_addrs = recipients(*to);
  if (auto cc = item.find("ccRecipients"); cc != item.end()) env.cc_addrs = recipients(*cc);
  env.subject = text_or_empty(item, "subject");
  if (auto id = text_member(item, "internetMessageId"))
    env.message_id = std::string(strip_angles(*id));
  env.has_attachments = flag_true(item, "hasAttachments");
  // Without a conversation id the thread is left unset, rather than becoming a bare "ms:" that
  // unrelated messages would share.
  if (auto conversation = text_member(item, "conversationId"))
    m.provider_thread = "ms:" + *conversation;
  out.preview = text_or_empty(item, "bodyPreview");
  return out;
}

std::vector<store::graph::DeltaItem> delta_items(const json& page, model::AccountId account,
                                                 model::MailboxId mailbox) {
  std::vector<store::graph::DeltaItem> out;
  if (!page.is_object()) return out;
  auto value = page.find("value");
  if (value == page.end() || !value->is_array()) return out;
  out.reserve(value->size());
  for (const json& item : *value) out.push_back(delta_item(item, account, mailbox));
  return out;
}

// Unlike delta_items, entries without a string id are skipped, so the result can be shorter than
// the page.
std::vector<std::string> page_ids(const json& page) {
  std::vector<std::string> out;
  if (!page.is_object()) return out;
  auto value = page.find("value");
  if (value == page.end() || !value->is_array()) return out;
  for (const json& item : *value)
    if (auto id = text_member(item, "id")) out.push_back(std::move(*id));
  return out;
}

// An empty string that is present is returned as a value; only a missing member, a wrong type or a
// non-object gives nothing.
std::optional<std::string> text_member(const json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vorel::graph
