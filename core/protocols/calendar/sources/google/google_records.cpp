// Reading Google's JSON into records: one table of fields per record, read from an object by key
// or from an array by position.
#include "core/protocols/calendar/sources/google/google_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

namespace vorel::calendar::sources::google {
namespace {

using Err = std::optional<std::string>;

template <class T>
struct Field {
  std::string_view key;
  Err (*read)(const json&, T&);
  bool required = false;
};

// The shape a record is read by: its fields in declaration order, its name, and how many
// elements its positional form needs at least.
template <class T>
struct Shape {
  std::string_view name;
  std::span<const Field<T>> fields;
  size_t min_positional = 0;
};

template <class T>
Err read_record(const json& value, T& out, const Shape<T>& shape) {
  const std::string expect = fmt::format("struct {}", shape.name);
  if (value.is_object()) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].key != key) continue;
        seen[i] = true;
        if (Err e = shape.fields[i].read(member, out)) return e;
        break;
      }
    }
    for (size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i].required && !seen[i])
        return fmt::format("missing field `{}`", shape.fields[i].key);
    return std::nullopt;
  }
  if (value.is_array()) {
    const size_t n = value.size();
    const std::string full =
        fmt::format("struct {} with {} elements", shape.name, shape.fields.size());
    if (n > shape.fields.size()) return fmt::format("invalid length {}, expected {}", n, full);
    if (n < shape.min_positional) return fmt::format("invalid length {}, expected {}", n, full);
    for (size_t i = 0; i < n; ++i)
      if (Err e = shape.fields[i].read(value[i], out)) return e;
    return std::nullopt;
  }
  return type_error(value, expect);
}

template <class T, auto M>
Err text(const json& v, T& r) {
  if (!v.is_string()) return type_error(v, "a string");
  r.*M = v.get_ref<const std::string&>();
  return std::nullopt;
}

template <class T, auto M>
Err opt_text(const json& v, T& r) {
  if (v.is_null()) {
    r.*M = std::nullopt;
    return std::nullopt;
  }
  if (!v.is_string()) return type_error(v, "a string");
  r.*M = v.get_ref<const std::string&>();
  return std::nullopt;
}

template <class T, auto M>
Err boolean(const json& v, T& r) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  r.*M = v.get<bool>();
  return std::nullopt;
}

template <class T, auto M>
Err integer(const json& v, T& r) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    r.*M = v.get<int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      r.*M = static_cast<int64_t>(u);
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected i64", u);
  }
  return type_error(v, "i64");
}

template <class T, auto M>
Err text_list(const json& v, T& r) {
  if (!v.is_array()) return type_error(v, "a sequence");
  auto& out = r.*M;
  out.clear();
  out.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_string()) return type_error(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}

template <class T, auto M, class E, std::expected<E, std::string> (*Read)(const json&)>
Err record_list(const json& v, T& r) {
  if (!v.is_array()) return type_error(v, "a sequence");
  auto& out = r.*M;
  out.clear();
  out.reserve(v.size());
  for (const json& e : v) {
    auto read = Read(e);
    if (!read) return read.error();
    out.push_back(std::move(*read));
  }
  return std::nullopt;
}

template <class T, auto M, class E, std::expected<E, std::string> (*Read)(const json&)>
Err opt_record(const json& v, T& r) {
  if (v.is_null()) {
    r.*M = std::nullopt;
    return std::nullopt;
  }
  auto read = Read(v);
  if (!read) return read.error();
  r.*M = std::move(*read);
  return std::nullopt;
}

template <class T, auto M>
Err raw_list(const json& v, T& r) {
  if (!v.is_array()) return type_error(v, "a sequence");
  r.*M = v.get<std::vector<json>>();
  return std::nullopt;
}

Err when_date(const json& v, When& r) {
  if (v.is_null()) {
    r.date = std::nullopt;
    return std::nullopt;
  }
  if (!v.is_string()) return type_error(v, "a string");
  auto d = read_date(v.get_ref<const std::string&>());
  if (!d) return fmt::format("input is not a calendar date: {}", v.get_ref<const std::string&>());
  r.date = *d;
  return std::nullopt;
}

Err when_date_time(const json& v, When& r) {
  if (v.is_null()) {
    r.dateTime = std::nullopt;
    return std::nullopt;
  }
  if (!v.is_string()) return type_error(v, "a string");
  auto t = read_date_time(v.get_ref<const std::string&>());
  if (!t)
    return fmt::format("input is not an RFC 3339 date-time: {}", v.get_ref<const std::string&>());
  r.dateTime = *t;
  return std::nullopt;
}

std::expected<Who, std::string> read_who(const json& value);
std::expected<SourceLink, std::string> read_source(const json& value);
std::expected<EntryPoint, std::string> read_entry_point(const json& value);
std::expected<ListEntry, std::string> read_list_entry(const json& value);

using E = GoogleEvent;
const Field<E> kEventFields[] = {
    {"id", &text<E, &E::id>},
    {"etag", &opt_text<E, &E::etag>},
    {"status", &opt_text<E, &E::status>},
    {"iCalUID", &opt_text<E, &E::iCalUID>},
    {"summary", &text<E, &E::summary>},
    {"description", &text<E, &E::description>},
    {"location", &text<E, &E::location>},
    {"start", &opt_record<E, &E::start, When, &read_when>},
    {"end", &opt_record<E, &E::end, When, &read_when>},
    {"recurrence", &text_list<E, &E::recurrence>},
    {"recurringEventId", &opt_text<E, &E::recurringEventId>},
    {"originalStartTime", &opt_record<E, &E::originalStartTime, When, &read_when>},
    {"transparency", &opt_text<E, &E::transparency>},
    {"visibility", &opt_text<E, &E::visibility>},
    {"eventType", &opt_text<E, &E::eventType>},
    {"organizer", &opt_record<E, &E::organizer, Who, &read_who>},
    {"attendees", &record_list<E, &E::attendees, GoogleAttendee, &read_attendee>},
    {"reminders", &opt_record<E, &E::reminders, Reminders, &read_reminders>},
    {"conferenceData", &opt_record<E, &E::conferenceData, ConferenceData, &read_conference>},
    {"hangoutLink", &opt_text<E, &E::hangoutLink>},
    {"colorId", &opt_text<E, &E::colorId>},
    {"sequence", &integer<E, &E::sequence>},
    {"source", &opt_record<E, &E::source, SourceLink, &read_source>},
};

const Field<When> kWhenFields[] = {
    {"date", &when_date},
    {"dateTime", &when_date_time},
    {"timeZone", &opt_text<When, &When::timeZone>},
};

const Field<Who> kWhoFields[] = {
    {"email", &text<Who, &Who::email>},
    {"displayName", &text<Who, &Who::displayName>},
};

const Field<SourceLink> kSourceFields[] = {{"url", &opt_text<SourceLink, &SourceLink::url>}};

using A = GoogleAttendee;
const Field<A> kAttendeeFields[] = {
    {"email", &text<A, &A::email>},          {"displayName", &text<A, &A::displayName>},
    {"self", &boolean<A, &A::self>},         {"optional", &boolean<A, &A::optional>},
    {"resource", &boolean<A, &A::resource>}, {"responseStatus", &text<A, &A::responseStatus>},
    {"comment", &text<A, &A::comment>},
};

const Field<Reminder> kReminderFields[] = {
    {"method", &text<Reminder, &Reminder::method>},
    {"minutes", &integer<Reminder, &Reminder::minutes>},
};

const Field<Reminders> kRemindersFields[] = {
    {"useDefault", &boolean<Reminders, &Reminders::useDefault>},
    {"overrides", &record_list<Reminders, &Reminders::overrides, Reminder, &read_reminder>},
};

using P = EntryPoint;
const Field<P> kEntryFields[] = {
    {"entryPointType", &text<P, &P::entryPointType>}, {"uri", &text<P, &P::uri>},
    {"meetingCode", &opt_text<P, &P::meetingCode>},   {"passcode", &opt_text<P, &P::passcode>},
    {"password", &opt_text<P, &P::password>},         {"pin", &opt_text<P, &P::pin>},
    {"accessCode", &opt_text<P, &P::accessCode>},
};

const Field<ConferenceData> kConferenceFields[] = {
    {"entryPoints",
     &record_list<ConferenceData, &ConferenceData::entryPoints, EntryPoint, &read_entry_point>},
};

using EP = EventsPage;
const Field<EP> kPageFields[] = {
    {"items", &raw_list<EP, &EP::items>},
    {"nextPageToken", &opt_text<EP, &EP::nextPageToken>},
    {"nextSyncToken", &opt_text<EP, &EP::nextSyncToken>},
    {"defaultReminders", &record_list<EP, &EP::defaultReminders, Reminder, &read_reminder>},
    {"timeZone", &opt_text<EP, &EP::timeZone>},
};

using L = ListEntry;
const Field<L> kEntryListFields[] = {
    {"id", &text<L, &L::id>, true},
    {"summary", &text<L, &L::summary>},
    {"summaryOverride", &opt_text<L, &L::summaryOverride>},
    {"backgroundColor", &opt_text<L, &L::backgroundColor>},
    {"timeZone", &opt_text<L, &L::timeZone>},
    {"accessRole", &text<L, &L::accessRole>, true},
    {"primary", &boolean<L, &L::primary>},
    {"deleted", &boolean<L, &L::deleted>},
};

using CL = CalendarListPage;
const Field<CL> kListFields[] = {
    {"items", &record_list<CL, &CL::items, ListEntry, &read_list_entry>},
    {"nextPageToken", &opt_text<CL, &CL::nextPageToken>},
};

template <class T, size_t N>
std::expected<T, std::string> read_as(const json& value, std::string_view name,
                                      const Field<T> (&fields)[N], size_t min_positional = 0) {
  T out{};
  const Shape<T> shape{name, std::span<const Field<T>>(fields, N), min_positional};
  if (Err e = read_record(value, out, shape)) return std::unexpected(std::move(*e));
  return out;
}

std::expected<Who, std::string> read_who(const json& value) {
  return read_as(value, "Who", kWhoFields);
}
std::expected<SourceLink, std::string> read_source(const json& value) {
  return read_as(value, "SourceLink", kSourceFields);
}
std::expected<EntryPoint, std::string> read_entry_point(const json& value) {
  return read_as(value, "EntryPoint", kEntryFields);
}
std::expected<ListEntry, std::string> read_list_entry(const json& value) {
  return read_as(value, "ListEntry", kEntryListFields, 6);
}

int digits(std::string_view s, size_t at, size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Reading text: a throw from the parser's callback carries the duplicate key out.
struct Duplicate {
  std::string key;
};

bool matches(std::string_view path, std::string_view pattern) {
  while (true) {
    const size_t a = path.find('/');
    const size_t b = pattern.find('/');
    const std::string_view head = path.substr(0, a);
    const std::string_view want = pattern.substr(0, b);
    if (want != "*" && want != head) return false;
    if ((a == std::string_view::npos) != (b == std::string_view::npos)) return false;
    if (a == std::string_view::npos) return true;
    path.remove_prefix(a + 1);
    pattern.remove_prefix(b + 1);
  }
}

}  // namespace

std::string unexpected_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_error(const json& value, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", unexpected_kind(value), what);
}

std::optional<model::Date> read_date(std::string_view s) {
  bool ok = true;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = digits(s, 0, 4, ok), m = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
  if (!ok) return std::nullopt;
  return model::Date::from_ymd(y, m, d);
}

std::optional<DateTime> read_date_time(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  auto date = read_date(s.substr(0, 10));
  if (!date || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  bool ok = true;
  const int hh = digits(s, 11, 2, ok), mm = digits(s, 14, 2, ok), ss = digits(s, 17, 2, ok);
  if (!ok) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int oh = digits(s, at + 1, 2, ok), om = digits(s, at + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  auto wall = model::WallTime::from_fields(*date, hh, mm, ss, nanos);
  if (!wall) return std::nullopt;
  const model::Instant utc = model::Instant::at_utc(*wall);
  auto instant = model::Instant::from_unix(utc.seconds - offset, utc.nanos);
  if (!instant) return std::nullopt;
  return DateTime{*instant, offset};
}

std::expected<GoogleEvent, std::string> read_event(const json& value) {
  return read_as(value, "GoogleEvent", kEventFields);
}
std::expected<When, std::string> read_when(const json& value) {
  return read_as(value, "When", kWhenFields, 3);
}
std::expected<GoogleAttendee, std::string> read_attendee(const json& value) {
  return read_as(value, "GoogleAttendee", kAttendeeFields);
}
std::expected<Reminders, std::string> read_reminders(const json& value) {
  return read_as(value, "Reminders", kRemindersFields);
}
std::expected<Reminder, std::string> read_reminder(const json& value) {
  return read_as(value, "Reminder", kReminderFields);
}
std::expected<ConferenceData, std::string> read_conference(const json& value) {
  return read_as(value, "ConferenceData", kConferenceFields);
}

std::expected<json, std::string> parse_checked(std::string_view text,
                                               std::span<const Strict> strict) {
  struct Frame {
    std::string path;
    bool object = false;
    const Strict* rule = nullptr;  // the place's rule, when it has one
    std::string key;               // the last key read, for an object
    size_t index = 0;              // the elements read so far, for an array
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  auto rule_at = [&](const std::string& path, bool top) -> const Strict* {
    for (const Strict& s : strict)
      if (top ? s.path.empty() : (!s.path.empty() && matches(path, s.path))) return &s;
    return nullptr;
  };
  auto open = [&](bool object) {
    std::string path;
    if (!stack.empty()) {
      const Frame& parent = stack.back();
      path = parent.path.empty() ? "" : parent.path + "/";
      if (parent.object)
        path += parent.key;
      else if (parent.rule && parent.index < parent.rule->fields.size())
        path += parent.rule->fields[parent.index];  // a field of a positional record
      else
        path += "[]";
    }
    const Strict* rule = rule_at(path, stack.empty());
    stack.push_back(Frame{std::move(path), object, rule, {}, 0, {}});
  };
  auto close = [&] {
    if (!stack.empty()) stack.pop_back();
    if (!stack.empty()) ++stack.back().index;
  };
  auto callback = [&](int, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
        open(true);
        break;
      case json::parse_event_t::array_start:
        open(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        close();
        break;
      case json::parse_event_t::key: {
        Frame& f = stack.back();
        f.key = parsed.get<std::string>();
        if (!f.rule) break;
        const auto& once = f.rule->keys;
        const bool counted =
            once.empty() || std::find(once.begin(), once.end(), f.key) != once.end();
        if (counted && !f.keys.insert(f.key).second) throw Duplicate{f.key};
        break;
      }
      case json::parse_event_t::value:
        if (!stack.empty()) ++stack.back().index;
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const Duplicate& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// The names of a record's fields in order, for the places its replies may not repeat.
template <class T, size_t N>
std::array<std::string_view, N> names_of(const Field<T> (&fields)[N]) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = fields[i].key;
  return out;
}

}  // namespace

std::expected<EventsPage, std::string> read_events_page(std::string_view text) {
  static const auto kPage = names_of(kPageFields);
  static const auto kReminder = names_of(kReminderFields);
  static const Strict kStrict[] = {{"", kPage, kPage}, {"defaultReminders/[]", kReminder}};
  auto value = parse_checked(text, kStrict);
  if (!value) return std::unexpected(std::move(value).error());
  return read_as(*value, "EventsPage", kPageFields, 5);
}

std::expected<CalendarListPage, std::string> read_calendar_list(std::string_view text) {
  static const auto kList = names_of(kListFields);
  static const auto kEntry = names_of(kEntryListFields);
  static const Strict kStrict[] = {{"", kList, kList}, {"items/[]", kEntry}};
  auto value = parse_checked(text, kStrict);
  if (!value) return std::unexpected(std::move(value).error());
  return read_as(*value, "CalendarListPage", kListFields, 2);
}

}  // namespace vorel::calendar::sources::google
