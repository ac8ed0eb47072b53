// The synthetic calendars. Every decision takes exactly its draws in a fixed order, so one `now`
// always gives the same events.
#include "core/content/calendar/synth/synth.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>

#include "core/content/calendar/ical/writer.h"
#include "core/content/synth/synth.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/calendar_background.h"
#include "core/data/store/calendar/item_batch.h"

namespace vorel::calendar::synth {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kBefore = 31'536'000;
constexpr int64_t kAfter = 63'072'000;
constexpr std::string_view kZone = "Europe/Brussels";
constexpr std::string_view kMailDomain = "synthetic.example.com";
constexpr std::string_view kMeetingHost = "meet.example.com";

struct CalendarRow {
  std::string_view name;
  std::string_view color;
};
constexpr std::array<CalendarRow, 5> kCalendars = {{{"Synthetic 1", "#1badf8"},
                                                    {"Synthetic 2", "#63da38"},
                                                    {"Synthetic 3", "#ff9500"},
                                                    {"Synthetic 4", "#cc73e1"},
                                                    {"Synthetic 5", "#ff2968"}}};

model::Zone brussels() { return tz::named(kZone).value_or(model::Zone::floating()); }

model::Date utc_date(model::Instant at) { return at.utc().date; }

model::Date add_days(model::Date date, int64_t days) {
  return model::Date::from_days(date.days() + days).value_or(date);
}

// The wall time `seconds` after midnight of `date` (which may run into later days).
model::Local at(model::Date date, int64_t seconds) {
  const model::Date day = add_days(date, seconds / kDay);
  const int64_t rest = seconds % kDay;
  auto wall = model::WallTime::from_fields(day, rest / 3600, rest / 60 % 60, rest % 60);
  return model::Local{wall.value_or(model::WallTime{day}), brussels()};
}

model::Span timed(model::Date date, int64_t start, int64_t length) {
  return model::Span{model::Span::Timed{at(date, start), at(date, start + length)}};
}

model::Span all_day(model::Date first, int64_t days) {
  return model::Span{model::Span::AllDay{first, add_days(first, days)}};
}

// Monday is 0.
int64_t weekday(model::Date date) { return ((date.days() % 7) + 7 + 3) % 7; }

std::string pattern() { return std::string(kCalendarPrefix) + "%"; }

}  // namespace

uint64_t Generator::draw() { return vorel::synth::next_random(state_); }

double Generator::fraction() { return static_cast<double>(draw() >> 11) * 0x1.0p-53; }

recur::Window window(model::Instant now) {
  return recur::Window{model::Instant{now.seconds - kBefore, now.nanos}.clamped(),
                       model::Instant{now.seconds + kAfter, now.nanos}.clamped()};
}

model::EventData series(Generator& g, std::string uid, model::Instant now) {
  model::Date first = add_days(utc_date(now), -static_cast<int64_t>(g.draw() % 365));
  while (weekday(first) >= 5) first = add_days(first, 1);
  const uint64_t r = g.draw() % 100;
  std::string rule;
  int64_t length = 0;
  bool yearly = false;
  if (r < 55) {
    rule = "FREQ=WEEKLY", length = 3600;
  } else if (r < 70) {
    rule = "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", length = 900;
  } else if (r < 80) {
    rule = "FREQ=WEEKLY;INTERVAL=2", length = 2700;
  } else if (r < 92) {
    rule = fmt::format("FREQ=MONTHLY;BYMONTHDAY={}", std::min<int>(first.day, 28)), length = 5400;
  } else {
    rule = "FREQ=YEARLY", yearly = true;
  }
  if (g.fraction() < 0.3) rule = fmt::format("{};COUNT={}", rule, g.draw() % 60 + 5);
  model::EventData event;
  event.uid = std::move(uid);
  if (yearly) {
    event.span = all_day(first, 1);
  } else {
    const int64_t start = static_cast<int64_t>(g.draw() % 18) * 1800 + 28800;
    event.span = timed(first, start, length);
  }
  event.recurrence = model::Recurrence{{std::move(rule)}, {}, {}, {}};
  return dress(g, std::move(event));
}

model::EventData single(Generator& g, std::string uid, model::Date first, int64_t days) {
  const model::Date day = add_days(first, static_cast<int64_t>(g.draw() % days));
  const uint64_t r = g.draw() % 100;
  const uint64_t o = g.draw();
  model::EventData event;
  event.uid = std::move(uid);
  if (r < 10) {
    event.span = all_day(day, static_cast<int64_t>(o % 3) + 1);
  } else if (r == 10) {
    // The length counts seconds: across a change of the clocks the end's wall time moves, as an
    // override's moved times do.
    const model::Local start = at(day, 32400);
    const model::Instant from = start.instant(brussels());
    const int64_t length = (static_cast<int64_t>(o % 13) + 1) * kDay;
    const model::Local end{
        tz::wall(model::Instant{from.seconds + length, from.nanos}, start.zone, start.zone),
        start.zone};
    event.span = model::Span{model::Span::Timed{start, end}};
  } else {
    const int64_t start = 28800 + static_cast<int64_t>(o % 40) * 900;
    event.span = timed(day, start, (static_cast<int64_t>(g.draw() & 3) + 1) * 1800);
  }
  return dress(g, std::move(event));
}

model::EventData dress(Generator& g, model::EventData event) {
  const uint64_t words = (g.draw() & 3) + 1;
  std::string title;
  for (uint64_t i = 0; i < words; ++i) {
    if (i) title += ' ';
    title += vorel::synth::word(g.draw() % 2000);
  }
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = title[0] - 'a' + 'A';
  event.title = std::move(title);
  if (g.fraction() < 0.3) event.location = "Room " + vorel::synth::word(g.draw() % 50);
  if (g.fraction() < 0.5) {
    const uint64_t count = g.draw() % 6 + 2;
    for (uint64_t i = 0; i < count; ++i) {
      model::Attendee a;
      a.person.address = fmt::format("person{}@{}", i, kMailDomain);
      a.role = model::Role::Required;
      a.response = model::Response::Accepted;
      a.is_me = i == 0;
      event.attendees.push_back(std::move(a));
    }
  }
  if (g.fraction() < 0.3) {
    constexpr std::array<model::MeetingProvider, 3> kProviders = {
        model::MeetingProvider::Teams, model::MeetingProvider::Zoom, model::MeetingProvider::Meet};
    model::Meeting meeting;
    meeting.provider = kProviders[g.draw() % 3];
    meeting.join_url = fmt::format("https://{}/{}", kMeetingHost, g.draw() % 1'000'000'000);
    event.meeting = std::move(meeting);
  }
  if (g.fraction() < 0.05) event.show_as = model::ShowAs::Free;
  return event;
}

std::vector<model::EventData> overrides(Generator& g, const model::EventData& master,
                                        recur::Window window) {
  const auto occurrences = recur::expand(master, {}, window, brussels());
  std::vector<model::EventData> out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t k = g.draw() % std::max<uint64_t>(occurrences.size(), 1);
    if (k >= occurrences.size()) continue;
    const auto* span = std::get_if<model::Span::Timed>(&occurrences[k].span.value);
    if (!span) continue;
    model::EventData moved = master;
    moved.recurrence.reset();
    moved.recurrence_id = model::Moment{span->start};
    const model::Instant start = span->start.instant(brussels());
    const model::Instant end = span->end.instant(brussels());
    const model::Zone zone = span->start.zone;
    const auto later = [&](model::Instant i) {
      return model::Local{tz::wall(model::Instant{i.seconds + 3600, i.nanos}, zone, zone), zone};
    };
    moved.span = model::Span{model::Span::Timed{later(start), later(end)}};
    moved.sequence = 1;
    out.push_back(std::move(moved));
  }
  return out;
}

Result<Built> generate(const store::Store& store, model::Instant now) {
  return store.write([&](store::Connection& c) -> Result<Built> {
    VOREL_TRY(store::calendar::delete_local_calendars_like(c, pattern()));
    std::vector<model::CalendarId> ids;
    for (std::size_t i = 0; i < kCalendars.size(); ++i) {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = fmt::format("{}{}", kCalendarPrefix, i);
      remote.name = std::string(kCalendars[i].name);
      remote.color = std::string(kCalendars[i].color);
      remote.zone = std::string(kZone);
      remote.access = model::Access::Owner;
      remote.shown = true;
      VOREL_ASSIGN(auto id, store::calendar::upsert_calendar(c, std::nullopt,
                                                             model::CalendarSource::Local, remote));
      VOREL_ASSIGN(auto stored, store::calendar::calendar(c, id));
      ids.push_back(stored.id);
    }
    Generator g;
    const recur::Window span = window(now);
    const series::Horizon horizon = series::Horizon::around(now, tz::here_zone());
    const model::Date first = utc_date(span.start);
    Built built;
    // Each series is placed once, after all items are stored.
    std::vector<store::calendar::ItemBatch> items;
    for (const model::CalendarId id : ids) items.emplace_back(c, id, horizon);
    for (uint64_t i = 0; i < kItems; ++i) {
      const std::size_t calendar = g.draw() % ids.size();
      std::string uid = fmt::format("synthetic-{}@{}", i, kMailDomain);
      std::vector<model::EventData> events;
      events.push_back(i < kSeries ? series(g, uid, now) : single(g, uid, first, 1095));
      if (i < kWithOverrides) {
        auto moved = overrides(g, events.front(), span);
        built.overrides += moved.size();
        for (auto& m : moved) events.push_back(std::move(m));
      }
      VOREL_TRY(items[calendar].apply(uid, std::string("1"), events, std::nullopt));
    }
    for (auto& batch : items) VOREL_TRY(batch.finish());
    built.items = kItems;
    VOREL_ASSIGN(built.occurrences, store::calendar::occurrence_count_like(c, pattern()));
    return built;
  });
}

std::string ical_text(model::Instant now, uint64_t count) {
  constexpr std::string_view kProduct = "-//Vorel//Synthetic calendars//EN";
  Generator g;
  const recur::Window span = window(now);
  const model::Date first = utc_date(span.start);
  std::string out = fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:{}\r\n", kProduct);
  for (uint64_t i = 0; i < count; ++i) {
    (void)g.draw();  // the calendar generate() puts it in, so the draws after it stay the same
    std::string uid = fmt::format("synthetic-{}@{}", i, kMailDomain);
    std::vector<model::EventData> events;
    events.push_back(i < kSeries ? series(g, uid, now) : single(g, uid, first, 1095));
    if (i < kWithOverrides)
      for (auto& m : overrides(g, events.front(), span)) events.push_back(std::move(m));
    std::set<std::string> moved;
    for (const auto& event : events) {
      // The writer's whole object, of which the VEVENT alone goes in: its zone is the
      // database's, named by TZID.
      const std::string object = ical::write_event(event, kProduct, now);
      const auto begin = object.find("BEGIN:VEVENT\r\n");
      const auto end = object.rfind("END:VEVENT\r\n");
      if (begin == std::string::npos || end == std::string::npos || end <= begin) continue;
      std::string block = object.substr(begin, end + 12 - begin);
      // Both draws of a series may move the same occurrence; one object holds it once.
      const auto id = block.find("\r\nRECURRENCE-ID");
      if (id != std::string::npos &&
          !moved.insert(block.substr(id, block.find("\r\n", id + 2) - id)).second)
        continue;
      out += block;
    }
  }
  return out + "END:VCALENDAR\r\n";
}

Result<void> busy_only_first(const store::Store& store) {
  return store.write([](store::Connection& c) -> Result<void> {
    VOREL_ASSIGN(auto all, store::calendar::calendars(c));
    for (const auto& calendar : all) {
      if (calendar.source != model::CalendarSource::Local ||
          !calendar.remote_id.starts_with(kCalendarPrefix))
        continue;
      const bool first = calendar.remote_id == fmt::format("{}0", kCalendarPrefix);
      VOREL_TRY(store::calendar::set_calendar_busy(c, calendar.id, first));
    }
    return {};
  });
}

Result<bool> generated(const store::Store& store) {
  return store.read(
      [](store::Connection& c) { return store::calendar::local_calendars_like(c, pattern()); });
}

}  // namespace vorel::calendar::synth
