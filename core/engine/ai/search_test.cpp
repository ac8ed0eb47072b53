// Date ranges for relative date words, the system text's dates and the cleaning of answers.
#include "core/engine/ai/search.h"

#include <gtest/gtest.h>

namespace vorel::ai::search {
namespace {

// Pins the date ranges, the system text and the cleaning of answers to fixed timestamps, so the
// results don't depend on the day the tests run. The timestamps are at noon UTC and the offset
// passed is 0, so the local day is the UTC day. No model or store takes part: only the functions
// that build or clean text are called.
constexpr int64_t kSat12Dec2026 = 1'797'076'800;  // 12:00 UTC
// A January day, for the step back into the previous year.
constexpr int64_t kWed14Jan2026 = 1'768'392'000;
// The last day of a week that starts on Monday 7 December; one day later, "this week" must move on
// by seven days.
constexpr int64_t kSun13Dec2026 = 1'797'163'200;
constexpr int64_t kMon14Dec2026 = 1'797'249'600;

TEST(AiSearch, DateWordsGetTheirRanges) {
  struct Case {
    std::string_view request;
    int64_t now;
    std::string annotated;
  };
  // Besides plain ranges, the cases cover capitals, a phrase inside a longer word, a digit right
  // after a word, two phrases at once and spaces around the request.
  const Case cases[] = {
      {"invoices from Anna last month", kSat12Dec2026,
       "invoices from Anna last month (last month: after:2026-11-01 before:2026-12-01)"},
      {"last month", kWed14Jan2026, "last month (last month: after:2025-12-01 before:2026-01-01)"},
      {"this month", kSat12Dec2026, "this month (this month: after:2026-12-01 before:2027-01-01)"},
      {"Last Week", kSat12Dec2026, "Last Week (last week: after:2026-11-30 before:2026-12-07)"},
      {"last weekend", kSat12Dec2026, "last weekend"},
      {"today and last week", kSat12Dec2026,
       "today and last week (last week: after:2026-11-30 before:2026-12-07) (today: "
       "after:2026-12-12 before:2026-12-13)"},
      {"hier", kSat12Dec2026, "hier (hier: after:2026-12-11 before:2026-12-12)"},
      {"this week", kSun13Dec2026, "this week (this week: after:2026-12-07 before:2026-12-14)"},
      {"this week", kMon14Dec2026, "this week (this week: after:2026-12-14 before:2026-12-21)"},
      {"  la semaine derni\xc3\xa8re ", kSat12Dec2026,
       "la semaine derni\xc3\xa8re (la semaine derni\xc3\xa8re: after:2026-11-30 "
       "before:2026-12-07)"},
      {"today2", kSat12Dec2026, "today2"},
  };
  for (const Case& c : cases) EXPECT_EQ(annotated(c.request, c.now, 0), c.annotated) << c.request;
}

TEST(AiSearch, MonthStartsAndDayTexts) {
  EXPECT_EQ(month_starts("12 Dec 2026"),
            (std::pair<std::string, std::string>{"2026-12-01", "2026-11-01"}));
  EXPECT_EQ(month_starts("3 Jan 2026"),
            (std::pair<std::string, std::string>{"2026-01-01", "2025-12-01"}));
  // Unreadable text gives the fallback month, not a failure.
  EXPECT_EQ(month_starts("x"), (std::pair<std::string, std::string>{"2026-01-01", "2025-12-01"}));
  // Day 0 checks that day numbers count from 1 January 1970.
  EXPECT_EQ(date_text(0), "1970-01-01");
  // Integer division drops the half day, leaving day 20799.
  EXPECT_EQ(date_text(kSat12Dec2026 / 86400), "2026-12-12");
}

// Looks for whole example lines, so a date put in the wrong placeholder fails the test.
TEST(AiSearch, SystemTextCarriesTodayAndRealDates) {
  const std::string s = system_text(kSat12Dec2026, 0);
  EXPECT_NE(s.find("Today is Saturday 12 Dec 2026."), std::string::npos);
  EXPECT_NE(
      s.find(
          "invoices from Mira last month -> from:mira invoice after:2026-11-01 before:2026-12-01"),
      std::string::npos);
  EXPECT_NE(s.find("what Joost sent last week -> from:joost after:2026-11-30 before:2026-12-07"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("mails van mama over zondag -> from:mama zondag"));
}

// Each wrapping is tried alone or combined: blank lines, arrow, backticks, label and code fences
// with and without a language name.
TEST(AiSearch, AnswersAreCleanedToOneLine) {
  EXPECT_EQ(clean("\n  \n-> from:anna\nsecond\nthird"), "from:anna");
  EXPECT_EQ(clean("`from:anna is:unread`"), "from:anna is:unread");
  EXPECT_EQ(clean("Query: -> is:invite"), "is:invite");
  EXPECT_EQ(clean("```\n-> from:anna is:unread\n```"), "from:anna is:unread");
  EXPECT_EQ(clean("```text\nis:invite\n```"), "is:invite");
  EXPECT_EQ(clean("   "), "");
}

}  // namespace
}  // namespace vorel::ai::search
