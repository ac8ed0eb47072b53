// The synthetic calendars: reproducible draws, the shape of what they make, and a second run
// replacing the first.
#include "core/content/calendar/synth/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/remind/remind.h"
#include "core/data/calendar/availability/free.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/calendar/calendar.h"
#include "core/engine/calendar/sync/freebusy.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::synth {
namespace {

// 2026-12-01T10:00:00Z.
constexpr model::Instant kNow{1796119200, 0};

model::Date first_day(const model::EventData& e) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&e.span.value)) return d->start;
  return std::get<model::Span::Timed>(e.span.value).start.wall.date;
}

TEST(CalendarSynth, SeriesAndSinglesHaveTheirShapeAndRepeatExactly) {
  Generator g, again;
  const recur::Window w = window(kNow);
  const auto brussels = tz::named("Europe/Brussels").value();
  for (int i = 0; i < 300; ++i) {
    const auto e = series(g, "s" + std::to_string(i), kNow);
    EXPECT_EQ(e, series(again, "s" + std::to_string(i), kNow));
    const int64_t weekday = ((first_day(e).days() % 7) + 10) % 7;  // Monday 0
    EXPECT_LT(weekday, 5) << e.recurrence->rules[0];
    const std::string& rule = e.recurrence->rules[0];
    if (auto at = rule.find("BYMONTHDAY="); at != std::string::npos) {
      EXPECT_LE(std::stoi(rule.substr(at + 11)), 28);
    }
    if (rule.find("COUNT=") != std::string::npos) {
      const auto n = recur::expand(e, {}, {w.start, model::kLatestInstant}, brussels).size();
      EXPECT_GE(n, 5u);
      EXPECT_LE(n, 64u);
    }
    for (const auto& moved : overrides(g, e, w)) {
      EXPECT_FALSE(e.span.is_all_day());
      const auto& from = std::get<model::Local>(moved.recurrence_id->value);
      const auto& to = std::get<model::Span::Timed>(moved.span.value).start;
      EXPECT_EQ(to.instant(brussels).seconds - from.instant(brussels).seconds, 3600);
      EXPECT_EQ(moved.sequence, 1);
    }
    (void)overrides(again, e, w);
  }
  for (int i = 0; i < 500; ++i) {
    const auto e = single(g, "x", model::Date{2025, 12, 1}, 1095);
    EXPECT_EQ(e, single(again, "x", model::Date{2025, 12, 1}, 1095));
    EXPECT_FALSE(e.recurrence.has_value());
  }
}

// A single that lasts days lasts whole days of seconds, across the clocks' change on the last
// Sunday of March too.
TEST(CalendarSynth, ALongSingleCountsItsDaysInSeconds) {
  Generator g;
  const auto brussels = tz::named("Europe/Brussels").value();
  // 2026-03-29 01:00 UTC, when Brussels moves from 02:00 to 03:00.
  constexpr int64_t kChange = 1774746000;
  int across = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto e = single(g, "x", model::Date{2026, 3, 16}, 14);
    const auto* span = std::get_if<model::Span::Timed>(&e.span.value);
    if (!span) continue;
    const int64_t start = span->start.instant(brussels).seconds;
    const int64_t end = span->end.instant(brussels).seconds;
    if (end - start < 86400) continue;
    EXPECT_EQ((end - start) % 86400, 0) << start << " " << end;
    across += start < kChange && kChange < end;
  }
  EXPECT_GT(across, 0);
}

// Every event's alarms placed on every occurrence by hand, against what the reminder query finds
// in the stored occurrences: a week of the synthetic calendars, with alarms before, well before
// and after the start, on single events, series, moved occurrences and all-day events.
void expect_reminders_match_a_brute_force_expansion(const root::Vorel& root) {
  auto alarmed = root.store().write([](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("UPDATE event SET data = json_set(data, '$.alarms', json(CASE id % 4 "
                  "WHEN 0 THEN '[{\"trigger\":{\"MinutesBefore\":15},\"email\":false}]' "
                  "WHEN 1 THEN '[{\"trigger\":{\"MinutesBefore\":1440},\"email\":false}]' "
                  "WHEN 2 THEN '[{\"trigger\":{\"MinutesBefore\":-10},\"email\":false}]' "
                  "ELSE '[]' END))"));
    // And beside the JSON, as writing the events would have put them.
    VOREL_TRY(
        c.execute("UPDATE event SET alarms = CASE WHEN json_array_length(data, '$.alarms') "
                  "> 0 THEN json_extract(data, '$.alarms') END, alarm_lead = CASE id % 4 "
                  "WHEN 0 THEN 900 WHEN 1 THEN 86400 WHEN 2 THEN 0 END"));
    return {};
  });
  ASSERT_TRUE(alarmed.has_value()) << alarmed.error().text();
  const auto zone = tz::named("Europe/Brussels").value();
  const model::Instant from = kNow;
  const model::Instant to{kNow.seconds + 7 * 86400, 0};

  // (event row, occurrence start, fire time), by hand.
  using Fired = std::tuple<int64_t, int64_t, int64_t>;
  using Row = std::tuple<int64_t, int64_t, std::string, bool, std::string>;
  const auto rows = root.store()
                        .read([](store::Connection& c) {
                          return c.query_all<Row>(
                              "SELECT id, calendar_id, uid, recurrence_id = '', data FROM event "
                              "ORDER BY id");
                        })
                        .value();
  struct Series {
    std::optional<model::EventData> master;
    int64_t master_id = 0;
    std::vector<model::EventData> overrides;
    std::vector<int64_t> override_ids;
  };
  std::map<std::pair<int64_t, std::string>, Series> all;
  for (const auto& [id, calendar, uid, is_master, data] : rows) {
    auto event = model::event_from_json(data);
    ASSERT_TRUE(event.has_value()) << event.error().text();
    auto& s = all[{calendar, uid}];
    if (is_master) {
      s.master = std::move(*event);
      s.master_id = id;
    } else {
      s.overrides.push_back(std::move(*event));
      s.override_ids.push_back(id);
    }
  }
  std::vector<Fired> expected;
  const series::Horizon around{model::Instant{from.seconds - 2 * 86400, 0},
                               model::Instant{to.seconds + 2 * 86400, 0}, zone};
  for (const auto& [key, s] : all) {
    for (const auto& occ : series::place(s.master, s.overrides, around)) {
      const model::EventData& event = occ.event ? s.overrides[*occ.event] : *s.master;
      const int64_t id = occ.event ? s.override_ids[*occ.event] : s.master_id;
      int64_t start = 0;
      if (const auto* t = std::get_if<model::Span::Timed>(&occ.span.value))
        start = t->start.instant(zone).seconds;
      else
        start =
            tz::instant(model::WallTime{std::get<model::Span::AllDay>(occ.span.value).start}, zone)
                .seconds;
      for (const auto& alarm : event.alarms) {
        const auto& minutes = std::get<model::AlarmTrigger::MinutesBefore>(alarm.trigger.value);
        const int64_t fire = start - minutes.minutes * 60;
        if (fire >= from.seconds && fire < to.seconds) expected.emplace_back(id, start, fire);
      }
    }
  }

  const auto found =
      root.store()
          .read([&](store::Connection& c) { return remind::between(c, from, to, zone); })
          .value();
  std::vector<Fired> got;
  for (const auto& r : found) {
    int64_t start = 0;
    if (const auto* t = std::get_if<model::Bounds::Instants>(&r.time.value))
      start = t->start.seconds;
    else
      start = tz::instant(model::WallTime{*model::Date::from_days(
                              std::get<model::Bounds::Days>(r.time.value).start)},
                          zone)
                  .seconds;
    got.emplace_back(r.event_id.value, start, r.fire_at.seconds);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(got, expected);
}

// With only the first calendar busy, as in the sample data folder, every fortnight ahead has
// free working hours to find, propose and offer; with all five busy it has next to none.
void expect_free_hours_in_the_sample(const root::Vorel& root) {
  const model::Zone brussels = tz::named("Europe/Brussels").value();
  availability::WorkingHours hours;
  hours.zone = "Europe/Brussels";
  auto free_in = [&](model::Instant from) {
    const model::Date first = tz::wall(from, brussels, brussels).date;
    const model::Date end = model::Date::from_days(first.days() + 21).value();
    const auto rows = root.store()
                          .read([&](store::Connection& c) {
                            return store::calendar::occurrences(c, first, end, brussels);
                          })
                          .value();
    std::vector<availability::Busy> busy;
    for (const auto& row : rows)
      if (auto b = freebusy::stored_busy(row, brussels)) busy.push_back(*b);
    return availability::suggest(busy, {}, hours, std::chrono::minutes(30), from, 10).size();
  };
  std::vector<size_t> before;
  for (int week = 0; week < 8; ++week)
    before.push_back(free_in(model::Instant{kNow.seconds + week * 7 * 86400, 0}));
  ASSERT_TRUE(busy_only_first(root.store()).has_value());
  for (int week = 0; week < 8; ++week) {
    const size_t after = free_in(model::Instant{kNow.seconds + week * 7 * 86400, 0});
    EXPECT_GE(after, 1u) << "week " << week << ", all busy: " << before[week];
    EXPECT_GE(after, before[week]) << "week " << week;
  }
}

TEST(CalendarSynth, ASecondRunReplacesTheFirstWithTheSameEvents) {
  testing::TempDir dir;
  auto root = root::Vorel::open(dir / "data").value();
  EXPECT_FALSE(generated(root.store()).value());
  auto first = generate(root.store(), kNow);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->items, 20000u);
  EXPECT_LE(first->overrides, 200u);
  EXPECT_GT(first->occurrences, 20000);
  EXPECT_TRUE(generated(root.store()).value());
  auto second = generate(root.store(), kNow);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, *first);
  const auto calendars =
      root.store().read([](store::Connection& c) { return store::calendar::calendars(c); }).value();
  ASSERT_EQ(calendars.size(), 5u);
  std::vector<std::string> names;
  for (const auto& c : calendars) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Synthetic 1", "Synthetic 2", "Synthetic 3",
                                             "Synthetic 4", "Synthetic 5"}));
  // The same store, so that the generator's minutes in the checked builds are spent only twice.
  expect_reminders_match_a_brute_force_expansion(root);
  expect_free_hours_in_the_sample(root);
}

// The calendar the CalDAV bench serves: the run's items as iCalendar, the same every time, each
// read back with its UID, and a moved occurrence held once per series.
TEST(SyntheticCalendarText, ReadsBackAsTheRunsItemsWithEachMoveOnce) {
  const std::string text = ical_text(kNow, 400);
  EXPECT_EQ(text, ical_text(kNow, 400));
  auto read = ical::read_all(text, {});
  ASSERT_TRUE(read) << read.error().text();
  std::set<std::string> uids;
  std::set<std::pair<std::string, std::string>> moves;
  std::size_t repeating = 0;
  for (const auto& sent : *read) {
    const auto& e = sent.event;
    uids.insert(e.uid);
    if (e.recurrence) ++repeating;
    if (e.recurrence_id) {
      EXPECT_TRUE(moves.emplace(e.uid, model::to_json(*e.recurrence_id)).second) << e.uid;
    }
  }
  EXPECT_EQ(uids.size(), 400u);
  EXPECT_EQ(uids.count("synthetic-0@synthetic.example.com"), 1u);
  EXPECT_EQ(uids.count("synthetic-399@synthetic.example.com"), 1u);
  EXPECT_EQ(repeating, kSeries);
  EXPECT_GT(moves.size(), kWithOverrides);
}

}  // namespace
}  // namespace vorel::calendar::synth
