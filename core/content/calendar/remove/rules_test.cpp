// Which calendars Vorel takes a cancelled meeting out of itself, and the words of each refusal.
#include "core/content/calendar/remove/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace vorel::calendar::remove {
namespace {

using model::CalendarSource;

TEST(RemoveRoute, ProvidersWriteAndTheRestRefuseInWords) {
  struct Case {
    CalendarSource source;
    bool caldav;        // edited as iCalendar text
    std::string error;  // the refusal; empty when Vorel removes it
  } cases[] = {
      {CalendarSource::Graph, false, ""},
      {CalendarSource::Google, false, ""},
      {CalendarSource::CalDav, true, ""},
      {CalendarSource::Webcal, false,
       "This meeting is in a subscribed calendar, which is read-only."},
      {CalendarSource::Local, false,
       "This meeting is in a calendar on this computer only; delete it there."},
      {CalendarSource::System, false,
       "Remove this meeting in your desktop's calendar app: Vorel can't change the invitations "
       "it keeps."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::text(c.source));
    auto routed = route(c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(routed) << routed.error().text();
      EXPECT_EQ(*routed, c.caldav);
    } else {
      ASSERT_FALSE(routed);
      EXPECT_EQ(routed.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vorel::calendar::remove
