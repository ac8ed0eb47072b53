#include "app/state/kit/when_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::app {
namespace {

// 2027-01-15 08:00:00 UTC, a Friday.
constexpr int64_t kFridayMorning = 1'800'000'000;
constexpr int64_t kDay = 86'400;

TEST(ComposeWhenFormat, WritesTheLocalTimeInTheLocalesOrderWithTheYearOnlyWhenItDiffers) {
  struct Case {
    int64_t at;
    int32_t utcOffset;
    std::string locale;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kFridayMorning, 3600, "en_GB", "Fri, 15 Jan, 09:00"},
      {kFridayMorning, 3600, "en_US", "Fri, Jan 15, 09:00"},  // 24-hour in every locale
      {kFridayMorning, 3600, "de_DE", "Fr., 15. Jan., 09:00"},
      {kFridayMorning, -9 * 3600, "en_GB", "Thu, 14 Jan, 23:00"},  // the local day, not UTC's
      {kFridayMorning + 5 * 3600 + 30 * 60, 19800, "en_GB", "Fri, 15 Jan, 19:00"},
      {kFridayMorning + 350 * kDay, 3600, "en_GB", "Fri, 31 Dec, 09:00"},
      // A year ahead, less a day: without its year it would read as yesterday.
      {kFridayMorning + 364 * kDay, 3600, "en_GB", "Fri, 14 Jan 2028, 09:00"},
      {kFridayMorning - 15 * kDay, 3600, "en_GB", "Thu, 31 Dec 2026, 09:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whenFormat(c.at, c.utcOffset, kFridayMorning, c.locale), c.text)
        << c.at << " " << c.locale;
  }
}

TEST(ComposeWhenFormat, TheYearFollowsTheLocalNewYearNotUtcs) {
  // 2026-12-31 23:30 UTC is already 2027 an hour east, still 2026 an hour west.
  const int64_t nye = kFridayMorning - 15 * kDay + 15 * 3600 + 30 * 60;
  EXPECT_EQ(whenFormat(nye, 3600, kFridayMorning, "en_GB"), "Fri, 1 Jan, 00:30");
  EXPECT_EQ(whenFormat(nye, -3600, kFridayMorning, "en_GB"), "Thu, 31 Dec 2026, 22:30");
}

}  // namespace
}  // namespace vorel::app
