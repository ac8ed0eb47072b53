// Tests of the working hours' JSON form: what the reader accepts and what it refuses.
#include "core/data/calendar/availability/working_hours.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorel::calendar::availability {
namespace {

// Feeds JSON texts to the reader, then checks either the fields it returns or its error text; some
// accepted records also go back through the writer, to compare the exact output. Accepted input
// covers free key order, unknown keys, fractions and day bytes, and refused input covers zones,
// repeated keys and malformed values. The loops print the case at hand on failure, and success is
// asserted before a record's fields are read.
TEST(WorkingHoursJson, ReadsTheWrittenFormAndSkipsUnknownKeys) {
  auto got = working_hours_from_json(
      R"({"zone":"Asia/Tokyo","extra":[1],"end":"18:15:05","start":"07:00:00","days":96})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->days, 96);
  EXPECT_EQ(got->start, std::chrono::hours(7));
  EXPECT_EQ(got->end, std::chrono::seconds(18 * 3600 + 15 * 60 + 5));
  EXPECT_EQ(got->zone, "Asia/Tokyo");
  // The input had another key order and an extra key; the output has the fixed order and no trace
  // of the extra one.
  EXPECT_EQ(to_json(*got).value(),
            R"({"days":96,"start":"07:00:00","end":"18:15:05","zone":"Asia/Tokyo"})");
  // The writer does not check the zone, so a name with a quote in it can show that the zone text
  // is escaped.
  WorkingHours quoted;
  quoted.zone = "a\"b";
  EXPECT_EQ(to_json(quoted).value(),
            R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"a\"b"})");
}

TEST(WorkingHoursJson, FractionsOfASecondAreReadAndWrittenOnlyWhenThere) {
  using std::chrono::nanoseconds;
  const nanoseconds nine = std::chrono::hours(9);
  struct Case {
    const char* read;
    nanoseconds want;
    const char* written;
  };
  // The written text differs from the one read where zeros end the fraction: .500 becomes .5, .120
  // becomes .12, and .000 goes together with its dot. The time one nanosecond short of 24 hours is
  // the largest that can be written.
  const Case cases[] = {
      {"09:00:00", nine, "09:00:00"},
      {"09:00:00.5", nine + nanoseconds(500'000'000), "09:00:00.5"},
      {"09:00:00.500", nine + nanoseconds(500'000'000), "09:00:00.5"},
      {"09:00:00.000", nine, "09:00:00"},
      {"09:00:00.000000001", nine + nanoseconds(1), "09:00:00.000000001"},
      {"23:59:59.999999999", std::chrono::hours(24) - nanoseconds(1), "23:59:59.999999999"},
      {"09:00:00.120", nine + nanoseconds(120'000'000), "09:00:00.12"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"days":31,"start":")") + c.read +
                             R"(","end":"23:59:59.999999999","zone":"UTC"})";
    auto got = working_hours_from_json(text);
    ASSERT_TRUE(got) << c.read << ": " << got.error().text();
    EXPECT_EQ(got->start, c.want) << c.read;
    EXPECT_EQ(to_json(*got).value(), std::string(R"({"days":31,"start":")") + c.written +
                                         R"(","end":"23:59:59.999999999","zone":"UTC"})")
        << c.read;
  }
}

TEST(WorkingHoursJson, AnUnknownZoneOrARepeatedKeyCountsAsNoSetting) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The lower-case zone shows that names match by case. The repeated "x" shows that a key which is
  // otherwise skipped still counts as a repeat.
  const Case cases[] = {
      {R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"Europe/Atlantis"})",
       "working hours: unknown zone Europe/Atlantis"},
      {R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"europe/paris"})",
       "working hours: unknown zone europe/paris"},
      {R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"<-0500>5"})",
       "working hours: unknown zone <-0500>5"},
      {R"({"days":31,"days":31,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
       "working hours: duplicate field `days`"},
      {R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"UTC","x":1,"x":2})",
       "working hours: duplicate field `x`"},
  };
  for (const auto& c : cases) {
    auto got = working_hours_from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.why);
  }
  // A nested object may repeat its own keys: only the record's keys count.
  EXPECT_TRUE(working_hours_from_json(
      R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":"UTC","x":{"a":1,"a":2}})"));
}

// The days are one byte; its unused top bit is read and kept, never refused.
TEST(WorkingHoursJson, DaysTakeAnyByte) {
  // 31 is Monday to Friday, 127 all seven days, 128 the top bit alone, 159 the top bit plus 31,
  // and 255 the largest value a byte holds.
  for (int days : {0, 31, 127, 128, 159, 255}) {
    auto got = working_hours_from_json(
        fmt::format(R"({{"days":{},"start":"09:00:00","end":"17:00:00","zone":"UTC"}})", days));
    ASSERT_TRUE(got) << days << ": " << got.error().text();
    EXPECT_EQ(got->days, days);
  }
}

TEST(WorkingHoursJson, RefusesMalformedValues) {
  // The texts fail at different steps: the empty one is not JSON, the list is not an object, and
  // the third lacks its zone. 256 is one above the byte range, "9:00:00" is one character short,
  // and the fraction 1234567890 has ten digits, one too many.
  const char* cases[] = {
      "",
      "[]",
      R"({"days":31,"start":"09:00:00","end":"17:00:00"})",
      R"({"days":-1,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":256,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":1.5,"start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":"31","start":"09:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"9:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"24:00:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:60:00","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00","end":"17:00:00","zone":3})",
      R"({"days":31,"start":"09:00:00.","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00.1234567890","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00,5","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00.5x","end":"17:00:00","zone":"UTC"})",
      R"({"days":31,"start":"09:00:00.-5","end":"17:00:00","zone":"UTC"})",
  };
  for (const char* text : cases) {
    auto got = working_hours_from_json(text);
    ASSERT_FALSE(got) << text;
    // Only the prefix is compared, so the wording after it can change without breaking this test.
    EXPECT_TRUE(got.error().text().starts_with("working hours: ")) << text;
  }
}

}  // namespace
}  // namespace vorel::calendar::availability
