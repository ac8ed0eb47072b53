#include "app/state/kit/date_texts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorel::app {
namespace {

constexpr int32_t kOffset = 3600;  // one hour east of UTC

// Unix seconds of a local wall time in the kOffset zone.
int64_t local(int y, unsigned m, unsigned d, int hh = 12, int mm = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / day{d}};
  return date.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60 - kOffset;
}

// Wednesday 11 March 2026, 14:30 local.
const int64_t kNow = local(2026, 3, 11, 14, 30);

TEST(DateTextsForm, PastWeekTakesWeekdaysAndNeverTheFuture) {
  struct Case {
    const char* what;
    int64_t when;
    int64_t now;
    DateForm form;
  };
  const Case cases[] = {
      {"earlier today", local(2026, 3, 11, 9, 5), kNow, DateForm::time},
      {"midnight today", local(2026, 3, 11, 0, 0), kNow, DateForm::time},
      {"later today", local(2026, 3, 11, 23, 59), kNow, DateForm::time},
      {"yesterday", local(2026, 3, 10, 23, 59), kNow, DateForm::weekday},
      {"six days back", local(2026, 3, 5, 0, 0), kNow, DateForm::weekday},
      {"seven days back", local(2026, 3, 4, 23, 59), kNow, DateForm::dayMonth},
      {"tomorrow", local(2026, 3, 12, 0, 0), kNow, DateForm::dayMonth},
      {"three days ahead", local(2026, 3, 14), kNow, DateForm::dayMonth},
      {"six days ahead", local(2026, 3, 17), kNow, DateForm::dayMonth},
      {"next year", local(2027, 1, 15), kNow, DateForm::full},
      {"last year", local(2025, 12, 20), kNow, DateForm::full},
      // The year only matters from seven days back.
      {"4 days back over new year", local(2026, 12, 30), local(2027, 1, 3), DateForm::weekday},
      {"14 days back over new year", local(2026, 12, 20), local(2027, 1, 3), DateForm::full},
      {"tomorrow over new year", local(2027, 1, 1), local(2026, 12, 31), DateForm::full},
      // Days are the zone's: 23:30 UTC is already tomorrow an hour east.
      {"zone's day", local(2026, 3, 12, 0, 30), local(2026, 3, 12, 10, 0), DateForm::time},
      {"before 1970", local(1969, 12, 31, 23, 0), local(1970, 1, 1, 1, 0), DateForm::weekday},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortDateForm(c.when, c.now, kOffset), c.form) << c.what;
  }
}

TEST(DateTexts, FormsReadInTheLocalesOrder) {
  struct Case {
    const char* locale;
    int64_t when;
    const char* text;
  };
  const Case cases[] = {
      {"en_GB", local(2026, 3, 11, 9, 5), "09:05"},
      {"en_US", local(2026, 3, 11, 21, 5), "21:05"},  // 24-hour even where 12-hour is usual
      {"en_GB", local(2026, 3, 10, 8), "Tue"},
      {"en_GB", local(2026, 3, 5, 8), "Thu"},
      {"en_GB", local(2026, 3, 4, 8), "4 Mar"},
      {"en_US", local(2026, 3, 4, 8), "Mar 4"},
      {"en_GB", local(2026, 3, 12, 8), "12 Mar"},  // tomorrow, not last Thursday
      {"en_GB", local(2025, 12, 20, 8), "20/12/25"},
      {"en_US", local(2025, 12, 20, 8), "12/20/25"},
      {"de_DE", local(2027, 1, 5, 8), "05.01.27"},
  };
  for (const Case& c : cases) {
    const DateTexts texts(c.locale);
    EXPECT_EQ(texts.shortDate(c.when, kNow, kOffset), c.text) << c.locale;
  }
}

TEST(DateTexts, OneFormatterServesEveryOffset) {
  const DateTexts texts("en_GB");
  // 23:30 UTC on Monday 9 March is 00:30 on Tuesday an hour east and 23:30 on Monday at UTC.
  const int64_t when = local(2026, 3, 10, 0, 30);
  EXPECT_EQ(texts.shortDate(when, kNow, kOffset), "Tue");
  EXPECT_EQ(texts.shortDate(when, kNow, 0), "Mon");
  EXPECT_EQ(texts.shortDate(when, when + 60, kOffset), "00:30");
  EXPECT_EQ(texts.shortDate(when, when + 60, -5 * 3600), "18:30");
}

TEST(DateTexts, EachMomentTakesTheOffsetOfItsOwnTimeAndTodayTheOffsetOfNow) {
  // Berlin: an hour east in winter, two in summer from 29 March 2026 01:00 UTC.
  const int64_t summer = local(2026, 3, 29, 2, 0);
  const ZoneOffsets berlin = [summer](int64_t at) { return at < summer ? 3600 : 7200; };
  const DateTexts texts("en_GB");
  const int64_t july = local(2026, 7, 10, 12, 0) - 3600;
  struct Case {
    const char* what;
    int64_t when;
    int64_t now;
    const char* text;
  };
  const Case cases[] = {
      {"a winter night seen in summer", local(2026, 1, 15, 23, 30), july, "15 Jan"},
      {"the night before the change, seen after it", local(2026, 3, 28, 23, 30),
       local(2026, 3, 29, 12, 0) - 3600, "Sat"},
      {"a summer morning seen the same morning", local(2026, 7, 10, 0, 30) - 3600, july, "00:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts.shortDate(c.when, c.now, berlin), c.text) << c.what;
  }
}

// Date templates name the fields; each locale writes them in its own order, words and marks.
TEST(DateTexts, TemplatesReadInTheLocalesForm) {
  struct Case {
    const char* pattern;
    const char* locale;
    const char* text;
  };
  // Wednesday 11 March 2026, 14:30 on the local clock.
  const int64_t wall = local(2026, 3, 11, 14, 30) + kOffset;
  const Case cases[] = {
      {"EEE d MMM", "en_US", "Wed, Mar 11"},        {"EEE d MMM", "en_GB", "Wed, 11 Mar"},
      {"EEE d MMM", "de_DE", "Mi., 11. März"},      {"EEEE d MMMM", "en_US", "Wednesday, March 11"},
      {"EEEE d MMMM", "fr_FR", "mercredi 11 mars"}, {"MMMM y", "en_GB", "March 2026"},
      {"EEE HH:mm", "en_US", "Wed 14:30"},  // 24-hour where the template asks for it
      {"EEE HH:mm", "de_DE", "Mi., 14:30"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(templateText(c.pattern, wall, c.locale), c.text) << c.pattern << " " << c.locale;
  // A pattern given whole keeps its order and marks; only the names are the locale's.
  const Case patterns[] = {{"EEE d MMM", "en_US", "Wed 11 Mar"},
                           {"EEE d MMM", "de_DE", "Mi. 11 M\u00e4rz"},
                           {"EEE d MMM", "fr_FR", "mer. 11 mars"}};
  for (const auto& c : patterns)
    EXPECT_EQ(patternText(c.pattern, wall, c.locale), c.text) << c.pattern << " " << c.locale;
  // The locale's own pattern, for a field that edits the moment: its order and its clock.
  EXPECT_EQ(templatePattern("EEE d MMM j m", "en_US"), "EEE, MMM d, h:mm\u202fa");
  EXPECT_EQ(templatePattern("EEE d MMM j m", "en_GB"), "EEE, d MMM, HH:mm");
  EXPECT_EQ(templatePattern("j m", "de_DE"), "HH:mm");
}

TEST(DateTexts, AbbreviatedDateAndShortTimeFollowTheLocale) {
  const int64_t wall = local(2026, 3, 11, 14, 30) + kOffset;
  EXPECT_EQ(abbreviatedDateTime(wall, "en_US"), "Mar 11, 2026, 2:30\u202fPM");
  EXPECT_EQ(abbreviatedDateTime(wall, "en_GB"), "11 Mar 2026, 14:30");
  EXPECT_EQ(abbreviatedDateTime(wall, "de_DE"), "11.03.2026, 14:30");
}

}  // namespace
}  // namespace vorel::app
