// Tokenising and parsing of list queries, and the date arithmetic of "before:" and "after:".
#include "core/data/store/search/query.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text/unicode.h"

namespace vorel::search::query {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

using text::debug_quoted;
using text::decode;
using text::parse_i64;

// Shared by every rejection in parse_date, so a wrong shape, a month out of range and an
// overflowing year all read the same to the user.
Error date_error(std::string_view value) {
  return Error::invalid_query(
      fmt::format("expected a date like 2026-10-30, got {}", debug_quoted(value)));
}

// Matches exactly, so the caller has to lower-case the value first. Several spellings may share
// one kind: "flagged" and "starred" both give Starred.
std::optional<IsKind> is_kind(std::string_view v) {
  struct Name {
    std::string_view name;
    IsKind kind;
  };
  static constexpr std::array<Name, 16> kNames = {{
      {"unread", IsKind::Unread},
      {"read", IsKind::Read},
      {"starred", IsKind::Starred},
      {"flagged", IsKind::Starred},
      {"vip", IsKind::Vip},
      {"newsletter", IsKind::Newsletter},
      {"newsletters", IsKind::Newsletter},
      {"notification", IsKind::Notification},
      {"notifications", IsKind::Notification},
      {"needs-reply", IsKind::NeedsReply},
      {"needs_reply", IsKind::NeedsReply},
      {"needsreply", IsKind::NeedsReply},
      {"invite", IsKind::Invite},
      {"invites", IsKind::Invite},
      {"invitation", IsKind::Invite},
      {"invitations", IsKind::Invite},
  }};
  for (const auto& n : kNames) {
    if (n.name == v) return n.kind;
  }
  return std::nullopt;
}

// Both the check and the list of suggestions in the error text come from this array. Entries must
// be lower case, because the typed value is lowered before it is compared.
constexpr std::array<std::string_view, 5> kCategories = {"personal", "work", "finance",
                                                         "newsletter", "notification"};

// The term of a keyed token, or the error of its value. `prefix` applies to field text only.
Result<std::optional<TermKind>> keyed_term(const Token& t, bool prefix) {
  // The token must have a key. The tokenizer has already lower-cased it, so plain comparisons with
  // lower-case names are enough here.
  const std::string& key = *t.key;
  auto field_text = [&](Field f) -> std::optional<TermKind> {
    return Text{t.value, t.quoted, prefix, f};
  };
  if (key == "from") return field_text(Field::From);
  if (key == "to") return field_text(Field::To);
  if (key == "subject") return field_text(Field::Subject);
  if (key == "has") {
    const std::string v = text::to_lower(t.value);
    if (v == "attachment" || v == "attachments") return TermKind{HasAttachment{}};
    if (v == "list") return TermKind{HasList{}};
    return std::unexpected(Error::invalid_query(
        fmt::format("has:{} is not supported; try has:attachment or has:list", v)));
  }
  if (key == "is") {
    const std::string v = text::to_lower(t.value);
    if (auto k = is_kind(v)) return TermKind{Is{*k}};
    return std::unexpected(Error::invalid_query(fmt::format(
        "is:{} is not supported; try is:unread, is:read, is:starred, is:vip, is:newsletter, "
        "is:notification, is:needs-reply or is:invite",
        v)));
  }
  // The values of in:, label: and account: go through as typed, with no lower-casing and no check
  // against known names.
  if (key == "in") return TermKind{In{t.value}};
  if (key == "label") return TermKind{Label{t.value}};
  if (key == "mailbox") {
    if (auto id = parse_i64(t.value)) return TermKind{Mailbox{model::MailboxId{*id}}};
    return std::unexpected(
        Error::invalid_query(fmt::format("mailbox:{} needs a mailbox id", t.value)));
  }
  if (key == "account") return TermKind{Account{t.value}};
  if (key == "category") {
    std::string v = text::to_lower(t.value);
    for (auto c : kCategories) {
      if (c == v) return TermKind{Category{std::move(v)}};
    }
    std::string names;
    for (auto c : kCategories) {
      if (!names.empty()) names += ", ";
      names += fmt::format("category:{}", c);
    }
    return std::unexpected(
        Error::invalid_query(fmt::format("category:{} is not a category; try {}", v, names)));
  }
  if (key == "before" || key == "after") {
    VOREL_ASSIGN(int64_t seconds, parse_date(t.value));
    if (key == "before") return TermKind{Before{seconds}};
    return TermKind{After{seconds}};
  }
  // An unknown key is searched for as the phrase it spells.
  return TermKind{Text{fmt::format("{}:{}", key, t.value), true, false, Field::None}};
}

}  // namespace

// Splits on whitespace outside quotes. For example, -From:"Ann Lee" hi gives a negated, quoted
// token with key "from" and value "Ann Lee", then a plain token "hi".
Tokens tokenize(std::string_view s) {
  Tokens out;
  std::optional<Token> cur;
  bool in_quote = false;
  auto finish = [&] {
    if (!cur) return;
    // A lone "-" says nothing.
    if (cur->key || !cur->value.empty() || cur->quoted) out.tokens.push_back(std::move(*cur));
    cur.reset();
  };
  char32_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode(s, i, c);
    // The value collects the original bytes of each character, so text is passed on unchanged;
    // only keys are lower-cased.
    const std::string_view bytes = s.substr(i, n);
    i += n;
    last = c;
    // Inside quotes, spaces, colons and dashes are ordinary text, and only another quote mark ends
    // the run. The token itself stays open after that, so a"b c"d is one token, "ab cd".
    if (in_quote) {
      if (c == '"') {
        in_quote = false;
      } else {
        cur->value.append(bytes);
      }
      continue;
    }
    if (text::is_space(c)) {
      finish();
      continue;
    }
    if (!cur) {
      cur.emplace();
      // Only a dash that opens a token negates it. In "--x" the second dash belongs to the value,
      // and in "a-b" the dash is plain text.
      if (c == '-') {
        cur->negated = true;
        continue;
      }
    }
    if (c == '"') {
      in_quote = true;
      cur->quoted = true;
      continue;
    }
    // Only the first colon splits, and only after unquoted text: "a:b:c" has key "a" and value
    // "b:c", while ":x" and "\"a\":b" have no key.
    if (c == ':' && !cur->key && !cur->quoted && !cur->value.empty()) {
      cur->key = text::to_lower(cur->value);
      cur->value.clear();
      continue;
    }
    cur->value.append(bytes);
  }
  // Closes the last token, including one whose quote was never ended.
  finish();
  out.ends_in_space = !s.empty() && text::is_space(last);
  return out;
}

Result<Query> parse(std::string_view s) {
  // Counted before anything else, so an oversized query costs no more than this count.
  std::size_t chars = 0;
  // Steps by decoded character rather than by byte, so a multi-byte character counts once towards
  // the limit.
  for (std::size_t i = 0; i < s.size(); ++chars) {
    char32_t c;
    i += decode(s, i, c);
  }
  if (chars > kMaxQueryChars)
    return std::unexpected(Error::invalid_query(fmt::format(
        "a search can be at most {} characters long; this one has {}", kMaxQueryChars, chars)));
  const Tokens tokens = tokenize(s);
  Query q;
  for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
    const Token& t = tokens.tokens[i];
    // Only an unquoted last token with no space after it counts as still being typed: "foo ba"
    // matches "ba" as a prefix, "foo ba " does not.
    const bool prefix = i + 1 == tokens.tokens.size() && !tokens.ends_in_space && !t.quoted;
    std::optional<TermKind> kind;
    if (!t.key) {
      kind = Text{t.value, t.quoted, prefix, Field::None};
    } else {
      VOREL_ASSIGN(kind, keyed_term(t, prefix));
    }
    // Drops text terms with nothing to search for, such as "" or a bare "from:". They don't count
    // towards the term limit below.
    if (const auto* text = std::get_if<Text>(&*kind); text && text::trim(text->text).empty()) {
      continue;
    }
    q.terms.push_back(Term{std::move(*kind), t.negated});
  }
  if (q.terms.size() > kMaxQueryTerms)
    return std::unexpected(Error::invalid_query(fmt::format(
        "a search can hold at most {} terms; this one has {}", kMaxQueryTerms, q.terms.size())));
  return q;
}

// Days since 1970-01-01, negative before it. The month must be 1 to 12, which parse_date checks
// first; nullopt means the result doesn't fit 64 bits.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Wide arithmetic: any 64-bit year and day is accepted without overflow.
  __extension__ typedef __int128 Wide;
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before.
  const Wide y = Wide{year} - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted by 399 to round down. That
  // keeps yoe within 0 to 399.
  const Wide era = (y >= 0 ? y : y - 399) / 400;
  const Wide yoe = y - era * 400;
  const Wide mp = month <= 2 ? month + 9 : month - 3;
  const Wide doy = (153 * mp + 2) / 5 + Wide{day} - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 2026-10-30, era is 5, yoe 26, doy 243 and doe 9739, giving
  // 730485 + 9739 - 719468 = 20756.
  const Wide days = era * 146097 + doe - 719468;
  if (days < INT64_MIN || days > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(days);
}

// Returns the first second of the day, counted from 1970-01-01: 2026-10-30 is day 20756, so
// 1793318400.
Result<int64_t> parse_date(std::string_view value) {
  std::array<int64_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. A dash is always a
  // separator, so no minus sign reaches parse_i64.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '-' && value[i] != '/') continue;
    // A fourth part is refused before it could be written past the array.
    if (count == parts.size()) return std::unexpected(date_error(value));
    auto v = parse_i64(value.substr(start, i - start));
    if (!v) return std::unexpected(date_error(value));
    parts[count++] = *v;
    start = i + 1;
  }
  if (count != parts.size()) return std::unexpected(date_error(value));
  const auto [year, month, day] = parts;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::unexpected(date_error(value));
  const auto days = days_from_civil(year, month, day);
  int64_t seconds = 0;
  // A huge year can pass as a day count and still overflow once multiplied into seconds, so both
  // steps are checked.
  if (!days || __builtin_mul_overflow(*days, kSecondsPerDay, &seconds)) {
    return std::unexpected(date_error(value));
  }
  return seconds;
}

}  // namespace vorel::search::query
