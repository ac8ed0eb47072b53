// The synthetic calendars: reproducible draws, the shape of what they make, and a second run
// replacing the first.
#include "core/calendar/synth/synth.h"

#include <gtest/gtest.h>

#include "core/calendar/recur/expand.h"
#include "core/calendar/tz/tz.h"
#include "core/root/vorel.h"
#include "core/store/calendar.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::synth {
namespace {

// 2026-12-01T10:00:00Z.
constexpr model::Instant kNow{1796119200, 0};

// Gives the date the event starts on: the start of an all-day span, or the wall-clock date of a
// timed one.
model::Date first_day(const model::EventData& e) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&e.span.value)) return d->start;
  return std::get<model::Span::Timed>(e.span.value).start.wall.date;
}

TEST(CalendarSynth, SeriesAndSinglesHaveTheirShapeAndRepeatExactly) {
  // Both generators start alike and must make the same calls in the same order to stay in step.
  // That is why the overrides are drawn from the second one too, though their result is dropped.
  Generator g, again;
  const recur::Window w = window(kNow);
  const auto brussels = tz::named("Europe/Brussels").value();
  for (int i = 0; i < 300; ++i) {
    const auto e = series(g, "s" + std::to_string(i), kNow);
    EXPECT_EQ(e, series(again, "s" + std::to_string(i), kNow));
    // Day 0 gives (0 + 10) % 7 = 3, a Thursday, as 1970-01-01 was. Adding 10 rather than 3 keeps
    // the sum positive for dates before day 0, where the remainder can be as low as -6.
    const int64_t weekday = ((first_day(e).days() % 7) + 10) % 7;  // Monday 0
    EXPECT_LT(weekday, 5) << e.recurrence->rules[0];
    const std::string& rule = e.recurrence->rules[0];
    if (auto at = rule.find("BYMONTHDAY="); at != std::string::npos) {
      // The 11 skips "BYMONTHDAY=", and stoi stops at the first character that is no digit. A day
      // up to 28 exists in every month, so no month is skipped.
      EXPECT_LE(std::stoi(rule.substr(at + 11)), 28);
    }
    if (rule.find("COUNT=") != std::string::npos) {
      // A COUNT rule ends by itself, so the window can stay open at its far end and still give a
      // finite list.
      const auto n = recur::expand(e, {}, {w.start, model::kLatestInstant}, brussels).size();
      EXPECT_GE(n, 5u);
      EXPECT_LE(n, 64u);
    }
    for (const auto& moved : overrides(g, e, w)) {
      EXPECT_FALSE(e.span.is_all_day());
      const auto& from = std::get<model::Local>(moved.recurrence_id->value);
      const auto& to = std::get<model::Span::Timed>(moved.span.value).start;
      // The difference is taken between instants rather than wall times, so the hour is one of
      // elapsed time.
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
  // Five calendars after two runs show that the second run replaced the first; added calendars
  // would make ten.
  const auto calendars =
      root.store().read([](store::Connection& c) { return store::calendar::calendars(c); }).value();
  ASSERT_EQ(calendars.size(), 5u);
  std::vector<std::string> names;
  for (const auto& c : calendars) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Synthetic 1", "Synthetic 2", "Synthetic 3",
                                             "Synthetic 4", "Synthetic 5"}));
}

}  // namespace
}  // namespace vorel::calendar::synth
