// Plain-language search requests turned into queries.
#include "core/engine/ai/search.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <charconv>

#include "core/base/text/unicode.h"
#include "core/data/store/search/query.h"
#include "core/data/when/when.h"

namespace vorel::ai::search {

namespace {

// Turns a plain-language mail request into a query that the search parser accepts. A timestamp and
// UTC offset become a local day number, the Monday of that week and two month starts, and these
// dates feed both the system text and the notes appended to the request. The model's answer is cut
// down to one line and parsed; a refused or empty one goes back to the model once, with the
// reason. Day arithmetic rounds towards minus infinity, so times before 1970 fall on the correct
// day: floor_div(-1, 86400) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a positive b the result lies in 0 to b - 1 even when a is negative, floor_mod(-1, 7) being
// 6, so it can serve as an array index.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Thursday because day 0, 1 January 1970, was one; the index is the day number modulo 7.
// Day 20799, 12 December 2026, leaves 2, which is Saturday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                       "Monday",   "Tuesday", "Wednesday"};

// Doesn't carry over year ends: callers handle the step before January and after December
// themselves.
std::string month_start(int64_t year, int64_t month) {
  return fmt::format("{:04}-{:02}-01", year, month);
}

std::optional<int64_t> number(std::string_view s) { return text::parse_i64(s); }

// Today's text: the date part of format_date, "12 Dec 2026".
std::string day_text(int64_t seconds, int64_t offset) {
  const std::string full = when::format_date(seconds, offset);
  // Without a comma find() gives npos, and substr then keeps the whole text.
  return full.substr(0, full.find(','));
}

// Letters and numbers of any script count; punctuation, spaces and underscores don't, so "today,"
// still holds the word "today".
bool word_char(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whether the phrase stands on its own somewhere in `lower`.
bool stands_alone(std::string_view lower, std::string_view phrase) {
  // A hit inside a longer word doesn't end the search: it goes on one byte further, so "last
  // weekend, not last week" matches on the second occurrence.
  for (size_t at = lower.find(phrase); at != std::string_view::npos;
       at = lower.find(phrase, at + 1)) {
    bool ok = true;
    if (at > 0) {
      // The byte before the hit may be the tail of a multi-byte character. Stepping back over the
      // continuation bytes (10xxxxxx) reaches its first byte, which decoding needs.
      size_t start = at - 1;
      while (start > 0 && (static_cast<unsigned char>(lower[start]) & 0xC0) == 0x80) --start;
      ok = !word_char(text::decode_utf8(lower, start).value);
    }
    const size_t end = at + phrase.size();
    if (ok && end < lower.size()) ok = !word_char(text::decode_utf8(lower, end).value);
    if (ok) return true;
  }
  return false;
}

struct Dates {
  std::string today_text;
  int64_t today = 0;
  int64_t monday = 0;
  std::string this_month;
  std::string last_month;
};

// Works out today, the week and the months from the same instant and offset, so that they agree
// with each other.
Dates dates(int64_t now, int64_t utc_offset) {
  Dates d;
  d.today_text = day_text(now, utc_offset);
  // The offset is added before dividing, so the day changes at local midnight and not at midnight
  // UTC.
  d.today = floor_div(now + utc_offset, 86400);
  // Adding 3 makes Mondays divisible by 7, as day 0 was a Thursday. For day 20799 the remainder of
  // 20802 is 5, which gives 20794, Monday 7 December 2026; on a Monday the remainder is 0 and
  // today stays.
  d.monday = d.today - floor_mod(d.today + 3, 7);
  std::tie(d.this_month, d.last_month) = month_starts(d.today_text);
  return d;
}

}  // namespace

// Reads the month and year words by position. Text that doesn't have them falls back to January
// 2026, without an error.
std::pair<std::string, std::string> month_starts(std::string_view today_text) {
  const auto words = text::split_space(today_text);
  int64_t month = 1;
  if (words.size() > 1)
    for (size_t i = 0; i < kMonths.size(); ++i)
      if (words[1] == kMonths[i]) month = static_cast<int64_t>(i) + 1;
  int64_t year = 2026;
  if (words.size() > 2)
    if (auto y = number(words[2])) year = *y;
  // January has no earlier month in its own year, so the pair for "3 Jan 2026" is 2026-01-01 and
  // 2025-12-01.
  return {month_start(year, month),
          month == 1 ? month_start(year - 1, 12) : month_start(year, month - 1)};
}

std::string date_text(int64_t day) {
  // The day number already counts local days, so the offset here is 0; adding one again could
  // shift the date.
  const std::string today = day_text(day * 86400, 0);
  const std::string start = month_starts(today).first;
  const auto words = text::split_space(today);
  int64_t dom = 1;
  if (!words.empty())
    if (auto d = number(words[0])) dom = *d;
  // The first seven characters of the month start are "YYYY-MM", which leaves just the day of the
  // month to add.
  return fmt::format("{}-{:02}", start.substr(0, 7), dom);
}

// Matches on a lower-cased copy but appends to the request as typed, so its own capitals survive
// while the note shows the phrase as spelled in the table.
std::string with_dates(std::string_view request, int64_t today, int64_t monday,
                       std::string_view this_month, std::string_view last_month,
                       const std::function<std::string(int64_t)>& date_of) {
  int64_t year = 2026;
  int64_t month = 1;
  if (this_month.size() >= 4)
    if (auto y = number(this_month.substr(0, 4))) year = *y;
  if (this_month.size() >= 7)
    if (auto m = number(this_month.substr(5, 2))) month = *m;
  // December rolls over: for 2026-12-01 the next month is 2027-01-01.
  const std::string next_month =
      month == 12 ? fmt::format("{}-01-01", year + 1) : month_start(year, month + 1);
  // Phrases with the same meaning share one range. The end is exclusive, as before: is in the
  // query language, so "yesterday" runs from yesterday up to today.
  struct Entry {
    std::vector<std::string_view> phrases;
    std::string after;
    std::string before;
  };
  const Entry entries[] = {
      {{"last week", "vorige week", "verleden week", "la semaine derni\xc3\xa8re"},
       date_of(monday - 7),
       date_of(monday)},
      {{"this week", "deze week", "cette semaine"}, date_of(monday), date_of(monday + 7)},
      {{"last month", "vorige maand", "verleden maand", "le mois dernier"},
       std::string(last_month),
       std::string(this_month)},
      {{"this month", "deze maand", "ce mois"}, std::string(this_month), next_month},
      {{"yesterday", "gisteren", "hier"}, date_of(today - 1), date_of(today)},
      {{"today", "vandaag", "aujourd'hui"}, date_of(today), date_of(today + 1)},
  };
  std::string out(request);
  // Taken before any note is appended, so the words inside a note can't match a later entry.
  const std::string lower = text::to_lower(request);
  // Notes follow the order of the table, not of the request: "today and last week" gets the last
  // week note first.
  for (const Entry& e : entries)
    for (std::string_view phrase : e.phrases)
      if (stands_alone(lower, phrase)) {
        out += fmt::format(" ({}: after:{} before:{})", phrase, e.after, e.before);
        // One note per range is enough, even if the request names it in two languages.
        break;
      }
  return out;
}

// Takes the first usable line of the answer and peels off its wrapping from the outside in; an
// answer without such a line gives an empty string.
std::string clean(std::string_view answer) {
  std::string_view line;
  // The bound includes size() so that an empty last line is visited too; start then moves past the
  // end and the loop stops.
  for (size_t start = 0; start <= answer.size();) {
    size_t nl = answer.find('\n', start);
    if (nl == std::string_view::npos) nl = answer.size();
    const std::string_view candidate = text::trim(answer.substr(start, nl - start));
    start = nl + 1;
    // A code fence's own line ("```" or "```text") holds no query: taking the first non-empty
    // line as it stands would search for the fence itself, or for "text", so it is passed over.
    if (!candidate.empty() && !candidate.starts_with("```")) {
      line = candidate;
      break;
    }
  }
  while (line.starts_with('`')) line.remove_prefix(1);
  while (line.ends_with('`')) line.remove_suffix(1);
  line = text::trim(line);
  // The label goes before the arrow, so "Query: -> is:invite" loses both, with a trim after each
  // step to expose the next one.
  if (line.starts_with("Query:") || line.starts_with("query:")) line.remove_prefix(6);
  line = text::trim(line);
  // The examples in the system text are written as "request -> query", and an answer may copy the
  // arrow.
  if (line.starts_with("->")) line.remove_prefix(2);
  return std::string(text::trim(line));
}

std::string system_text(int64_t now, int64_t utc_offset) {
  const Dates d = dates(now, utc_offset);
  const std::string_view weekday = kWeekdays[static_cast<size_t>(floor_mod(d.today, 7))];
  // The arguments fill the placeholders by position: weekday and date, then the last month's
  // range, then the last week's. Using real dates keeps the examples consistent with the day the
  // model is told.
  return fmt::format(
      "You turn a request to find email into a search query for the mail app Vorel. Answer with "
      "the query only, on one line.\n"
      "\n"
      "Query language (all terms must match):\n"
      "- a word matches anywhere in the mail; \"an exact phrase\" in double quotes\n"
      "- from:name-or-address  to:name-or-address  subject:word\n"
      "- has:attachment\n"
      "- is:unread  is:read  is:starred  is:vip  is:newsletter  is:notification  is:needs-reply\n"
      "- is:invite (meeting invitations not answered yet)\n"
      "- category:personal  category:work  category:finance  category:newsletter  "
      "category:notification\n"
      "- in:inbox  in:sent  in:archive  in:drafts  in:trash  in:snoozed\n"
      "- after:YYYY-MM-DD (from that day on)  before:YYYY-MM-DD (until the day before)\n"
      "- a - in front excludes a term, as in -is:newsletter\n"
      "\n"
      "Use as few terms as you can: a person's first name or company in from:, and one or two "
      "keywords from the request, in the request's language. Leave out in: unless the request "
      "names a folder. Today is {} {}.\n"
      "\n"
      "Examples:\n"
      "invoices from Mira last month -> from:mira invoice after:{} before:{}\n"
      "what Joost sent last week -> from:joost after:{} before:{}\n"
      "unread mail from my bank -> is:unread category:finance\n"
      "the pdf Tom sent about billing -> from:tom has:attachment billing\n"
      "what still needs an answer from me -> is:needs-reply\n"
      "invitations I haven't answered -> is:invite\n"
      "mails van mama over zondag -> from:mama zondag",
      weekday, d.today_text, d.last_month, d.this_month, date_text(d.monday - 7),
      date_text(d.monday));
}

std::string annotated(std::string_view request, int64_t now, int64_t utc_offset) {
  const Dates d = dates(now, utc_offset);
  return with_dates(text::trim(request), d.today, d.monday, d.this_month, d.last_month, date_text);
}

// Holds vorel and ai by reference across the awaits, so both must outlive the coroutine. An empty
// optional means either that no provider is chosen or that generation was cancelled.
asio::awaitable<Result<std::optional<std::string>>> query(const root::Vorel& vorel, Ai& ai,
                                                          std::string request, int64_t now,
                                                          int64_t utc_offset) {
  auto s = co_await vorel.store().read_async(ai.pool(),
                                             [](store::Connection& c) { return settings(c); });
  if (!s) co_return std::unexpected(s.error());
  if (!s->provider) co_return std::optional<std::string>();
  const std::string system = system_text(now, utc_offset);
  const std::string first = annotated(request, now, utc_offset);
  std::string user = first;
  // Two attempts at most. A generation error ends the loop at once; only an answer that can't be
  // used leads to the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The pattern describes a single non-empty line.
    Request r{system, user, std::string("root ::= [^\\n]+"), 60, 0};
    OnProgress ignore = [](const Progress&) {};
    Cancel own;
    auto finished = co_await ai.generate(*s, std::move(r), std::move(ignore), std::move(own));
    if (!finished) co_return std::unexpected(finished.error());
    if (finished->cancelled()) co_return std::optional<std::string>();
    const std::string q = clean(finished->text());
    auto parsed = vorel::search::query::parse(q);
    // Text that parses but holds no terms doesn't count as a query. The cleaned text is returned,
    // not the parsed form.
    if (parsed && !parsed->terms.empty()) co_return std::optional<std::string>(q);
    if (parsed)
      user = fmt::format("{}\n\n(Your answer was empty. Write a query.)", first);
    else
      user = fmt::format("{}\n\n(Your query {} was refused: {}. Write a correct one.)", first,
                         text::debug_quoted(q), parsed.error().text());
  }
  co_return std::unexpected(
      Error::other("The model couldn't turn that into a search. Try other words."));
}

}  // namespace vorel::ai::search
