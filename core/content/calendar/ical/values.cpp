// Typed values on top of the line editor's properties: each property's value text read as the
// type its name (or VALUE parameter) gives, texts unescaped, and the small readers built on them.
#include <algorithm>
#include <string_view>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/lines.h"

namespace vorel::calendar::ical {

namespace {

// Larger parts cannot name a representable date anyway; capping keeps sums from overflowing.
constexpr int64_t kPartCap = 1'000'000'000'000;

enum class Kind { Text, TextList, Uri, Time, Times, Duration, Trigger, Recur, Integer, Offset };

Kind kind_of(const PropView& prop) {
  // Names stand as written, in any case; only the names of the line's length are compared.
  const auto is = [&](std::string_view upper) { return is_name(prop.name, upper); };
  switch (prop.name.size()) {
    case 3:
      if (is("DUE")) return Kind::Time;
      if (is("URL")) return Kind::Uri;
      break;
    case 5:
      if (is("DTEND")) return Kind::Time;
      if (is("RDATE")) return Kind::Times;
      if (is("RRULE")) return Kind::Recur;
      if (is("TZURL") || is("IMAGE")) return Kind::Uri;
      break;
    case 6:
      if (is("EXDATE")) return Kind::Times;
      if (is("EXRULE")) return Kind::Recur;
      if (is("REPEAT")) return Kind::Integer;
      if (is("ATTACH") || is("SOURCE")) return Kind::Uri;
      break;
    case 7:
      if (is("DTSTART") || is("DTSTAMP") || is("CREATED")) return Kind::Time;
      if (is("TRIGGER")) return Kind::Trigger;
      break;
    case 8:
      if (is("DURATION")) return Kind::Duration;
      if (is("SEQUENCE") || is("PRIORITY")) return Kind::Integer;
      if (is("ATTENDEE")) return Kind::Uri;
      break;
    case 9:
      if (is("COMPLETED")) return Kind::Time;
      if (is("RESOURCES")) return Kind::TextList;
      if (is("ORGANIZER")) return Kind::Uri;
      break;
    case 10:
      if (is("TZOFFSETTO")) return Kind::Offset;
      if (is("CATEGORIES")) return Kind::TextList;
      if (is("CONFERENCE")) return Kind::Uri;
      break;
    case 12:
      if (is("TZOFFSETFROM")) return Kind::Offset;
      break;
    case 13:
      if (is("RECURRENCE-ID") || is("LAST-MODIFIED")) return Kind::Time;
      break;
    case 16:
      if (is("PERCENT-COMPLETE")) return Kind::Integer;
      break;
  }
  if (prop.params.empty()) return Kind::Text;
  if (param_is(prop.params, "VALUE", "URI") || param_is(prop.params, "VALUE", "CAL-ADDRESS"))
    return Kind::Uri;
  return Kind::Text;
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int64_t number_at(std::string_view s, std::size_t at, std::size_t n) {
  int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "+hhmm", "-hhmm" or "+hhmmss".
std::optional<int32_t> read_offset(std::string_view s) {
  s = text::trim(s);
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  if (!digits_at(s, 1, s.size() - 1)) return std::nullopt;
  const int64_t h = number_at(s, 1, 2), m = number_at(s, 3, 2);
  const int64_t sec = s.size() == 7 ? number_at(s, 5, 2) : 0;
  const auto v = static_cast<int32_t>(h * 3600 + m * 60 + sec);
  return s[0] == '-' ? -v : v;
}

// "YYYYMMDD" or "YYYYMMDDTHHMMSS" with an optional "Z" or numeric offset.
std::optional<DateTime> read_date_time(std::string_view s) {
  s = text::trim(s);
  if (s.size() < 8 || !digits_at(s, 0, 8)) return std::nullopt;
  DateTime out;
  out.year = number_at(s, 0, 4);
  out.month = number_at(s, 4, 2);
  out.day = number_at(s, 6, 2);
  if (s.size() == 8) return out;
  if ((s[8] != 'T' && s[8] != 't') || !digits_at(s, 9, 4)) return std::nullopt;
  out.hour = number_at(s, 9, 2);
  out.minute = number_at(s, 11, 2);
  std::size_t at = 13;
  if (digits_at(s, at, 2)) {
    out.second = number_at(s, at, 2);
    at += 2;
  }
  const std::string_view rest = s.substr(at);
  if (rest.empty()) return out;
  if (rest == "Z" || rest == "z") {
    out.offset = 0;
    return out;
  }
  if (auto offset = read_offset(rest)) {
    out.offset = *offset;
    return out;
  }
  return std::nullopt;
}

std::optional<Duration> read_duration(std::string_view s) {
  s = text::trim(s);
  Duration d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  if (i >= s.size() || (s[i] != 'P' && s[i] != 'p')) return std::nullopt;
  ++i;
  bool time = false, any = false;
  while (i < s.size()) {
    if (s[i] == 'T' || s[i] == 't') {
      if (time) return std::nullopt;
      time = true;
      ++i;
      continue;
    }
    int64_t n = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = std::min(kPartCap, n * 10 + (s[i] - '0'));
      ++i;
    }
    if (i == start || i >= s.size()) return std::nullopt;
    const char unit = static_cast<char>(s[i] & ~0x20);
    ++i;
    if (!time && unit == 'W') {
      d.weeks = n;
    } else if (!time && unit == 'D') {
      d.days = n;
    } else if (time && unit == 'H') {
      d.hours = n;
    } else if (time && unit == 'M') {
      d.minutes = n;
    } else if (time && unit == 'S') {
      d.seconds = n;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return d;
}

std::optional<int64_t> read_integer(std::string_view s) {
  s = text::trim(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int digit = s[i] - '0';
    if (v > (INT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

// Where the first piece of a list ends: at its first comma that no backslash escapes.
std::size_t list_piece_end(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ',') {
      return i;
    }
  }
  return s.size();
}

Value time_value(std::string_view s) {
  if (const std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    auto start = read_date_time(s.substr(0, slash));
    if (!start) return std::string(s);
    Period out{*start, std::nullopt, std::nullopt};
    const std::string_view rest = s.substr(slash + 1);
    if (auto end = read_date_time(rest)) {
      out.end = *end;
    } else if (auto d = read_duration(rest); d && !d->negative) {
      out.duration = *d;
    }
    return out;
  } else if (auto dt = read_date_time(s)) {
    return *dt;
  }
  return std::string(s);
}

// The value of a property of that kind, or the first of its list.
Value first_of(const PropView& prop, Kind kind) {
  const std::string_view raw = prop.value;
  switch (kind) {
    case Kind::Text:
      return ical_edit::unescape(raw);
    case Kind::TextList:
      return ical_edit::unescape(raw.substr(0, list_piece_end(raw)));
    case Kind::Uri:
      return std::string(raw);
    case Kind::Time:
      return time_value(raw);
    case Kind::Times:
      return time_value(raw.substr(0, list_piece_end(raw)));
    case Kind::Duration:
      if (auto d = read_duration(raw)) return *d;
      return std::string(raw);
    case Kind::Trigger:
      if (auto d = read_duration(raw)) return *d;
      if (auto dt = read_date_time(raw)) return *dt;
      return std::string(raw);
    case Kind::Recur:
      return Recur{std::string(text::trim(raw))};
    case Kind::Integer:
      if (auto n = read_integer(raw); n && text::trim(raw).find('+') == std::string_view::npos)
        return *n;
      return ical_edit::unescape(raw);
    case Kind::Offset:
      if (auto o = read_offset(raw)) return UtcOffset{*o};
      return std::string(raw);
  }
  return std::string(raw);
}

}  // namespace

int64_t Duration::total_seconds() const {
  return weeks * 604800 + days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

void each_value(const PropView& prop, const std::function<void(Value&&)>& f) {
  const Kind kind = kind_of(prop);
  if (kind != Kind::TextList && kind != Kind::Times) {
    f(first_of(prop, kind));
    return;
  }
  // The pieces between commas that no backslash escapes, one at a time.
  std::string_view rest = prop.value;
  for (;;) {
    const std::size_t end = list_piece_end(rest);
    const std::string_view piece = rest.substr(0, end);
    if (kind == Kind::TextList)
      f(Value(ical_edit::unescape(piece)));
    else
      f(time_value(piece));
    if (end == rest.size()) return;
    rest.remove_prefix(end + 1);
  }
}

std::vector<Value> values(const PropView& prop) {
  std::vector<Value> out;
  each_value(prop, [&](Value&& v) { out.push_back(std::move(v)); });
  return out;
}

Value first_value(const PropView& prop) { return first_of(prop, kind_of(prop)); }

std::vector<Value> values(const Prop& prop) { return values(lower(prop).view); }

std::optional<std::string> text(const std::vector<Value>& vals) {
  std::optional<std::string> out;
  for (const Value& v : vals) {
    std::string piece;
    if (const auto* s = std::get_if<std::string>(&v)) {
      piece = *s;
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      piece = std::to_string(*n);
    } else {
      continue;
    }
    if (out) {
      *out += ',';
      *out += piece;
    } else {
      out = std::move(piece);
    }
  }
  return out;
}

std::optional<std::string> text(const PropView& prop) {
  // The common kinds without building the value list.
  switch (kind_of(prop)) {
    case Kind::Text:
      return ical_edit::unescape(prop.value);
    case Kind::Uri:
      return std::string(prop.value);
    default:
      return text(values(prop));
  }
}

std::optional<std::string> text(const Prop& prop) { return text(lower(prop).view); }

std::optional<std::string> param_text(std::span<const ParamView> params, std::string_view name) {
  for (const ParamView& p : params) {
    if (!is_name(p.name, name)) continue;
    if (p.values.empty()) return std::nullopt;  // a bare name has no text
    std::string out(p.values.front());
    for (std::size_t i = 1; i < p.values.size(); ++i) {
      out += ',';
      out += p.values[i];
    }
    return out;
  }
  return std::nullopt;
}

bool param_is(std::span<const ParamView> params, std::string_view name,
              std::string_view upper_value) {
  for (const ParamView& p : params) {
    if (!is_name(p.name, name)) continue;
    if (p.values.size() == 1) return is_name(text::trim(p.values.front()), upper_value);
    const std::optional<std::string> joined = param_text(params, name);
    return joined && is_name(text::trim(*joined), upper_value);
  }
  return false;
}

std::optional<std::string> param_text(const std::vector<Param>& params, std::string_view name) {
  for (const Param& p : params) {
    if (!text::ascii_iequals(p.name, name)) continue;
    if (p.values.empty()) return std::nullopt;  // a bare name has no text
    std::string out;
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i > 0) out += ',';
      out += p.values[i];
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> param_upper(const std::vector<Param>& params, std::string_view name) {
  std::optional<std::string> t = param_text(params, name);
  if (!t) return std::nullopt;
  return text::ascii_upper(text::trim(*t));
}

std::optional<std::string> strip_mailto(std::string_view t) {
  if (t.size() < 7 || !text::ascii_iequals(t.substr(0, 7), "mailto:")) return std::nullopt;
  return std::string(text::trim(t.substr(7)));
}

std::optional<model::Instant> utc(const DateTime& v) {
  if (!v.hour || !v.minute || *v.hour > 23 || *v.minute > 59) return std::nullopt;
  const auto date = model::Date::from_ymd(v.year, v.month, v.day);
  if (!date) return std::nullopt;
  const int64_t second = std::min<int64_t>(v.second.value_or(0), 59);
  const int64_t local = date->days() * 86400 + *v.hour * 3600 + *v.minute * 60 + second;
  return model::Instant::from_unix(local - v.offset.value_or(0));
}

std::optional<model::Person> person(const PropView& prop) {
  // ORGANIZER and ATTENDEE are read as URIs, whose text is the value as written; another
  // property (a caller's own) goes through its text.
  std::optional<std::string> owned;
  std::string_view t;
  if (kind_of(prop) == Kind::Uri) {
    t = prop.value;
  } else {
    owned = text(prop);
    if (!owned) return std::nullopt;
    t = *owned;
  }
  model::Person out;
  if (auto address = strip_mailto(text::trim(t))) {
    out.address = std::move(*address);
  } else if (auto email = param_text(prop.params, "EMAIL")) {
    out.address = std::move(*email);
  } else {
    out.address = std::string(t);
  }
  if (out.address.empty()) return std::nullopt;
  if (auto cn = param_text(prop.params, "CN"); cn && !text::ascii_iequals(*cn, out.address))
    out.name = std::move(*cn);
  return out;
}

std::optional<model::Person> person(const Prop& prop) { return person(lower(prop).view); }

}  // namespace vorel::calendar::ical
