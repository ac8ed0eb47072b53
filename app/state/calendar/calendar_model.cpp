/*
 * Keeps the calendar page on screen, its events, the selection and the open detail, and the date
 * arithmetic beneath them. Navigation changes the anchor or the span and then calls load(), which
 * builds the days, takes the events from the read-ahead cache or the core, and starts reading the
 * neighbouring pages. refresh() drops those caches first and also renews the detail, today's panel
 * and the next meeting; a ticker calls it when the date changes. Background jobs work on copies
 * and post their results back, where a shared alive flag and a cancel or month check decide
 * whether they still count.
 */
#include "app/state/calendar/calendar_model.h"

#include <langinfo.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <clocale>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>

#include "app/state/kit/date_texts.h"
#include "app/state/kit/log_failure.h"

namespace vorel::app {
namespace {

constexpr int64_t kDay = 86400;

// Rounds down where plain division rounds towards zero: -1 / 60 is 0, floorDiv(-1, 60) is -1.
// Without it, times before 1970 would fall on the wrong day or minute.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so that the leap day is the last day
  // of the counted year and the month formula needs no special case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Undoes the March-based count: mp 0 is March and 9 is December, while 10 and 11 are January and
  // February, which belong to the next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// The distance between two firsts of a month, so leap years come out right without a table:
// February 2028 gives 29. December has to look into the next year.
unsigned monthLength(int64_t year, unsigned month) {
  const int64_t next =
      month == 12 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, month + 1, 1);
  return static_cast<unsigned>(next - daysFromCivil(year, month, 1));
}

std::string errorText(const std::exception& e) { return e.what(); }

}  // namespace

// These words are more than labels. setSpan() stores them, calendarSpanNamed() reads them back and
// the page keys begin with them, so a changed word makes an already stored choice unreadable.
const char* text(CalendarSpan span) {
  switch (span) {
    case CalendarSpan::day:
      return "day";
    case CalendarSpan::workWeek:
      return "workWeek";
    case CalendarSpan::week:
      return "week";
    case CalendarSpan::month:
      return "month";
    case CalendarSpan::agenda:
      return "agenda";
  }
  return "week";
}

const char* responseWord(client::EventResponse response) {
  switch (response) {
    case client::EventResponse::needsAction:
      return "Not answered";
    case client::EventResponse::accepted:
      return "Accepted";
    case client::EventResponse::tentative:
      return "Maybe";
    case client::EventResponse::declined:
      return "Declined";
    case client::EventResponse::delegated:
      return "Delegated";
  }
  return "";
}

std::optional<CalendarSpan> calendarSpanNamed(std::string_view name) {
  // Compares with text(), so reading and writing cannot disagree. A new span has to be added to
  // this list, or its stored name is ignored on the next start.
  for (auto span : {CalendarSpan::day, CalendarSpan::workWeek, CalendarSpan::week,
                    CalendarSpan::month, CalendarSpan::agenda}) {
    if (name == text(span)) return span;
  }
  return std::nullopt;
}

// ---- The user's calendar.

CalendarZone CalendarZone::local() {
  CalendarZone zone;
  // Asks the system for each instant instead of keeping one offset, because the offset changes
  // with summer time.
  zone.offsetAt = [](int64_t unix) {
    const auto t = static_cast<time_t>(unix);
    tm parts{};
    localtime_r(&t, &parts);
    return static_cast<int32_t>(parts.tm_gmtoff);
  };
  // glibc counts the first weekday from the locale's week start, a Sunday or a Monday.
  const int first = static_cast<unsigned char>(nl_langinfo(_NL_TIME_FIRST_WEEKDAY)[0]);
  // For this item glibc returns the number itself in place of a pointer to text, so it is cast and
  // must not be read as a string.
  const auto weekStartDate = reinterpret_cast<intptr_t>(nl_langinfo(_NL_TIME_WEEK_1STDAY));
  const int shift = weekStartDate == 19971201 ? 1 : 0;
  // Turns glibc's count into 1 for Sunday to 7 for Saturday. A first weekday of 1 in a locale
  // whose week starts on a Monday gives (1 - 1 + 1) % 7 + 1 = 2. A value outside 1 to 7 leaves the
  // default.
  if (first >= 1 && first <= 7) zone.firstWeekday = (first - 1 + shift) % 7 + 1;
  // The weekend from the same locale the dates are written in: "de_DE.UTF-8@euro" is de_DE.
  std::string locale = setlocale(LC_TIME, nullptr) ? setlocale(LC_TIME, nullptr) : "";
  locale = locale.substr(0, locale.find_first_of(".@"));
  // "C" and "POSIX" name no region, so weekendOf() gets an empty name and uses ICU's default
  // locale.
  if (locale == "C" || locale == "POSIX") locale.clear();
  zone.weekendDays = weekendOf(locale);
  return zone;
}

uint8_t CalendarZone::weekendOf(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale where =
      locale.empty() ? icu::Locale::getDefault() : icu::Locale::createFromName(locale.c_str());
  const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(where, status));
  if (U_FAILURE(status) || !calendar) return kSaturdaySunday;
  // One bit for each weekday, Sunday in bit 0 and Saturday in bit 6, so a weekend of Saturday and
  // Sunday is 1 + 64 = 65.
  uint8_t days = 0;
  for (int weekday = UCAL_SUNDAY; weekday <= UCAL_SATURDAY; ++weekday) {
    const auto type = calendar->getDayOfWeekType(static_cast<UCalendarDaysOfWeek>(weekday), status);
    if (U_FAILURE(status)) return kSaturdaySunday;
    // A day the weekend begins or ends on counts whole: a day cell is one colour.
    if (type != UCAL_WEEKDAY) days |= static_cast<uint8_t>(1u << (weekday - 1));
  }
  return days;
}

CalendarZone CalendarZone::fixed(int32_t offset, int firstWeekday) {
  CalendarZone zone;
  zone.offsetAt = [offset](int64_t) { return offset; };
  zone.firstWeekday = firstWeekday;
  return zone;
}

int64_t CalendarZone::dayOf(int64_t unix) const { return floorDiv(unix + offsetAt(unix), kDay); }

// Finds the instant of local midnight in two steps, since the offset is needed to find the instant
// and the instant to find the offset. The first offset gives a guess close to midnight, and the
// offset at that guess gives the result. With a steady offset of 3600, day 1 starts at 86400 -
// 3600 = 82800.
int64_t CalendarZone::dayStart(int64_t day) const {
  const int64_t local = day * kDay;
  const int64_t guess = local - offsetAt(local);
  return local - offsetAt(guess);
}

// Day 0, 1970-01-01, was a Thursday: (0 + 4) % 7 + 1 = 5, with Sunday as 1. The second modulo
// keeps days before 1970 in the range 1 to 7.
int CalendarZone::weekday(int64_t day) { return static_cast<int>(((day + 4) % 7 + 7) % 7) + 1; }

// Padded with zeros so that, for years of four digits, the order of the strings is the order of
// the dates. dayEvents(), the busy days and the lanes compare keys as text and depend on it.
std::string CalendarZone::key(int64_t day) {
  const auto c = civilFromDays(day);
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return out;
}

std::optional<int64_t> CalendarZone::dayNamed(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  // The number has to fill its whole field, so a sign, a space or a letter makes the key invalid
  // and does not shorten the number.
  auto number = [&](size_t at, size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(key.data() + at, key.data() + at + length, value);
    if (error != std::errc() || end != key.data() + at + length) return std::nullopt;
    return value;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // The length of the month is checked as well, so "2027-02-30" gives nothing and does not turn
  // into a day in March. The month is checked first because monthLength() needs a valid one.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > monthLength(*y, *m)) {
    return std::nullopt;
  }
  return daysFromCivil(*y, *m, *d);
}

int64_t CalendarZone::weekStart(int64_t day) const {
  // With Monday as the first weekday (2), a Sunday (1) goes back (1 - 2 + 7) % 7 = 6 days and a
  // Monday stays where it is.
  return day - ((weekday(day) - firstWeekday + 7) % 7);
}

// Counts calendar days and not blocks of 86400 seconds, so a 23- or 25-hour day on the way does
// not change the date reached. The seconds since midnight are carried over.
int64_t CalendarZone::addDays(int64_t unix, int64_t days) const {
  const int64_t day = dayOf(unix);
  return dayStart(day + days) + (unix - dayStart(day));
}

int64_t CalendarZone::addMonths(int64_t unix, int64_t months) const {
  const int64_t day = dayOf(unix);
  const auto c = civilFromDays(day);
  // Months are counted in one row from year 0, so steps over New Year need no special case:
  // January 2027 is 24324, one month back is 24323, which gives year 2026 and month 12.
  const int64_t index = c.year * 12 + (c.month - 1) + months;
  const int64_t year = floorDiv(index, 12);
  const auto month = static_cast<unsigned>(index - year * 12 + 1);
  // A day that the target month lacks becomes its last day: January 31 plus one month is February
  // 28, or 29 in a leap year.
  const unsigned mday = std::min(c.day, monthLength(year, month));
  return dayStart(daysFromCivil(year, month, mday)) + (unix - dayStart(day));
}

int CalendarZone::minuteOfDay(int64_t unix) const {
  // The wall clock's reading, not the minutes since midnight: on the day the clocks go forward
  // 09:00 is 480 minutes after midnight, and it still reads 9:00.
  const int64_t local = unix + offsetAt(unix);
  return static_cast<int>(((floorDiv(local, 60) % 1440) + 1440) % 1440);
}

// ---- Occurrences and texts.

CalEvent CalEvent::from(client::OccurrenceRecord record) {
  CalEvent event;
  if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&record.time.value)) {
    event.start = timed->start;
    event.end = timed->end;
    event.id = std::to_string(record.eventId) + "@" + std::to_string(timed->start);
  } else {
    const auto& allDay = std::get<client::OccurrenceTime::AllDay>(record.time.value);
    event.id = std::to_string(record.eventId) + "@" + allDay.firstDay;
  }
  event.record = std::move(record);
  return event;
}

std::pair<std::string, std::string> CalEvent::dayKeys(const CalendarZone& zone) const {
  // The end is exclusive, so one second is taken off: an event that ends on Wednesday at 00:00 has
  // Tuesday as its last day.
  if (start) return {zone.keyOf(*start), zone.keyOf(*end - 1)};
  const auto& allDay = std::get<client::OccurrenceTime::AllDay>(record.time.value);
  return {allDay.firstDay, allDay.lastDay};
}

namespace {

// "Monday, January 5" in American English: the spoken day of a day key in the locale's form,
// or the text itself when it is none.
std::string spokenDay(const std::string& key) {
  const auto day = CalendarZone::dayNamed(key);
  if (!day) return key;
  return templateText("EEEE d MMMM", *day * 86400 + 12 * 3600);
}

// Leaves the hour without a leading zero, "9:05", unlike clockTime(), which gives "09:05".
std::string spokenTime(int64_t unix, const CalendarZone& zone) {
  const int minute = zone.minuteOfDay(unix);
  char out[24];
  std::snprintf(out, sizeof out, "%d:%02d", minute / 60, minute % 60);
  return out;
}

}  // namespace

std::string CalEvent::accessibilityLabel(const CalendarZone& zone) const {
  std::vector<std::string> parts;
  parts.push_back(record.title.empty() ? "(no title)" : record.title);
  if (start) {
    parts.push_back(spokenTime(*start, zone) + " to " + spokenTime(*end, zone));
  } else {
    const auto [first, last] = dayKeys(zone);
    parts.push_back(first == last ? "all day"
                                  : "all day, " + spokenDay(first) + " to " + spokenDay(last));
  }
  if (record.meetingProvider) parts.push_back(providerName(*record.meetingProvider) + " meeting");
  // A location that begins with "http" is left out once a meeting service is known, since the
  // service's name already says where it takes place. Without a service it is read out as it is.
  if (!record.location.empty() &&
      (!record.meetingProvider || !record.location.starts_with("http"))) {
    parts.push_back(record.location);
  }
  if (record.status == client::EventStatus::cancelled) parts.push_back("cancelled");
  using client::EventResponse;
  // No recorded answer is treated as not answered, so the event's own tentative state below can
  // still be spoken.
  const auto response = record.myResponse.value_or(EventResponse::needsAction);
  switch (response) {
    case EventResponse::accepted:
      parts.push_back("accepted");
      break;
    case EventResponse::tentative:
      parts.push_back("maybe");
      break;
    case EventResponse::declined:
      parts.push_back("declined");
      break;
    case EventResponse::delegated:
      parts.push_back("delegated");
      break;
    case EventResponse::needsAction:
      // Spoken only while the user has not answered: "accepted" or "maybe" says more about the
      // user than the event's state does.
      if (record.status == client::EventStatus::tentative ||
          record.showAs == client::ShowAs::tentative) {
        parts.push_back("tentative");
      }
      break;
  }
  if (record.showAs == client::ShowAs::free) parts.push_back("free");
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::string providerName(client::MeetingProvider provider) {
  using P = client::MeetingProvider;
  switch (provider) {
    case P::zoom:
      return "Zoom";
    case P::teams:
      return "Microsoft Teams";
    case P::meet:
      return "Google Meet";
    case P::webex:
      return "Webex";
    case P::goTo:
      return "GoTo Meeting";
    case P::whereby:
      return "Whereby";
    case P::jitsi:
      return "Jitsi";
    case P::chime:
      return "Amazon Chime";
    case P::slack:
      return "Slack huddle";
    case P::faceTime:
      return "FaceTime";
    case P::ringCentral:
      return "RingCentral";
    case P::zoho:
      return "Zoho Meeting";
    case P::other:
      return "Online";
  }
  return "Online";
}

// Shortens only the names with a shorter form in use. For `other` it returns an empty text where
// providerName() says "Online", so a caller has to expect nothing to show.
std::string providerShort(client::MeetingProvider provider) {
  using P = client::MeetingProvider;
  switch (provider) {
    case P::teams:
      return "Teams";
    case P::meet:
      return "Meet";
    case P::other:
      return "";
    default:
      return providerName(provider);
  }
}

std::string clockTime(int64_t unix, const CalendarZone& zone) {
  const int64_t local = unix + zone.offsetAt(unix);
  const int64_t minute = ((floorDiv(local, 60) % 1440) + 1440) % 1440;
  char out[48];
  std::snprintf(out, sizeof out, "%02lld:%02lld", static_cast<long long>(minute / 60),
                static_cast<long long>(minute % 60));
  return out;
}

std::string countdown(int64_t start, int64_t end, int64_t now, const CalendarZone& zone,
                      const std::function<std::string(int64_t)>& later) {
  if (start > now) {
    const int64_t d = start - now;
    // Minutes are rounded up: 61 seconds read "in 2 min" and one second "in 1 min". The limit of
    // 3540 seconds is 59 minutes, so "in 60 min" does not occur and the clock time takes over.
    if (d <= 3540) return "in " + std::to_string((d + 59) / 60) + " min";
    if (zone.dayOf(start) == zone.dayOf(now)) return "at " + clockTime(start, zone);
    // A start on another day is worded by the caller's `later`; without one only the time is
    // given, with no day.
    return later ? later(start) : clockTime(start, zone);
  }
  (void)end;  // running or over: both read "now"
  return "now";
}

// Returns the scheme in small letters, and only for the two listed here; "MSTEAMS:x" gives
// "msteams". An address with nothing after the colon gives nothing, as does one with a space or a
// control character anywhere in it.
std::optional<std::string> meetingAppScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "msteams" && scheme != "zoommtg") return std::nullopt;
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  if (!clean) return std::nullopt;
  return scheme;
}

bool joinableAddress(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // Asks for at least one character after the scheme, so host.front() below has something to read.
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  const auto host = url.substr(scheme.size());
  if (host.front() == '/' || host.front() == '?' || host.front() == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

// ---- The model.

CalendarModel::CalendarModel(std::shared_ptr<client::CoreApi> core, CalendarEnvironment env)
    : core_(std::move(core)), env_(std::move(env)) {
  // One reading of the clock serves all three dates, so they cannot fall on two sides of midnight.
  // The stored span has to be set before refresh(), which loads the first page with it.
  const int64_t at = clockNow();
  anchor.set(at);
  now.set(at);
  miniMonth.set(at);
  if (auto stored = env_.defaults->text(env_.spanKey)) {
    if (auto span = calendarSpanNamed(*stored)) span_.set(*span);
  }
  reloadCalendars();
  refresh();
  startTicker();
}

CalendarModel::~CalendarModel() {
  *alive_ = false;
  // The timer and the read-ahead can be cancelled. The busy-days job has no task to cancel, so
  // only the alive flag keeps its result away from the destroyed model.
  ticker_.cancel();
  aheadTask_.cancel();
}

int64_t CalendarModel::clockNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now().time_since_epoch())
      .count();
}

// Runs a call to the core and turns an exception into lastError and an empty result. Success does
// not clear an older error. The call has to return a value, because the result is wrapped in an
// optional.
template <class F>
auto CalendarModel::attempt(F&& call) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    lastError.set(errorText(e));
    return std::nullopt;
  }
}

// Calls load() and not refresh(), so pages already read stay usable; the span is part of each
// page's key, so a week and a month cannot be confused.
void CalendarModel::setSpan(CalendarSpan span) {
  span_.set(span);
  env_.defaults->set(env_.spanKey, std::string(text(span)));
  load();
}

// Looks the id up in the current page on each call and returns a copy. A selection whose event has
// left the page therefore reads as none, even before load() clears the id.
std::optional<CalEvent> CalendarModel::selected() const {
  if (!selectedID.get()) return std::nullopt;
  for (const auto& event : *events) {
    if (event.id == *selectedID.get()) return event;
  }
  return std::nullopt;
}

// ---- Pages.

std::vector<CalendarDay> CalendarModel::daysFor(CalendarSpan span, int64_t around, int64_t today,
                                                const CalendarZone& zone) {
  const std::string todayKey = zone.keyOf(today);
  const int64_t anchorDay = zone.dayOf(around);
  int64_t first = anchorDay;
  int64_t count = 1;
  std::optional<std::pair<int64_t, int64_t>> month;  // first day, first day of the next
  switch (span) {
    case CalendarSpan::day:
      break;
    case CalendarSpan::workWeek: {
      const int64_t week = zone.weekStart(anchorDay);
      // Finds the Monday of the shown week. A week that starts on Sunday (1) adds (9 - 1) % 7 = 1
      // day, one on Monday (2) adds 0 and one on Saturday (7) adds 2.
      first = week + (9 - CalendarZone::weekday(week)) % 7;
      count = 5;
      break;
    }
    case CalendarSpan::week:
      first = zone.weekStart(anchorDay);
      count = 7;
      break;
    case CalendarSpan::month: {
      const auto c = civilFromDays(anchorDay);
      const int64_t monthFirst = daysFromCivil(c.year, c.month, 1);
      const int64_t next = monthFirst + monthLength(c.year, c.month);
      month = {monthFirst, next};
      first = zone.weekStart(monthFirst);
      // Whole weeks from the one with the first of the month to the one with its last day. January
      // 2027 with weeks from Monday runs from December 28 to January 31, which is 35 days.
      count = zone.weekStart(next - 1) + 7 - first;
      break;
    }
    case CalendarSpan::agenda:
      count = 14;
      break;
  }
  std::vector<CalendarDay> out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t day = first + i;
    CalendarDay cell;
    cell.start = zone.dayStart(day);
    // The end is the next day's start and not start plus 86400, so days on which the clocks change
    // keep their real length and leave no gap.
    cell.end = zone.dayStart(day + 1);
    cell.key = CalendarZone::key(day);
    cell.isToday = cell.key == todayKey;
    cell.isWeekend = zone.isWeekend(day);
    cell.outside = month && (day < month->first || day >= month->second);
    out.push_back(std::move(cell));
  }
  return out;
}

// Needs at least one day, because it reads the first and the last; callers check for an empty page
// before. A key looks like "week/2027-01-11".
CalendarModel::Page CalendarModel::pageOf(CalendarSpan span,
                                          const std::vector<CalendarDay>& pageDays) const {
  return {std::string(text(span)) + "/" + pageDays.front().key, pageDays.front().start,
          pageDays.back().end};
}

int64_t CalendarModel::shifted(int64_t date, int steps) const {
  switch (*span_) {
    case CalendarSpan::day:
      return env_.zone.addDays(date, steps);
    case CalendarSpan::workWeek:
    case CalendarSpan::week:
      return env_.zone.addDays(date, 7 * int64_t{steps});
    case CalendarSpan::month:
      return env_.zone.addMonths(date, steps);
    case CalendarSpan::agenda:
      return env_.zone.addDays(date, 14 * int64_t{steps});
  }
  return date;
}

namespace {

std::vector<CalEvent> toEvents(std::vector<client::OccurrenceRecord> records) {
  std::vector<CalEvent> out;
  out.reserve(records.size());
  for (auto& record : records) out.push_back(CalEvent::from(std::move(record)));
  return out;
}

}  // namespace

// Brings the page in line with the anchor, the span and the current time. Days are set before
// events, and the selection is checked only after both, since selected() searches the new events.
// The revision goes up before gridsChanged, so a listener already sees the new number.
void CalendarModel::load() {
  bool loaded = false;
  const auto reload = [&] {
    days.set(daysFor(*span_, *anchor, *now, env_.zone));
    if (days->empty()) return;
    loaded = true;
    const auto page = pageOf(*span_, *days);
    // The cached records are copied and stay in the map, so a later visit while they are kept
    // costs no query either.
    if (auto cached = ahead_.find(page.key); cached != ahead_.end()) {
      events.set(toEvents(cached->second));
      lastError.set(std::nullopt);
      return;
    }
    try {
      // Kept with the neighbours, so paging back to it asks the core nothing.
      auto records = core_->calendarOccurrences(page.from, page.to);
      events.set(toEvents(records));
      ahead_[page.key] = std::move(records);
      lastError.set(std::nullopt);
    } catch (const std::exception& e) {
      // Empties the events so that the old page's are not shown under the new page's days.
      events.set({});
      lastError.set(errorText(e));
    }
  };
  if (timeStage)
    timeStage("model reload (core query, events)", reload);
  else
    reload();
  if (!loaded) return;
  if (selectedID.get() && !selected()) selectedID.set(std::nullopt);
  revision.set(*revision + 1);
  gridsChanged.emit();
  // The first seven characters of a key are year and month. The small month view follows the
  // anchor only when the two differ.
  if (env_.zone.keyOf(*miniMonth).substr(0, 7) != env_.zone.keyOf(*anchor).substr(0, 7)) {
    miniMonth.set(*anchor);
  }
  // An unset month forces a new count even if the month is the same; refresh() and
  // reloadCalendars() clear it for that reason.
  if (!busyMonth_ || *busyMonth_ != env_.zone.keyOf(*miniMonth).substr(0, 7)) reloadBusyDays();
  readAhead();
}

// Fetches the page before and the page after in the background, so that paging can be served from
// ahead_. A new call cancels the one before it, and only the newest job may store its pages.
void CalendarModel::readAhead() {
  aheadTask_.cancel();
  aheadTask_ = {};
  std::vector<Page> wanted;
  for (int offset : {-1, 1}) {
    const auto around = daysFor(*span_, shifted(*anchor, offset), *now, env_.zone);
    if (!around.empty()) wanted.push_back(pageOf(*span_, around));
  }
  // Only the page on screen stays: both neighbours are fetched again from each new page, so a
  // fetch of an old position can never land next to it.
  const std::string current = days->empty() ? "" : pageOf(*span_, *days).key;
  std::erase_if(ahead_, [&](const auto& entry) { return entry.first != current; });
  if (wanted.empty()) return;
  const auto task = platform::Task::make();
  aheadTask_ = task;
  auto* main = env_.main;
  // The job gets its own copies of the core pointer and the wanted pages. `this` is passed through
  // and not used until the posted part has checked the alive flag.
  main->background([this, core = core_, wanted, task, main, alive = alive_] {
    std::vector<std::pair<std::string, std::vector<client::OccurrenceRecord>>> fetched;
    for (const auto& page : wanted) {
      if (task.cancelled()) return;
      try {
        fetched.emplace_back(page.key, core->calendarOccurrences(page.from, page.to));
      } catch (const std::exception& caught) {
        logFailure("calendarOccurrences", caught);
        // A page that fails is loaded when it is shown.
      }
    }
    main->post([this, alive, task, fetched = std::move(fetched)]() mutable {
      // Checked again after the fetch, because the model may have gone or moved to another page
      // while the core was answering.
      if (!*alive || task.cancelled()) return;
      for (auto& [key, records] : fetched) ahead_.emplace(key, std::move(records));
      if (!fetched.empty()) aheadArrived.emit();
    });
  });
}

// Reads only the cache and does not ask the core, so it returns nothing until the read-ahead has
// arrived; aheadArrived tells when trying again makes sense.
std::optional<CalendarModel::NearPage> CalendarModel::nearPage(int steps) const {
  auto pageDays = daysFor(*span_, shifted(*anchor, steps), *now, env_.zone);
  if (pageDays.empty()) return std::nullopt;
  const auto found = ahead_.find(pageOf(*span_, pageDays).key);
  if (found == ahead_.end()) return std::nullopt;
  return NearPage{std::move(pageDays), toEvents(found->second)};
}

std::vector<std::string> CalendarModel::cachedPages() const {
  std::vector<std::string> out;
  for (const auto& [key, records] : ahead_) out.push_back(key);
  return out;
}

void CalendarModel::reloadToday() {
  const auto day = daysFor(CalendarSpan::day, *now, *now, env_.zone);
  today.set(day.empty() ? std::nullopt : std::optional(day.front()));
  if (day.empty()) return;
  std::vector<client::OccurrenceRecord> records;
  try {
    records = core_->calendarOccurrences(day.front().start, day.front().end);
  } catch (const std::exception& caught) {
    logFailure("calendarOccurrences", caught);
    // The today panel shows nothing rather than an error.
  }
  todayEvents.set(toEvents(std::move(records)));
  todayRevision.set(*todayRevision + 1);
  gridsChanged.emit();
}

void CalendarModel::reloadBusyDays() {
  const std::string month = env_.zone.keyOf(*miniMonth).substr(0, 7);
  // Set before the job starts, so it names the month that was asked for last. The posted result
  // compares itself with it.
  busyMonth_ = month;
  miniDays.set(daysFor(CalendarSpan::month, *miniMonth, clockNow(), env_.zone));
  if (miniDays->empty()) {
    busyDays.set({});
    return;
  }
  std::vector<std::string> keys;
  for (const auto& day : *miniDays) keys.push_back(day.key);
  const int64_t from = miniDays->front().start, to = miniDays->back().end;
  auto* main = env_.main;
  main->background(
      [this, core = core_, zone = env_.zone, keys, from, to, month, main, alive = alive_] {
        std::set<std::string> busy;
        try {
          for (const auto& record : core->calendarOccurrences(from, to)) {
            const auto [first, last] = CalEvent::from(record).dayKeys(zone);
            for (const auto& key : keys) {
              // Keys compare as dates, and both ends count, so an event over several days marks
              // each of them.
              if (first <= key && key <= last) busy.insert(key);
            }
          }
        } catch (const std::exception& caught) {
          logFailure("calendarOccurrences", caught);
          // No busy days rather than an error.
        }
        main->post([this, alive, month, busy = std::move(busy)]() mutable {
          // A slow answer for a month the user has already left is dropped and does not overwrite
          // the newer one.
          if (*alive && busyMonth_ == month) busyDays.set(std::move(busy));
        });
      });
}

// The caches are cleared before load(), which would otherwise show the old records again. onChange
// comes last, when page, detail, today and next meeting are all up to date.
void CalendarModel::refresh() {
  now.set(clockNow());
  busyMonth_.reset();
  ahead_.clear();
  load();
  if (const auto shown = *detailEvent) {
    std::optional<CalEvent> again;
    for (const auto& event : *events) {
      // Matched by calendar, uid and time and not by the event's number, so the detail stays open
      // if the same occurrence comes back under another number.
      if (event.record.calendarId == shown->record.calendarId &&
          event.record.uid == shown->record.uid && event.record.time == shown->record.time) {
        again = event;
        break;
      }
    }
    if (again) {
      openDetail(*again);
    } else {
      // The occurrence is no longer on the page. Detail and detailEvent are cleared together,
      // since select() and close() each look at only one of them.
      detail.set(std::nullopt);
      detailEvent.set(std::nullopt);
    }
  }
  reloadToday();
  refreshNextMeeting();
  if (onChange) onChange();
}

void CalendarModel::tick() {
  const int64_t before = *now;
  now.set(clockNow());
  // Within one day only the next meeting and the drawing depend on the time. A new day changes the
  // today marks and the today panel, so everything is loaded again.
  if (env_.zone.dayOf(before) == env_.zone.dayOf(*now)) {
    refreshNextMeeting();
    gridsChanged.emit();
  } else {
    refresh();
  }
}

void CalendarModel::startTicker() {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->now().time_since_epoch())
          .count();
  // Waits until the next full half minute, so a tick falls on each change of minute. At 12345 ms
  // past one it waits 17655 ms, and exactly on one it waits the full 30000 and not 0.
  const auto wait = std::chrono::milliseconds(30000 - ((since % 30000) + 30000) % 30000);
  // The timer fires once, so the callback sets the next one. The wait is worked out anew each
  // time, and delays do not add up.
  ticker_ = env_.main->after(wait, [this, alive = alive_] {
    if (!*alive) return;
    tick();
    startTicker();
  });
}

// ---- Selection and navigation.

std::vector<CalEvent> CalendarModel::dayEvents(const CalendarDay& day) const {
  std::vector<CalEvent> out;
  for (const auto& event : *events) {
    bool in = false;
    // The same split as in the grid's layout: shorter events count by overlap in time, where one
    // that ends at midnight stays off the next day. All-day and longer ones count by their day
    // keys.
    if (event.start && *event.end - *event.start < kDay) {
      in = *event.start<day.end&& * event.end> day.start;
    } else {
      const auto [first, last] = event.dayKeys(env_.zone);
      in = first <= day.key && day.key <= last;
    }
    if (in) out.push_back(event);
  }
  return out;
}

// Redraws only if the selection changed. An open detail follows the selection, while a closed one
// stays closed.
void CalendarModel::select(const CalEvent& event) {
  if (selectedID.set(event.id)) gridsChanged.emit();
  if (detailEvent.get()) openDetail(event);
}

// Picks the first timed event that is not over, so a running one counts. If there is none, it
// takes the page's first event, whatever its kind.
void CalendarModel::selectFirst() {
  for (const auto& event : *events) {
    if (event.start && *event.end - *event.start<kDay&& * event.end> * now) {
      select(event);
      return;
    }
  }
  if (!events->empty()) select(events->front());
}

// Compares readings of the wall clock, so 10:00 on one day matches 10:00 on another. On a tie the
// earlier one in the list wins: from 10:00, 9:30 is kept over 10:30. All-day events are chosen
// only when there is nothing to compare by time, and then the first of the day is taken.
std::optional<CalEvent> CalendarModel::nearest(const std::vector<CalEvent>& in,
                                               const CalEvent& to) const {
  if (in.empty()) return std::nullopt;
  if (!to.start) return in.front();
  const int target = env_.zone.minuteOfDay(*to.start);
  std::optional<CalEvent> best;
  int bestDistance = 0;
  for (const auto& event : in) {
    if (!event.start) continue;
    const int distance = std::abs(env_.zone.minuteOfDay(*event.start) - target);
    if (!best || distance < bestDistance) {
      best = event;
      bestDistance = distance;
    }
  }
  return best ? best : std::optional(in.front());
}

// Up and down stay in the selection's first day and stop at its ends. Left and right look for the
// nearest time on the following days, skip empty ones and turn the page when the shown days run
// out.
void CalendarModel::moveSelection(SelectionMove move) {
  const auto current = selected();
  // The first and the last day that hold the selection.
  std::optional<size_t> dayIndex;
  size_t lastDay = 0;
  if (current) {
    for (size_t i = 0; i < days->size(); ++i) {
      const auto on = dayEvents((*days)[i]);
      if (std::find(on.begin(), on.end(), *current) == on.end()) continue;
      if (!dayIndex) dayIndex = i;
      lastDay = i;
    }
  }
  const bool sideways = move == SelectionMove::left || move == SelectionMove::right;
  if (!current || !dayIndex) {
    // With nothing selected, left and right turn the page. An id that is set but not found on the
    // page leads to a fresh selection instead.
    if (sideways && !selectedID.get()) {
      shift(move == SelectionMove::left ? -1 : 1);
    } else {
      selectFirst();
    }
    return;
  }
  if (!sideways) {
    const auto on = dayEvents((*days)[*dayIndex]);
    const auto at = std::find(on.begin(), on.end(), *current) - on.begin();
    const auto next = at + (move == SelectionMove::up ? -1 : 1);
    if (next >= 0 && next < static_cast<ptrdiff_t>(on.size())) select(on[next]);
    return;
  }
  const int step = move == SelectionMove::left ? -1 : 1;
  // Right searches on from the last day the selection covers and Left from the first: from the
  // first day, Right over an event of several days found that event again on its next day, and
  // the selection never left it.
  const size_t origin = step > 0 ? lastDay : *dayIndex;
  for (auto i = static_cast<ptrdiff_t>(origin) + step;
       i >= 0 && i < static_cast<ptrdiff_t>(days->size()); i += step) {
    if (auto found = nearest(dayEvents((*days)[i]), *current)) {
      select(*found);
      return;
    }
  }
  // A copy: shift() replaces the page that current points into.
  const CalEvent from = *current;  // NOLINT(performance-unnecessary-copy-initialization)
  // Clears the selection and loads the neighbouring page. The search below starts from the edge
  // just crossed, so going left begins with the last day. An empty page leaves nothing selected.
  shift(step);
  const auto& page = *days;
  for (size_t n = 0; n < page.size(); ++n) {
    const auto& day = step > 0 ? page[n] : page[page.size() - 1 - n];
    if (auto found = nearest(dayEvents(day), from)) {
      select(*found);
      return;
    }
  }
}

void CalendarModel::openSelected() {
  // On an empty page there is still no selection after this, hence the second check.
  if (!selected()) selectFirst();
  if (auto event = selected()) openDetail(*event);
}

void CalendarModel::shift(int steps) { go(shifted(*anchor, steps)); }

void CalendarModel::go(int64_t date) {
  anchor.set(date);
  // Selection and detail belong to the old page and are dropped before load(), so that nothing on
  // the new page appears selected or open.
  if (selectedID.set(std::nullopt)) gridsChanged.emit();
  detail.set(std::nullopt);
  detailEvent.set(std::nullopt);
  load();
}

void CalendarModel::moveMiniMonth(int months) {
  miniMonth.set(env_.zone.addMonths(*miniMonth, months));
  reloadBusyDays();
}

// Works in two steps: the first call closes the detail and keeps the selection, the next clears
// the selection.
void CalendarModel::close() {
  if (detail.get()) {
    detail.set(std::nullopt);
    detailEvent.set(std::nullopt);
  } else if (selectedID.set(std::nullopt)) {
    gridsChanged.emit();
  }
}

// ---- Detail, reveal, next meeting and joining.

const std::string& CalendarModel::detailCss() {
  // The colours are the variables --tx2 and --tx3, which this sheet uses but does not define, so
  // whatever shows the text has to set them.
  static const std::string css =
      ":root{color-scheme:light dark}"
      "html,body{margin:0;padding:0;background:transparent;color:var(--tx2);"
      "font:12px/18px system-ui,sans-serif;-webkit-font-smoothing:antialiased;"
      "overflow-wrap:anywhere}"
      "a{color:inherit;text-decoration-color:var(--tx3)}"
      "p{margin:0 0 8px}";
  return css;
}

void CalendarModel::openDetail(const CalEvent& event) {
  if (selectedID.set(event.id)) gridsChanged.emit();
  auto shown = attempt(
      [&] { return core_->calendarEvent(event.record.eventId, event.record.time, detailCss()); });
  // If the core fails, the event is still selected, the earlier detail stays and lastError holds
  // the reason.
  if (!shown) return;
  detail.set(std::move(*shown));
  detailEvent.set(event);
}

// Goes to the page of the given time first, because only events on the current page can be found.
// It looks for the exact occurrence, then for any occurrence of the same event, and opens nothing
// if both fail. Without a time, or with a day key that cannot be read, it searches the page around
// now.
void CalendarModel::reveal(int64_t eventID, std::optional<client::OccurrenceTime> time) {
  int64_t date = clockNow();
  if (time) {
    if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&time->value)) {
      date = timed->start;
    } else if (auto day = CalendarZone::dayNamed(
                   std::get<client::OccurrenceTime::AllDay>(time->value).firstDay)) {
      date = env_.zone.dayStart(*day);
    }
  }
  go(date);
  const CalEvent* found = nullptr;
  if (time) {
    for (const auto& event : *events) {
      if (event.record.eventId == eventID && event.record.time == *time) {
        found = &event;
        break;
      }
    }
  }
  if (!found) {
    for (const auto& event : *events) {
      if (event.record.eventId == eventID) {
        found = &event;
        break;
      }
    }
  }
  // Passes a copy, because `found` points into the events, which a listener of gridsChanged could
  // cause to be replaced during the call.
  if (found) openDetail(CalEvent(*found));
}

void CalendarModel::refreshNextMeeting() {
  try {
    nextMeeting.set(core_->nextMeeting(clockNow()));
  } catch (const std::exception& caught) {
    logFailure("nextMeeting", caught);
    nextMeeting.set(std::nullopt);
  }
}

void CalendarModel::join(const CalEvent& event) {
  try {
    // Only the meeting is wanted here, so the style sheet stays empty.
    const auto shown = core_->calendarEvent(event.record.eventId, event.record.time, "");
    if (shown.meeting) {
      join(*shown.meeting);
      return;
    }
  } catch (const std::exception& caught) {
    logFailure("calendarEvent", caught);
    // The occurrence's own address still works.
  }
  if (event.record.joinUrl && joinableAddress(*event.record.joinUrl))
    openMeeting(*event.record.joinUrl, std::nullopt);
}

void CalendarModel::join(const client::MeetingInfo& meeting) {
  const std::optional<std::string> web =
      joinableAddress(meeting.joinUrl) ? std::optional(meeting.joinUrl) : std::nullopt;
  // The meeting's own application when the desktop has one for its address, so that it starts
  // there; the https address reaches the same meeting otherwise, and if the application fails.
  if (meeting.appUrl) {
    const auto scheme = meetingAppScheme(*meeting.appUrl);
    // The application is tried only if its scheme is known and the environment reports a handler
    // for it. When no check is provided, the web address is used.
    if (scheme && env_.handlesScheme && env_.handlesScheme(*scheme))
      return openMeeting(*meeting.appUrl, web);
  }
  if (web) openMeeting(*web, std::nullopt);
}

void CalendarModel::openMeeting(const std::string& url, std::optional<std::string> otherwise) {
  // Told when nothing opened it, as a sign-in's browser is: "Joining" alone would promise a
  // meeting that never comes up.
  const auto failed = [this, alive = alive_, otherwise] {
    if (!*alive) return;
    // The second try passes no further address, so a failure there ends in the message and not in
    // another round.
    if (otherwise) return openMeeting(*otherwise, std::nullopt);
    if (env_.say) env_.say(kCannotJoin);
  };
  if (env_.openBrowser) {
    // False means that it failed at once. The same function is handed over for a failure noticed
    // later, which is why it checks the alive flag first.
    if (!env_.openBrowser(url, failed)) failed();
  } else if (env_.openURL) {
    env_.openURL(url);
  } else {
    failed();
  }
}

// ---- Sidebar groups and switches.

void CalendarModel::reloadCalendars() {
  // The list of calendars decides which events are shown, so the busy days have to be counted
  // again at the next load.
  busyMonth_.reset();
  if (auto loaded = attempt([&] { return core_->calendars(); })) list.set(std::move(*loaded));
}

std::vector<CalendarGroup> CalendarModel::groups() const {
  std::vector<CalendarGroup> out;
  // One count runs through all groups in the order shown, so the first nine calendars get the
  // numbers 1 to 9 and the rest none. Accounts that are switched off or empty use up no number.
  int count = 0;
  auto entries = [&](const std::vector<client::CalendarInfo>& calendars) {
    std::vector<CalendarEntry> made;
    for (const auto& info : calendars) {
      ++count;
      made.push_back({info, count <= 9 ? std::optional(count) : std::nullopt});
    }
    return made;
  };
  for (const auto& account : list->accounts) {
    if (!account.calendarOn || account.calendars.empty()) continue;
    out.push_back({"account-" + std::to_string(account.account.id), account.account.address,
                   account.account.providerName, entries(account.calendars)});
  }
  std::vector<client::CalendarInfo> feeds, local;
  for (const auto& info : list->otherCalendars) {
    (info.kind == client::CalendarKind::webcal ? feeds : local).push_back(info);
  }
  if (!feeds.empty()) out.push_back({"feeds", "Subscriptions", "Webcal", entries(feeds)});
  // Calendars kept only locally; "computer" is the desktop's word for it.
  if (!local.empty()) out.push_back({"local", "On this computer only", "", entries(local)});
  return out;
}

void CalendarModel::toggleCalendar(int number) {
  std::optional<client::CalendarInfo> found;
  // Looks the number up in groups(), so it means the same calendar as the number on screen. A
  // number without a calendar changes nothing.
  for (const auto& group : groups()) {
    for (const auto& entry : group.calendars) {
      if (!found && entry.number == number) found = entry.info;
    }
  }
  if (!found) return;
  attempt([&] {
    core_->setCalendarShown(found->id, !found->shown);
    // attempt() cannot wrap a call that returns nothing, so the lambda returns a value that nobody
    // reads.
    return true;
  });
  reloadCalendars();
  refresh();
}

// An account with its calendar switched on counts even while its list is empty, though groups()
// leaves such an account out.
bool CalendarModel::hasNoCalendars() const {
  return std::none_of(list->accounts.begin(), list->accounts.end(),
                      [](const auto& account) { return account.calendarOn; }) &&
         list->otherCalendars.empty();
}

}  // namespace vorel::app
