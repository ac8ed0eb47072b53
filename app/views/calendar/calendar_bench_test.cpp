/*
 * Checks the bench's hooks, statistics, date and report text on benches built on the stack,
 * without starting a timing run. The public fields stand in for a run: setting `posted` puts a key
 * in flight, and filling `stages`, `toDraw` and the memory fields gives report() its figures.
 * Expected strings are compared literally, so a change to the report's wording or spacing shows up
 * here.
 */
#include "app/views/calendar/calendar_bench.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <string>
#include <vector>

namespace vorel::views {
namespace {
namespace bench_test {

TEST(CalendarBench, OffUnlessTheDefaultAsksAndHooksStillRunTheirBodies) {
  // Holds only while no earlier test in the process has left a bench switched on.
  EXPECT_EQ(CalendarBench::shared(), nullptr);
  CalendarBench bench;
  // Between switches nothing is recorded, and a timed body gives its result.
  bench.mark("grid update");
  EXPECT_EQ(bench.time("draw (hour grid)", [] { return 42; }), 42);
  EXPECT_TRUE(bench.stages.empty());
  // A key in flight: marks until the grid has drawn, timed bodies after it too.
  bench.posted = CalendarBench::mediaTime();
  bench.mark("grid update");
  bench.time("model reload (core query, events)", [] {});
  bench.drawn();
  ASSERT_TRUE(bench.drawnAt);
  bench.mark("draw start");
  bench.time("draw (hour grid)", [] {});
  EXPECT_EQ(bench.stages["at grid update"].size(), 1u);
  // Asked with count(), since operator[] would add the missing label.
  EXPECT_EQ(bench.stages.count("at draw start"), 0u);
  // Recorded although the grid had drawn: time() looks only at `posted`, while mark() also stops
  // at `drawnAt`.
  EXPECT_EQ(bench.stages["draw (hour grid)"].size(), 1u);
}

TEST(CalendarBench, StatisticsTakeTruncatedPercentiles) {
  std::vector<double> hundred;
  // Filled from high to low, so the figures are right only if the samples get sorted.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // Index 0.5 × 99 = 49.5 is cut to 49, the value 50; 0.95 × 99 = 94.05 is cut to 94, the value
  // 95.
  EXPECT_EQ(CalendarBench::statistics(hundred), "n 100, p50 50.00 ms, p95 95.00 ms, max 100.00 ms");
  EXPECT_EQ(CalendarBench::statistics({}), "no samples");
  // With three samples 0.95 × 2 = 1.9 is cut to index 1, so p95 equals the median.
  EXPECT_EQ(CalendarBench::statistics({3, 1, 2}), "n 3, p50 2.00 ms, p95 2.00 ms, max 3.00 ms");
}

// The report is dated by the locale's numeric date and its time with seconds, never the zone.
TEST(CalendarBench, TheReportIsDatedWithSecondsAndNoZone) {
  const QDateTime moment(QDate(2026, 12, 16), QTime(15, 4, 5), QTimeZone("Europe/Amsterdam"));
  struct Case {
    QLocale locale;
    const char* when;
  };
  const Case cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "16/12/2026, 15:04:05"},
      {QLocale(QLocale::German, QLocale::Germany), "16.12.26, 15:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalendarBench::reportTime(moment, c.locale), c.when) << c.when;
  }
  // Checked piece by piece, so the way the locale writes its AM/PM mark does not matter.
  const std::string us =
      CalendarBench::reportTime(moment, QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(us.substr(0, us.find(", ")), "12/16/26");
  EXPECT_NE(us.find("3:04:05"), std::string::npos) << us;
  for (const char* zone : {"CET", "GMT", "UTC", "Amsterdam", "Central"})
    EXPECT_EQ(us.find(zone), std::string::npos) << us;
}

TEST(CalendarBench, TheReportListsStagesInOrderThenTheFigures) {
  CalendarBench bench;
  EXPECT_EQ(bench.report("16/12/2026 12:00", 0, 0),
            "week switches, 16/12/2026 12:00\n\nkey to draw: no samples\nkey to frame: no "
            "samples\nmemory before calendar 0.0 MB, week open 0.0 MB (added 0.0), after 100 "
            "switches 0.0 MB (added 0.0), 15 s later 0.0 MB (added 0.0)\n");
  // Put in as b, then a: the report follows the map's key order, not the order of insertion.
  bench.stages["b"] = {1};
  bench.stages["a"] = {2};
  bench.toDraw = {4};
  bench.memoryBefore = 100;
  // An exact binary fraction half way between two printed tenths: 110.25 is expected as 110.2 and
  // the added 10.25 as 10.2.
  bench.memoryOpen = 110.25;
  const auto report = bench.report("now", 112, 111);
  EXPECT_EQ(report.substr(0, report.find("\nkey to frame")),
            "week switches, now\na: n 1, p50 2.00 ms, p95 2.00 ms, max 2.00 ms\nb: n 1, p50 1.00 "
            "ms, p95 1.00 ms, max 1.00 ms\nkey to draw: n 1, p50 4.00 ms, p95 4.00 ms, max 4.00 "
            "ms");
  EXPECT_NE(report.find("week open 110.2 MB (added 10.2), after 100 switches 112.0 MB (added "
                        "12.0), 15 s later 111.0 MB (added 11.0)"),
            std::string::npos);
}

}  // namespace bench_test
}  // namespace
}  // namespace vorel::views
