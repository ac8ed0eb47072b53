// Graph event records: a small table-driven reader in the manner of a derived deserializer (each
// record a JSON object, or an array of its values in field order), the Global Object ID, and
// repeat patterns in both directions.
#include "core/protocols/calendar/sources/graph/graph_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "core/base/text/unicode.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::sources::graph {

namespace {

using Fail = std::optional<std::string>;

// Names a JSON value the way the error messages word it. Strings and numbers are shown through
// dump(), so a string appears in its JSON quotes and escapes. Anything not listed, objects above
// all, is called a map.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Builds the one message used for every type mismatch. A null given to text(), for example, yields
// "invalid type: null, expected a string".
std::string wrong(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The readers below share one convention: an empty result means success, a string is the error to
// report. Here null counts as a mismatch, and `out` is written only once the type is known to be
// right.
Fail text(const json& v, std::string& out) {
  if (!v.is_string()) return wrong(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// Null clears the field, so a value already held in `out` is dropped. A member that is absent
// never gets here, because record() visits only what is present, and its old value stays.
Fail optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The text is read into a local first, so a mismatch leaves `out` as it was.
  std::string s;
  if (auto f = text(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

Fail flag(const json& v, bool& out) {
  if (!v.is_boolean()) return wrong(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// Reads a whole number into `Int` and refuses what does not fit instead of wrapping. `name` is the
// type as the message should call it, such as "u32". A float is refused even if its value is
// whole.
template <typename Int>
Fail integer(const json& v, Int& out, std::string_view name) {
  // The unsigned test has to come first, since is_number_integer() is also true for unsigned
  // values. Read as int64_t, a value above that type's maximum would turn negative.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // For a 32-bit unsigned target the limit is 4294967295, so 4294967296 is reported as an
    // invalid value and not stored as 0.
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<Int>(n);
    return std::nullopt;
  }
  // Only signed storage is left at this point, which in parsed text means a negative number. For
  // an unsigned `Int` the minimum is 0, so -1 is refused. The upper bound is compared as uint64_t,
  // and only for n > 0, so that no negative number is converted.
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (n > 0 &&
         static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
      return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<Int>(n);
    return std::nullopt;
  }
  return wrong(v, name);
}

// Reads a record: an object by key (unknown keys skipped), or an array of the values in the
// order of `keys`. `field` reads the value of the key at that position.
// The member under which reading an event's text lists the keys an object gave twice; no key
// Graph sends starts with a control character.
constexpr std::string_view kRepeated = "\x01repeated";

// Drives the table: `keys` gives the field order and `field` receives a position in it, so each
// caller's switch must follow its key table. The first failure ends the read, and fields stored
// before it keep their new values. Fields that are not present are not touched, which lets the
// caller choose their defaults.
Fail record(const json& v, std::string_view name, std::span<const std::string_view> keys,
            const std::function<Fail(size_t, const json&)>& field) {
  if (v.is_object()) {
    // A field of this record given twice is an error at every level, as at the top.
    if (auto repeated = v.find(kRepeated); repeated != v.end())
      for (const auto& key : *repeated)
        if (std::find(keys.begin(), keys.end(), key.get<std::string>()) != keys.end())
          return fmt::format("duplicate field `{}`", key.get<std::string>());
    // The kRepeated member is itself passed over in this loop, because it is in none of the key
    // tables.
    for (const auto& [key, value] : v.items()) {
      auto at = std::find(keys.begin(), keys.end(), key);
      if (at == keys.end()) continue;
      if (auto f = field(static_cast<size_t>(at - keys.begin()), value)) return f;
    }
    return std::nullopt;
  }
  // A shorter array is accepted: its values fill the first fields and the rest stay as they were.
  // A longer one is an error, since there would be no key for the surplus. Given two values, for
  // instance, a four-key record has only positions 0 and 1 read.
  if (v.is_array()) {
    if (v.size() > keys.size())
      return fmt::format("invalid length {}, expected {} with {} elements", v.size(), name,
                         keys.size());
    for (size_t i = 0; i < v.size(); ++i)
      if (auto f = field(i, v[i])) return f;
    return std::nullopt;
  }
  return wrong(v, name);
}

// Reads a nested record that may be null. The record is built in a fresh T, so a failed read
// leaves `out` alone, and a successful one replaces the earlier record whole instead of merging
// the two. Callers name T themselves, as it cannot be deduced from a plain function passed for the
// std::function parameter.
template <typename T>
Fail optional_record(const json& v, std::optional<T>& out,
                     const std::function<Fail(const json&, T&)>& read) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T t{};
  if (auto f = read(v, t)) return f;
  out = std::move(t);
  return std::nullopt;
}

// Reads every element with `read` and replaces the old contents. Null is not accepted as an empty
// list. After a failure `out` holds the elements read before the bad one, since it is cleared up
// front.
template <typename T>
Fail list(const json& v, std::vector<T>& out, const std::function<Fail(const json&, T&)>& read) {
  if (!v.is_array()) return wrong(v, "a sequence");
  out.clear();
  for (const json& item : v) {
    T t{};
    if (auto f = read(item, t)) return f;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

// Reads a "2024-06-30" style date, with null clearing the field. The error for a bad date carries
// the text itself.
Fail read_date(const json& v, std::optional<model::Date>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto f = text(v, s)) return f;
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d", &tm);
  std::optional<model::Date> d;
  // The end pointer must sit on the terminator, so a date followed by a time is refused. tm counts
  // years from 1900 and months from 0: 2024-06-30 arrives as 124, 5 and 30. strptime checks each
  // field by itself, so from_ymd decides whether the three make a date.
  if (end && *end == 0) d = model::Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (!d) return fmt::format("input contains invalid characters: {}", s);
  out = d;
  return std::nullopt;
}

// RFC 3339: date "T" time, optional fraction, then "Z" or an offset.
std::optional<OffsetTime> parse_rfc3339(std::string_view s) {
  // Reads exactly `len` digits at `at`, giving nothing when the text is too short or holds another
  // character. The length check lets the offset code below ask for positions beyond the end.
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  };
  // The shortest valid form, "2024-01-02T03:04:05Z", has 20 characters, so the size test also
  // makes the fixed positions checked after it readable.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  // Scales the fraction to nanoseconds. ".25" collects 25 from two digits and is multiplied by ten
  // seven times, giving 250000000. Digits after the ninth are consumed but dropped, which
  // truncates and also keeps the number from overflowing. A point with no digit behind it is
  // refused.
  if (at < s.size() && s[at] == '.') {
    ++at;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (int i = std::min(digits, 9); i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    // `at` is on the sign, the hours follow at +1, the colon is at +3 and the minutes at +4.
    // "-08:00" gives (8 * 3600 + 0) * -1 = -28800 seconds. The length is tested before s[at + 3]
    // is read.
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // The zone must end the text; anything after it makes the whole value invalid.
  if (at != s.size()) return std::nullopt;
  auto date = model::Date::from_ymd(*y, *mo, *d);
  if (!date) return std::nullopt;
  auto wall = model::WallTime::from_fields(*date, *h, *mi, *se, nanos);
  if (!wall) return std::nullopt;
  return OffsetTime{*wall, offset};
}

// The positions in these tables are the case numbers in the readers that use them, and also the
// order of values in the array form. Moving or inserting a key means renumbering the matching
// switch.
constexpr std::array<std::string_view, 7> kPatternKeys = {
    "type", "interval", "month", "dayOfMonth", "daysOfWeek", "firstDayOfWeek", "index"};
constexpr std::array<std::string_view, 4> kRangeKeys = {"type", "endDate", "recurrenceTimeZone",
                                                        "numberOfOccurrences"};
constexpr std::array<std::string_view, 2> kRecurrenceKeys = {"pattern", "range"};

Fail read_texts(const json& v, std::vector<std::string>& out) {
  return list<std::string>(v, out, [](const json& j, std::string& s) { return text(j, s); });
}

// Fields missing from the object keep the defaults of Pattern. That matters here, because which of
// them are present depends on the pattern type; rrule() looks only at those its type needs.
Fail read_pattern(const json& v, Pattern& p) {
  return record(v, "struct Pattern", kPatternKeys, [&](size_t i, const json& j) -> Fail {
    switch (i) {
      case 0:
        return text(j, p.type);
      case 1:
        return integer(j, p.interval, "u32");
      case 2:
        return integer(j, p.month, "u32");
      case 3:
        return integer(j, p.day_of_month, "u32");
      case 4:
        return read_texts(j, p.days_of_week);
      case 5:
        return optional_text(j, p.first_day_of_week);
      default:
        return optional_text(j, p.index);
    }
  });
}

// Keys outside kRangeKeys are skipped, "startDate" among them, although add::pattern() writes that
// one. The start of a series therefore has to reach other code by another route, as
// same_occurrences() does with its `first` argument.
Fail read_range(const json& v, RecurrenceRange& r) {
  return record(v, "struct RecurrenceRange", kRangeKeys, [&](size_t i, const json& j) -> Fail {
    switch (i) {
      case 0:
        return text(j, r.type);
      case 1:
        return read_date(j, r.end_date);
      case 2:
        return optional_text(j, r.recurrence_time_zone);
      default:
        return integer(j, r.number_of_occurrences, "u32");
    }
  });
}

Fail read_patterned(const json& v, PatternedRecurrence& r) {
  return record(v, "struct PatternedRecurrence", kRecurrenceKeys,
                [&](size_t i, const json& j) -> Fail {
                  return i == 0 ? read_pattern(j, r.pattern) : read_range(j, r.range);
                });
}

constexpr std::array<std::string_view, 2> kBodyKeys = {"contentType", "content"};
constexpr std::array<std::string_view, 1> kLocationKeys = {"displayName"};
constexpr std::array<std::string_view, 2> kWhenKeys = {"dateTime", "timeZone"};
constexpr std::array<std::string_view, 1> kStatusKeys = {"response"};
constexpr std::array<std::string_view, 1> kRecipientKeys = {"emailAddress"};
constexpr std::array<std::string_view, 2> kAddressKeys = {"name", "address"};
constexpr std::array<std::string_view, 3> kAttendeeKeys = {"type", "status", "emailAddress"};
constexpr std::array<std::string_view, 4> kMeetingKeys = {"joinUrl", "conferenceId", "tollNumber",
                                                          "phones"};
constexpr std::array<std::string_view, 1> kPhoneKeys = {"number"};
// Field order of the event record, matched by number in event_field(). The last key, at position
// 27, is taken by the default case there, so a key added after it would also land in that case
// until it gets its own number.
constexpr std::array<std::string_view, 28> kEventKeys = {"id",
                                                         "changeKey",
                                                         "type",
                                                         "seriesMasterId",
                                                         "iCalUId",
                                                         "subject",
                                                         "body",
                                                         "location",
                                                         "start",
                                                         "end",
                                                         "isAllDay",
                                                         "originalStart",
                                                         "originalStartTimeZone",
                                                         "originalEndTimeZone",
                                                         "recurrence",
                                                         "showAs",
                                                         "sensitivity",
                                                         "responseStatus",
                                                         "attendees",
                                                         "organizer",
                                                         "isOrganizer",
                                                         "isReminderOn",
                                                         "reminderMinutesBeforeStart",
                                                         "onlineMeeting",
                                                         "categories",
                                                         "isCancelled",
                                                         "cancelledOccurrences",
                                                         "@removed"};

Fail read_body(const json& v, Body& b) {
  return record(v, "struct Body", kBodyKeys, [&](size_t i, const json& j) {
    return text(j, i == 0 ? b.content_type : b.content);
  });
}
Fail read_location(const json& v, Location& l) {
  return record(v, "struct Location", kLocationKeys,
                [&](size_t, const json& j) { return text(j, l.display_name); });
}
Fail read_when(const json& v, When& w) {
  return record(v, "struct When", kWhenKeys, [&](size_t i, const json& j) {
    return text(j, i == 0 ? w.date_time : w.time_zone);
  });
}
Fail read_status(const json& v, Status& s) {
  return record(v, "struct Status", kStatusKeys,
                [&](size_t, const json& j) { return text(j, s.response); });
}
Fail read_address(const json& v, Address& a) {
  return record(v, "struct Address", kAddressKeys,
                [&](size_t i, const json& j) { return text(j, i == 0 ? a.name : a.address); });
}
Fail read_recipient(const json& v, Recipient& r) {
  return record(v, "struct Recipient", kRecipientKeys,
                [&](size_t, const json& j) { return read_address(j, r.email_address); });
}
// The status may be null, the address may not: read_address() gets the value directly, and
// record() refuses a null as an invalid type.
Fail read_attendee(const json& v, GraphAttendee& a) {
  return record(v, "struct GraphAttendee", kAttendeeKeys, [&](size_t i, const json& j) -> Fail {
    if (i == 0) return text(j, a.type);
    if (i == 1) return optional_record<Status>(j, a.status, read_status);
    return read_address(j, a.email_address);
  });
}
Fail read_phone(const json& v, Phone& p) {
  return record(v, "struct Phone", kPhoneKeys,
                [&](size_t, const json& j) { return text(j, p.number); });
}
Fail read_meeting(const json& v, OnlineMeeting& m) {
  return record(v, "struct OnlineMeeting", kMeetingKeys, [&](size_t i, const json& j) -> Fail {
    switch (i) {
      case 0:
        return optional_text(j, m.join_url);
      case 1:
        return optional_text(j, m.conference_id);
      case 2:
        return optional_text(j, m.toll_number);
      default:
        return list<Phone>(j, m.phones, read_phone);
    }
  });
}

// Replaces an identifier that wraps another calendar's UID with the UID inside it, so the event
// carries the same UID as in its calendar of origin. When unpack_uid() finds nothing to unwrap,
// the text is kept as it came.
Fail read_uid(const json& v, std::optional<std::string>& out) {
  if (auto f = optional_text(v, out)) return f;
  if (out)
    if (auto uid = unpack_uid(*out)) out = std::move(uid);
  return std::nullopt;
}

// Null clears the value. Text that is present but does not parse is an error and not a missing
// value, so a malformed time stops the reading of the event.
Fail read_original_start(const json& v, std::optional<OffsetTime>& out) {
  std::optional<std::string> s;
  if (auto f = optional_text(v, s)) return f;
  if (!s) {
    out.reset();
    return std::nullopt;
  }
  out = parse_rfc3339(*s);
  if (!out) return fmt::format("premature end of input or invalid date-time: {}", *s);
  return std::nullopt;
}

// Stores one member of the event by its position in kEventKeys. The choice of reader fixes what
// null does: optional fields are cleared by it, while plain text, flags, numbers and lists refuse
// it.
Fail event_field(GraphEvent& e, size_t i, const json& j) {
  switch (i) {
    case 0:
      return text(j, e.id);
    case 1:
      return optional_text(j, e.change_key);
    case 2:
      return text(j, e.type);
    case 3:
      return optional_text(j, e.series_master_id);
    case 4:
      return read_uid(j, e.ical_uid);
    case 5:
      return optional_text(j, e.subject);
    case 6:
      return optional_record<Body>(j, e.body, read_body);
    case 7:
      return optional_record<Location>(j, e.location, read_location);
    case 8:
      return optional_record<When>(j, e.start, read_when);
    case 9:
      return optional_record<When>(j, e.end, read_when);
    case 10:
      return flag(j, e.is_all_day);
    case 11:
      return read_original_start(j, e.original_start);
    case 12:
      return optional_text(j, e.original_start_time_zone);
    case 13:
      return optional_text(j, e.original_end_time_zone);
    case 14:
      return optional_record<PatternedRecurrence>(j, e.recurrence, read_patterned);
    case 15:
      return optional_text(j, e.show_as);
    case 16:
      return optional_text(j, e.sensitivity);
    case 17:
      return optional_record<Status>(j, e.response_status, read_status);
    case 18:
      return list<GraphAttendee>(j, e.attendees, read_attendee);
    case 19:
      return optional_record<Recipient>(j, e.organizer, read_recipient);
    case 20:
      return flag(j, e.is_organizer);
    case 21:
      return flag(j, e.is_reminder_on);
    case 22:
      return integer(j, e.reminder_minutes_before_start, "i64");
    case 23:
      return optional_record<OnlineMeeting>(j, e.online_meeting, read_meeting);
    case 24:
      return read_texts(j, e.categories);
    case 25:
      return flag(j, e.is_cancelled);
    case 26:
      return read_texts(j, e.cancelled_occurrences);
    default:
      // The "@removed" value is kept as raw JSON with no check of its shape. Any value but null
      // counts as present, even an empty object.
      if (j.is_null())
        e.removed.reset();
      else
        e.removed = j;
      return std::nullopt;
  }
}

// Takes both letter cases and returns -1 for anything that is not a hex digit, which callers must
// test before doing arithmetic with the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One weekday in both spellings: Graph's name and the two-letter code of a recurrence rule. The
// array runs from Monday to Sunday, and add::pattern() uses a day number as an index into it, so
// the order must stay.
struct Day {
  std::string_view name;
  std::string_view code;
};
constexpr std::array<Day, 7> kDays = {{{"monday", "MO"},
                                       {"tuesday", "TU"},
                                       {"wednesday", "WE"},
                                       {"thursday", "TH"},
                                       {"friday", "FR"},
                                       {"saturday", "SA"},
                                       {"sunday", "SU"}}};

// Pairs Graph's word for a position in the month with its BYSETPOS number. rrule() reads the table
// from word to number, index_name() from number to word. Counting from the end is covered by -1
// alone, so -2 has no word.
struct Position {
  std::string_view index;
  int value;
};
constexpr std::array<Position, 5> kPositions = {
    {{"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"last", -1}}};

// Setting bit 0x20 folds upper case onto lower case, but it also makes pairs such as '[' and '{'
// equal. The isalpha test rules those out, so a text with any character other than a letter
// matches nothing.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20) && std::isalpha(static_cast<unsigned char>(x));
         });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Pads each part with zeros, so 5 March 2024 is "2024-03-05" with a dash and "20240305" with an
// empty separator, the form UNTIL takes.
std::string ymd(model::Date d, std::string_view sep) {
  return fmt::format("{:04}{}{:02}{}{:02}", d.year, sep, d.month, sep, d.day);
}

}  // namespace

// The wall time is first taken as if it were UTC, then the offset is subtracted. 10:00 at +02:00
// has an offset of 7200 seconds and gives 08:00 UTC.
model::Instant OffsetTime::instant() const {
  model::Instant at = model::Instant::at_utc(wall);
  at.seconds -= offset;
  return at;
}

// Reads over an event that may already hold values: members present in `value` replace them and
// the others stay. On failure `into` may be partly updated, so a caller that needs all or nothing
// should pass a copy. read_event() starts from an empty event instead.
std::optional<std::string> read_event_into(const json& value, GraphEvent& into) {
  return record(value, "struct GraphEvent", kEventKeys,
                [&](size_t i, const json& j) { return event_field(into, i, j); });
}

Read read_event(const json& value) {
  GraphEvent e;
  if (auto f = read_event_into(value, e)) return std::unexpected(std::move(*f));
  return e;
}

Read read_event_text(std::string_view text) {
  // The parsed value holds each key once, so the keys an object repeats are noted while parsing,
  // beside its members, for each record to check against its own fields.
  std::vector<std::set<std::string>> seen;
  // Both vectors are stacks with one entry for each object still open, so a key counts as repeated
  // only within its own object. The "address" of two attendees, for example, falls in two separate
  // sets.
  std::vector<std::vector<std::string>> repeated;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      seen.emplace_back();
      repeated.emplace_back();
    }
    if (event == json::parse_event_t::key && !seen.empty()) {
      std::string key = parsed.get<std::string>();
      // insert() reports false when the key was already there. The copy made by the insert leaves
      // `key` free to be moved afterwards.
      if (!seen.back().insert(key).second) repeated.back().push_back(std::move(key));
    }
    if (event == json::parse_event_t::object_end && !seen.empty()) {
      // The object is complete at its end event, so the list can be added as one more member. It
      // has to happen before the pops, which throw the list away. Objects without repeats get no
      // extra member.
      if (!repeated.back().empty()) parsed[std::string(kRepeated)] = repeated.back();
      seen.pop_back();
      repeated.pop_back();
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) {
    // Tell trailing text from a broken value.
    json first = json::parse(text.begin(), text.end(), nullptr, false);
    return std::unexpected(
        std::string(first.is_discarded() ? "expected a JSON value" : "trailing characters"));
  }
  return read_event(value);
}

// Reads a recurrence by itself, outside an event. same_occurrences() uses it to read back a
// pattern that add::pattern() has just built.
std::expected<PatternedRecurrence, std::string> read_recurrence(const json& value) {
  PatternedRecurrence r;
  if (auto f = read_patterned(value, r)) return std::unexpected(std::move(*f));
  return r;
}

// The indent of -1 puts everything on one line. Invalid UTF-8 is written as the replacement
// character; with the default handler dump() would throw on it.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Decodes the hex text and takes the UID that follows the marker. Nothing is returned for an odd
// length, a character that is not hex, a missing marker, or a UID that is empty or not valid
// UTF-8. Most callers can then treat the text as an ordinary identifier.
std::optional<std::string> unpack_uid(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  constexpr std::string_view kMarker = "vCal-Uid";
  const size_t p = std::string_view(bytes).find(kMarker);
  if (p == std::string_view::npos) return std::nullopt;
  // Skips the eight marker bytes and the four bytes wrap_uid() writes after them. The UID runs
  // from there to the first zero byte, or to the end if there is none.
  const size_t start = p + 12;
  if (start >= bytes.size()) return std::nullopt;
  const size_t end = bytes.find('\0', start);
  std::string uid = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (uid.empty() || !vorel::text::valid_utf8(uid)) return std::nullopt;
  return uid;
}

// The reverse of unpack_uid(): builds the binary identifier around `uid` and returns it as
// upper-case hex. With `instance` it names one occurrence of the series, without it the date bytes
// stay zero.
std::string wrap_uid(std::string_view uid, std::optional<model::Date> instance) {
  // Class id 04 00 00 00 82 00 E0 00 74 C5 B7 10 1A 82 E0 08, then the instance date as year
  // (big-endian), month and day, the creation time (zero here), eight reserved bytes, the size
  // of the data (little-endian) and the data.
  std::string bytes = {'\x04', '\x00', '\x00', '\x00', '\x82', '\x00', '\xE0', '\x00',
                       '\x74', '\xC5', '\xB7', '\x10', '\x1A', '\x82', '\xE0', '\x08'};
  // 15 March 2024 becomes 07 E8 03 0F, since 2024 is 0x07E8. The other branch appends the same
  // four bytes as zeros, because everything after them sits at a fixed place.
  if (instance) {
    bytes.push_back(static_cast<char>((instance->year >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(instance->year & 0xFF));
    bytes.push_back(static_cast<char>(instance->month));
    bytes.push_back(static_cast<char>(instance->day));
  } else {
    bytes.append(4, '\0');
  }
  bytes.append(8, '\0');  // creation time
  bytes.append(8, '\0');  // reserved
  std::string data = "vCal-Uid";
  // The explicit length is needed: built from the literal alone, the string would stop at the
  // first zero byte and lose three of the four bytes.
  data += std::string("\x01\x00\x00\x00", 4);
  data += uid;
  data.push_back('\0');
  // The size covers marker, the four bytes after it, UID and closing zero, so it is taken only
  // once `data` is complete. A UID of 10 characters gives 8 + 4 + 10 + 1 = 23, written as 17 00 00
  // 00.
  const uint32_t size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  bytes += data;
  std::string hex;
  // The loop variable is unsigned so that bytes from 0x80 up print as two digits; a signed char
  // would format as a negative number.
  for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
  return hex;
}

// Looks up the rule code for a Graph weekday name in any letter case. add::day_name() goes the
// other way and accepts only the exact upper-case code.
std::optional<std::string_view> weekday(std::string_view name) {
  for (const Day& d : kDays)
    if (ascii_iequal(name, d.name)) return d.code;
  return std::nullopt;
}

// Turns a Graph recurrence into the text of a recurrence rule. The type picks the parts, then the
// interval and the limit are added. An unknown type gives nothing. `zone` matters only for a timed
// series with an end date, whose last day has to be expressed in UTC.
std::optional<std::string> rrule(const PatternedRecurrence& recurrence, bool all_day,
                                 model::Zone zone) {
  const Pattern& p = recurrence.pattern;
  auto byday = [&] {
    std::string codes;
    for (const std::string& name : p.days_of_week)
      if (auto code = weekday(name)) codes += (codes.empty() ? "" : ",") + std::string(*code);
    return "BYDAY=" + codes;
  };
  // No index means the first match, and a word that is not in kPositions is taken as the last.
  // Unlike the weekday names, the word must match in letter case too.
  auto setpos = [&] {
    int pos = 1;
    if (p.index) {
      pos = -1;
      for (const Position& x : kPositions)
        if (*p.index == x.index) pos = x.value;
    }
    return fmt::format("BYSETPOS={}", pos);
  };
  std::vector<std::string> parts;
  if (p.type == "daily") {
    parts = {"FREQ=DAILY"};
  } else if (p.type == "weekly") {
    parts = {"FREQ=WEEKLY", byday()};
    if (p.first_day_of_week)
      if (auto code = weekday(*p.first_day_of_week)) parts.push_back("WKST=" + std::string(*code));
  } else if (p.type == "absoluteMonthly" && p.day_of_month <= 28) {
    // Every month has a day 28, so up to there the day number alone is enough.
    parts = {"FREQ=MONTHLY", fmt::format("BYMONTHDAY={}", p.day_of_month)};
  } else if (p.type == "absoluteMonthly") {
    // For days 29 to 31 the rule offers both the day and the month's last day, and BYSETPOS=1
    // takes the earlier. With 30, April to December give the 30th, as it comes no later than the
    // last day, while February has no 30th and gives the 28th or 29th.
    parts = {"FREQ=MONTHLY", fmt::format("BYMONTHDAY={},-1", p.day_of_month), "BYSETPOS=1"};
  } else if (p.type == "relativeMonthly") {
    parts = {"FREQ=MONTHLY", byday(), setpos()};
  } else if (p.type == "absoluteYearly") {
    parts = {"FREQ=YEARLY", fmt::format("BYMONTH={}", p.month),
             fmt::format("BYMONTHDAY={}", p.day_of_month)};
  } else if (p.type == "relativeYearly") {
    parts = {"FREQ=YEARLY", fmt::format("BYMONTH={}", p.month), byday(), setpos()};
  } else {
    return std::nullopt;
  }
  // Each branch above puts FREQ first, so the interval goes in directly behind it. Intervals of 0
  // and 1 are left out, 1 being the default of a rule.
  if (p.interval >= 2) parts.insert(parts.begin() + 1, fmt::format("INTERVAL={}", p.interval));
  const RecurrenceRange& r = recurrence.range;
  if (r.type == "endDate" && r.end_date) {
    if (all_day) {
      parts.push_back("UNTIL=" + ymd(*r.end_date, ""));
    } else {
      // The end date counts in full, so the limit is its last second in `zone`, written in UTC.
      // For 2024-06-30 in a zone four hours behind UTC this is 20240701T035959Z. until_date()
      // converts back and gets 30 June again.
      const model::WallTime last =
          model::WallTime::from_fields(*r.end_date, 23, 59, 59).value_or(model::WallTime{});
      const model::WallTime utc = tz::instant(last, zone).utc();
      parts.push_back(fmt::format("UNTIL={}T{:02}{:02}{:02}Z", ymd(utc.date, ""), utc.hour,
                                  utc.minute, utc.second));
    }
  } else if (r.type == "numbered" && r.number_of_occurrences > 0) {
    // A range of any other type, or one lacking its date or count, adds no limit and the series
    // has no end.
    parts.push_back(fmt::format("COUNT={}", r.number_of_occurrences));
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ";") + part;
  return out;
}

namespace add {

namespace {

// An unsigned decimal with an optional leading "+".
std::optional<uint64_t> unsigned_number(std::string_view s, uint64_t max) {
  // Only one plus sign is removed. from_chars takes no sign for an unsigned type, so "-1" and
  // "++1" both fail, and the end check refuses trailing characters such as in "3x".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n > max) return std::nullopt;
  return n;
}

std::optional<int64_t> signed_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto n = unsigned_number(s, std::numeric_limits<int32_t>::max());
  // unsigned_number() would accept a plus of its own, so a second sign, as in "-+1", has to be
  // refused here.
  if (!n || (!s.empty() && s[0] == '+')) return std::nullopt;
  return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
}

std::optional<std::string_view> index_name(int64_t position) {
  for (const Position& p : kPositions)
    if (p.value == position) return p.index;
  return std::nullopt;
}

// Keeps empty pieces: "MO,,TU" gives three, and empty text gives one. The views point into `s`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(by, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// "index" and "daysOfWeek" of a relative pattern.
bool relative(const std::map<std::string, std::string>& parts, json& pattern) {
  const std::string& byday = parts.at("BYDAY");
  json days = json::array();
  // With BYSETPOS the position applies to the whole set of days: BYDAY=MO,TU,WE,TH,FR with
  // BYSETPOS=-1 becomes "last" with five days. A code carrying its own number, like 2TU, fails in
  // day_name().
  if (auto pos = parts.find("BYSETPOS"); pos != parts.end()) {
    auto n = signed_number(pos->second);
    auto index = n ? index_name(*n) : std::nullopt;
    if (!index) return false;
    for (std::string_view code : split(byday, ',')) {
      auto name = day_name(code);
      if (!name) return false;
      days.push_back(*name);
    }
    pattern["index"] = *index;
  } else {
    // Without BYSETPOS the number must be part of a single code. "2TU" splits at its first letter
    // into 2 and TU, giving "second" and "tuesday", and "-1FR" gives "last" and "friday". A bare
    // "TU" means every Tuesday of the period, which a single index cannot say, so it is refused.
    if (byday.find(',') != std::string::npos) return false;
    const size_t letter = byday.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (letter == 0 || letter == std::string::npos) return false;
    auto n = signed_number(std::string_view(byday).substr(0, letter));
    auto index = n ? index_name(*n) : std::nullopt;
    auto name = day_name(std::string_view(byday).substr(letter));
    if (!index || !name) return false;
    pattern["index"] = *index;
    days.push_back(*name);
  }
  pattern["daysOfWeek"] = days;
  return true;
}

}  // namespace

std::optional<std::string_view> day_name(std::string_view code) {
  for (const Day& d : kDays)
    if (code == d.code) return d.name;
  return std::nullopt;
}

// Gives the last day of a series as a date in `zone`. A plain date, or a time without "Z", keeps
// its date as written. A UTC time is converted first, because its date in `zone` may be the day
// before or after.
std::optional<model::Date> until_date(std::string_view value, model::Zone zone) {
  auto parse = [](const std::string& s, const char* format) -> std::optional<std::tm> {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (!end || *end != 0) return std::nullopt;
    return tm;
  };
  auto date_of = [](const std::tm& tm) {
    return model::Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  };
  // strptime takes fewer digits than the field's width; the forms here are fixed.
  auto digits_at = [&](std::string_view s, std::initializer_list<size_t> at) {
    for (size_t i : at)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (value.size() == 8) {
    if (!digits_at(value, {0, 1, 2, 3, 4, 5, 6, 7})) return std::nullopt;
    auto tm = parse(std::string(value), "%Y%m%d");
    return tm ? date_of(*tm) : std::nullopt;
  }
  std::string_view trimmed = value;
  const bool utc = !trimmed.empty() && trimmed.back() == 'Z';
  while (!trimmed.empty() && trimmed.back() == 'Z') trimmed.remove_suffix(1);
  if (trimmed.size() != 15 || trimmed[8] != 'T' ||
      !digits_at(trimmed, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}))
    return std::nullopt;
  auto tm = parse(std::string(trimmed), "%Y%m%dT%H%M%S");
  if (!tm) return std::nullopt;
  auto date = date_of(*tm);
  if (!date) return std::nullopt;
  if (!utc) return date;
  // 20240701T035959Z in a zone four hours behind UTC is 23:59:59 on 30 June, so the end date is
  // 2024-06-30 and not 1 July.
  auto wall = model::WallTime::from_fields(*date, tm->tm_hour, tm->tm_min, tm->tm_sec);
  if (!wall) return std::nullopt;
  return tz::wall(model::Instant::at_utc(*wall), zone, zone).date;
}

// Checks a built pattern by its effect: it is read back, turned into a rule by rrule(), and both
// rules are expanded over the same span and window. Comparing the occurrences and not the texts
// lets rules that are written differently still count as equal.
bool same_occurrences(std::string_view rule, const json& built, const model::Span& span,
                      model::Date first, model::Zone zone, model::Zone fallback) {
  auto read = read_recurrence(built);
  if (!read) return false;
  auto back = rrule(*read, span.is_all_day(), zone);
  if (!back) return false;
  const model::Instant s =
      tz::instant(model::WallTime::from_fields(first, 0, 0, 0).value_or(model::WallTime{}), zone);
  // The window opens one day before midnight of the first date and closes 1464 days after it
  // (126489600 / 86400), which is four years of 366 days. The bound keeps a series without an end
  // finite, and the comparison covers this stretch only.
  recur::Window window{{s.seconds - 86400, 0}, {s.seconds + 126489600, 0}};
  auto spans = [&](std::string_view text) {
    model::EventData scratch;
    scratch.span = span;
    scratch.recurrence = model::Recurrence{.rules = {std::string(text)}};
    std::vector<model::Span> out;
    for (const recur::Occurrence& o : recur::expand(scratch, {}, window, fallback))
      out.push_back(o.span);
    return out;
  };
  return spans(rule) == spans(*back);
}

// Translates a stored recurrence into Graph's pattern and range, or returns nothing when Graph
// cannot express it exactly. It parses the rule into named parts, refuses combinations with no
// counterpart, fills gaps from the start date, and lets same_occurrences() confirm the result.
std::optional<json> pattern(const model::Recurrence& recurrence, const model::Span& span,
                            model::Zone fallback) {
  // A Graph recurrence holds one pattern, so several rules or extra dates cannot be carried over.
  if (recurrence.rules.size() != 1 || !recurrence.rdates.empty()) return std::nullopt;
  const std::string& rule = recurrence.rules.front();
  static constexpr std::array<std::string_view, 9> kNames = {
      "FREQ", "INTERVAL", "BYDAY", "BYMONTHDAY", "BYMONTH", "BYSETPOS", "WKST", "COUNT", "UNTIL"};
  std::map<std::string, std::string> parts;
  for (std::string_view piece : split(rule, ';')) {
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = upper(piece.substr(0, eq));
    // Any part outside the list, such as BYHOUR, ends the attempt, since dropping it would change
    // which days the event falls on.
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return std::nullopt;
    // Names and values are both put in upper case here, which the exact comparisons later on
    // depend on: the frequency names, day_name(), the "Z" in until_date() and the letter search in
    // relative().
    parts[name] = upper(piece.substr(eq + 1));
  }
  auto has = [&](std::string_view name) { return parts.contains(std::string(name)); };

  model::Date start;
  model::Zone zone = fallback;
  if (const auto* timed = std::get_if<model::Span::Timed>(&span.value)) {
    start = timed->start.wall.date;
    // A floating start belongs to no zone of its own, so like an all-day event it uses the
    // fallback for the range and for UNTIL.
    if (!timed->start.zone.is_floating()) zone = timed->start.zone;
  } else {
    start = std::get<model::Span::AllDay>(span.value).start;
  }

  uint64_t interval = 1;
  if (has("INTERVAL")) {
    auto n = unsigned_number(parts["INTERVAL"], std::numeric_limits<uint32_t>::max());
    if (!n) return std::nullopt;
    interval = *n;
  }
  // Monday is day 0 of the table; 1970-01-01 was a Thursday.
  const int64_t dow = ((start.days() % 7) + 7 + 3) % 7;
  const std::string_view start_day = kDays[static_cast<size_t>(dow)].name;

  json p = {{"interval", interval}};
  if (!has("FREQ")) return std::nullopt;
  const std::string& freq = parts["FREQ"];
  // A missing part takes its value from the start date, as a rule does: FREQ=MONTHLY starting on
  // the 15th means day 15. Zero, negative numbers and lists such as "1,15" are refused, as Graph
  // holds one positive number here.
  auto day_or = [&](std::string_view key, uint64_t fallback_value,
                    uint64_t max) -> std::optional<uint64_t> {
    if (!has(key)) return fallback_value;
    auto n = unsigned_number(parts[std::string(key)], max);
    if (!n || *n < 1) return std::nullopt;
    return n;
  };
  if (freq == "DAILY") {
    if (has("BYDAY") || has("BYMONTHDAY") || has("BYMONTH") || has("BYSETPOS")) return std::nullopt;
    p["type"] = "daily";
  } else if (freq == "WEEKLY") {
    if (has("BYMONTHDAY") || has("BYMONTH") || has("BYSETPOS")) return std::nullopt;
    json days = json::array();
    if (has("BYDAY")) {
      for (std::string_view code : split(parts["BYDAY"], ',')) {
        auto name = day_name(code);
        if (!name) return std::nullopt;
        days.push_back(*name);
      }
    } else {
      // A weekly rule without BYDAY repeats on the weekday it starts on, but Graph's pattern wants
      // that day spelled out.
      days.push_back(start_day);
    }
    // Monday is the default week start of a recurrence rule. It is written out because it decides
    // which days fall in the same week once the interval is above one.
    std::string_view first = "monday";
    if (has("WKST")) {
      auto name = day_name(parts["WKST"]);
      if (!name) return std::nullopt;
      first = *name;
    }
    p["type"] = "weekly";
    p["daysOfWeek"] = days;
    p["firstDayOfWeek"] = first;
  } else if (freq == "MONTHLY") {
    if (has("BYMONTH")) return std::nullopt;
    // A monthly rule is either a day number or a weekday with a position. One that mixes BYDAY
    // with BYMONTHDAY, or gives BYSETPOS without BYDAY, fits neither and is refused. The yearly
    // branch makes the same split after settling the month.
    if (!has("BYDAY") && !has("BYSETPOS")) {
      auto day = day_or("BYMONTHDAY", start.day, 31);
      if (!day || *day > 31) return std::nullopt;
      p["type"] = "absoluteMonthly";
      p["dayOfMonth"] = *day;
    } else if (has("BYDAY") && !has("BYMONTHDAY")) {
      p["type"] = "relativeMonthly";
      if (!relative(parts, p)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (freq == "YEARLY") {
    auto month = day_or("BYMONTH", start.month, 12);
    if (!month) return std::nullopt;
    p["month"] = *month;
    if (!has("BYDAY") && !has("BYSETPOS")) {
      auto day = day_or("BYMONTHDAY", start.day, 31);
      if (!day) return std::nullopt;
      p["type"] = "absoluteYearly";
      p["dayOfMonth"] = *day;
    } else if (has("BYDAY") && !has("BYMONTHDAY")) {
      p["type"] = "relativeYearly";
      if (!relative(parts, p)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }

  // Later code adds the type and limit to this object. The zone is the one UNTIL is converted
  // with, so that the end date and its zone agree.
  json range = {{"startDate", ymd(start, "-")}, {"recurrenceTimeZone", std::string(zone.name())}};
  // A range has a single type, so a rule limited by both a count and a date has no place for one
  // of them.
  if (has("COUNT") && has("UNTIL")) return std::nullopt;
  if (has("UNTIL")) {
    auto last = until_date(parts["UNTIL"], zone);
    if (!last) return std::nullopt;
    range["type"] = "endDate";
    range["endDate"] = ymd(*last, "-");
  } else if (has("COUNT")) {
    auto n = unsigned_number(parts["COUNT"], std::numeric_limits<uint32_t>::max());
    if (!n) return std::nullopt;
    range["type"] = "numbered";
    range["numberOfOccurrences"] = *n;
  } else {
    range["type"] = "noEnd";
  }
  json built = {{"pattern", p}, {"range", range}};
  // The last guard, for rules that pass every test above but mean something else in Graph. Day 31
  // each month is one: the pattern reads back through rrule() as day 31 or else the month's last
  // day, while a plain BYMONTHDAY=31 skips shorter months. The occurrences then differ and nothing
  // is returned.
  if (!same_occurrences(rule, built, span, start, zone, fallback)) return std::nullopt;
  return built;
}

}  // namespace add

}  // namespace vorel::calendar::sources::graph
