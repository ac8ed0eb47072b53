// A calendar row's second line: its count, and when it last synced in the locale's words.
#include "app/state/settings/calendar_switches.h"

#include <gtest/gtest.h>

namespace vorel::app {
namespace {

TEST(CalendarRowSummary, SaysTheCountAndWhenItLastSynced) {
  const auto zone = CalendarZone::fixed(3600);
  // Friday 15 January 2027, 09:00 in the zone.
  constexpr int64_t kNow = 1'800'000'000;
  struct Case {
    uint32_t events;
    std::optional<int64_t> synced;
    std::optional<std::string> error;
    const char* text;
  };
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, "0 events"},
      {1, kNow - 3300, std::nullopt, "1 event, synced 08:05"},
      // Another day: the weekday and the time as the locale writes them (the tests' en_US).
      {12, kNow - 3 * 86400 + 300, std::nullopt, "12 events, synced Tue 09:05"},
      {12, kNow, std::string("The server refused the sign-in."), "The server refused the sign-in."},
  };
  for (const auto& c : cases) {
    client::CalendarInfo info;
    info.events = c.events;
    info.synced = c.synced;
    info.syncError = c.error;
    EXPECT_EQ(calendarRowSummary(info, kNow, zone), c.text) << c.text;
  }
}

}  // namespace
}  // namespace vorel::app
