// Tests of the working hours' JSON form: what the reader accepts and what it refuses.
#include "core/data/calendar/availability/working_hours.h"

#include <gtest/gtest.h>

namespace vorel::calendar::availability {
namespace {

TEST(WorkingHoursJson, ReadsTheWrittenFormAndSkipsUnknownKeys) {
  auto got = working_hours_from_json(
      R"({"zone":"Asia/Tokyo","extra":[1],"end":"18:15:05","start":"07:00:00","days":96})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->days, 96);
  EXPECT_EQ(got->start, std::chrono::hours(7));
  EXPECT_EQ(got->end, std::chrono::seconds(18 * 3600 + 15 * 60 + 5));
  EXPECT_EQ(got->zone, "Asia/Tokyo");
  EXPECT_EQ(to_json(*got).value(),
            R"({"days":96,"start":"07:00:00","end":"18:15:05","zone":"Asia/Tokyo"})");
  WorkingHours quoted;
  quoted.zone = "a\"b";
  EXPECT_EQ(working_hours_from_json(to_json(quoted).value()).value(), quoted);
}

TEST(WorkingHoursJson, RefusesMalformedValues) {
  const char* cases[] = {
      "",
      "[]",
      R"({"days":31,"start":"09:00:00","end":"17:00:00"})",
      R"({"days":-1,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":128,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":1.5,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":"31","start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"9:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"24:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:60:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":3})",
  };
  for (const char* text : cases) {
    auto got = working_hours_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().text().starts_with("working hours: ")) << text;
  }
}

}  // namespace
}  // namespace vorel::calendar::availability
