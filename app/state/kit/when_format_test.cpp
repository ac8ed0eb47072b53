#include "app/state/kit/when_format.h"

#include "app/state/shell/app_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::app {
namespace {

// 2027-01-15 08:00:00 UTC, a Friday.
constexpr int64_t kFridayMorning = 1'800'000'000;
constexpr int64_t kDay = 86'400;

TEST(ComposeWhenFormat, WritesTheLocalTimeInTheLocalesOrderWithoutAYear) {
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
      {kFridayMorning + 364 * kDay, 3600, "en_GB", "Fri, 14 Jan, 09:00"},
      {kFridayMorning - 15 * kDay, 3600, "en_GB", "Thu, 31 Dec, 09:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whenFormat(c.at, c.utcOffset, c.locale), c.text) << c.at << " " << c.locale;
  }
}

TEST(ComposeWhenFormat, TheEnvironmentsZoneTakesTheOffsetAtTheTimeItWrites) {
  // A summer time an hour ahead of winter's from 2027-03-28 01:00 UTC, as in Berlin.
  const int64_t change = kFridayMorning + 72 * kDay - 7 * 3600;
  ASSERT_EQ(whenFormat(change, 0, "en_GB"), "Sun, 28 Mar, 01:00");
  AppEnvironment env;
  env.utcOffset = [] { return 3600; };
  env.utcOffsetAt = [change](int64_t at) { return at < change ? 3600 : 7200; };
  EXPECT_EQ(whenFormat(change - 60, env), whenFormat(change - 60, 3600));      // 01:59
  EXPECT_EQ(whenFormat(change + 3600, env), whenFormat(change + 3600, 7200));  // 04:00
  env.utcOffsetAt = nullptr;
  EXPECT_EQ(whenFormat(change + 3600, env), whenFormat(change + 3600, 3600));
}

}  // namespace
}  // namespace vorel::app
