// Tests of zones read from the system's zone database and from TZif bytes. Expected offsets are
// the published rules of each zone, written out by hand.
#include "core/data/when/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorel::when {
namespace {

// Checks zones from four sources against hand-written answers: names looked up in the system's
// database, fixed offsets, a POSIX rule, and TZif bytes built here. This helper turns calendar
// fields, month counted from 1, into seconds since 1970; the tests use the result either as a real
// moment or as a local wall reading. The byte tests start from a small sound file, change one
// thing and expect the whole file to be refused. Tests by name need a zone database installed on
// the machine.
int64_t utc(int year, int month, int day, int hour = 12, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm));
}

TEST(Zone, OffsetsFollowEachZonesRules) {
  struct Case {
    const char* zone;
    int64_t at;
    int32_t offset;
  };
  const Case cases[] = {
      {"Europe/Berlin", utc(2026, 1, 15), 3600},
      {"Europe/Berlin", utc(2026, 7, 15), 7200},
      // Past the file's table of transitions, the yearly rule carries on.
      {"Europe/Berlin", utc(2100, 1, 15), 3600},
      {"Europe/Berlin", utc(2100, 7, 15), 7200},
      {"America/New_York", utc(2026, 1, 15), -5 * 3600},
      {"America/New_York", utc(2090, 7, 15), -4 * 3600},
      // Southern summer runs over the new year.
      {"Australia/Sydney", utc(2050, 1, 15), 11 * 3600},
      {"Australia/Sydney", utc(2050, 7, 15), 10 * 3600},
      // Ireland's standard time is its summer time; winter is the "daylight" rule.
      {"Europe/Dublin", utc(2060, 1, 15), 0},
      {"Europe/Dublin", utc(2060, 7, 15), 3600},
      {"Asia/Kolkata", utc(2030, 6, 1), 19800},
      {"America/Sao_Paulo", utc(2030, 1, 15), -3 * 3600},
      // Mexico dropped daylight time at the end of 2022.
      {"America/Mexico_City", utc(2021, 7, 15), -5 * 3600},
      {"America/Mexico_City", utc(2026, 7, 15), -6 * 3600},
      {"Etc/UTC", utc(2026, 7, 1), 0},
  };
  for (const auto& c : cases) {
    auto zone = Zone::named(c.zone);
    // Has to stop the test, since the next line dereferences the zone; a wrong offset below only
    // records a failure, so the remaining cases still run.
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(zone->offset_at(c.at), c.offset) << c.zone << " at " << c.at;
  }
}

// A span's offset must hold over all of it, in the table of transitions and under the yearly
// rule after it, for zones north and south and with a winter "daylight" rule.
TEST(Zone, OffsetSpansHoldTheirOffsetThroughout) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Europe/Dublin",
                           "Asia/Kolkata", "America/Mexico_City", "Etc/UTC"}) {
    const auto zone = Zone::named(name);
    ASSERT_TRUE(zone) << name;
    // The step is five days plus 3607 seconds, so each sample falls about an hour later in the day
    // than the one before and the samples do not all sit at the same distance from a change.
    for (int64_t at = utc(1890, 1, 1); at < utc(2400, 1, 1); at += 86400 * 5 + 3607) {
      const auto span = zone->offset_span(at);
      ASSERT_LE(span.from, at) << name << " at " << at;
      ASSERT_LT(at, span.until) << name << " at " << at;
      ASSERT_EQ(span.offset, zone->offset_at(at)) << name << " at " << at;
      // The end is exclusive, so the last moment tested is until - 1. Each bound is halved before
      // adding because the sum of two extreme bounds could overflow 64 bits.
      for (const int64_t inside : {span.from, span.until - 1, span.from / 2 + span.until / 2}) {
        // Halving rounds toward zero, which can push the midpoint out of a very short span: from
        // -4 until -3 gives -2 + -1 = -3, already the end.
        if (inside < span.from || inside >= span.until) continue;
        ASSERT_EQ(zone->offset_at(inside), span.offset) << name << " at " << at << " " << inside;
      }
    }
  }
  // Under the yearly rule a summer runs from one change to the next.
  const auto berlin = Zone::named("Europe/Berlin");
  ASSERT_TRUE(berlin);
  const auto summer = berlin->offset_span(utc(2300, 7, 1));
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_EQ(summer.from, utc(2300, 3, 25, 1));  // last Sunday of March, 01:00 UTC
  EXPECT_EQ(summer.until, utc(2300, 10, 28, 1));
  EXPECT_EQ(Zone::fixed(-3600).offset_span(0).offset, -3600);
}

TEST(Zone, WallTimesAroundChangesReadAsTheFirstOrFormer) {
  struct Case {
    const char* zone;
    int year, month, day, hour, minute;
    int32_t offset;  // the offset the wall time is read with
  };
  const Case cases[] = {
      {"Europe/Berlin", 2026, 1, 15, 9, 0, 3600},
      // Skipped by the spring change: read with winter time, so 02:30 is 03:30 summer time.
      {"Europe/Berlin", 2026, 3, 29, 2, 30, 3600},
      // Repeated in autumn: the first, still summer time.
      {"Europe/Berlin", 2026, 10, 25, 2, 30, 7200},
      {"Europe/Berlin", 2050, 3, 27, 2, 30, 3600},
      {"Europe/Berlin", 2050, 10, 30, 2, 30, 7200},
      {"Australia/Sydney", 2050, 4, 3, 2, 30, 11 * 3600},
      {"Australia/Sydney", 2050, 10, 2, 2, 30, 10 * 3600},
      {"America/New_York", 2090, 3, 12, 2, 30, -5 * 3600},
      {"America/New_York", 2090, 11, 5, 1, 30, -4 * 3600},
      {"Asia/Kolkata", 2030, 6, 1, 9, 0, 19800},
  };
  for (const auto& c : cases) {
    auto zone = Zone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    // The local reading is encoded as if it were UTC, so the true moment is this value minus the
    // offset. Berlin's skipped 02:30 on 29 March 2026 less 3600 is 01:30 UTC, half an hour after
    // the change; the repeated 02:30 on 25 October less 7200 is 00:30 UTC, half an hour before it.
    const int64_t wall = utc(c.year, c.month, c.day, c.hour, c.minute);
    EXPECT_EQ(zone->moment_of(wall), wall - c.offset)
        << c.zone << ' ' << c.year << '-' << c.month << '-' << c.day;
  }
  const auto berlin = Zone::named("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // Berlin lies east of UTC, so taking its offset from the smallest 64-bit value would fall below
  // the range.
  EXPECT_EQ(berlin->moment_of(std::numeric_limits<int64_t>::min()), std::nullopt);
  EXPECT_EQ(Zone::fixed(19800).moment_of(19800), 0);
  EXPECT_EQ(Zone::fixed(-3600).offset_at(0), -3600);
}

TEST(Zone, FixedOffsetsAreAbbreviatedByTheirOffset) {
  // Minutes appear only when they are not zero: 19800 seconds is 5 h 30 min and gives four digits,
  // while a whole hour gives two.
  EXPECT_EQ(Zone::fixed(19800).abbreviation_at(0), "+0530");
  EXPECT_EQ(Zone::fixed(-3600).abbreviation_at(0), "-01");
  EXPECT_EQ(Zone::fixed(0).abbreviation_at(0), "+00");
  // POSIX counts offsets west of UTC as positive, so "-3:30" means three and a half hours east.
  // The angle brackets let the abbreviation hold a sign and digits.
  const auto rule = Zone::posix("<+0330>-3:30");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->abbreviation_at(0), "+0330");
}

// Some of these would lead to a real file if simply joined to the database directory, such as
// "Europe/./Berlin", so the form of the name has to be checked as well as the file's existence.
// "Europe" is a directory, not a zone.
TEST(Zone, OnlyNamesInsideTheZoneDatabase) {
  for (const char* name :
       {"", "/etc/passwd", "../etc/passwd", "Europe/../../etc/passwd", "Europe/./Berlin",
        "Europe/Berlin/", "Europe", "Nowhere/Atlantis", "Europe\\Berlin", "Europe/Berlin\n"}) {
    EXPECT_FALSE(Zone::named(name).has_value()) << name;
  }
}

// --- TZif bytes ---

std::string be(uint64_t v, int width) {
  std::string out;
  // Highest byte first, as TZif stores numbers: be(258, 2) gives the bytes 1 and 2. Bits above the
  // width are dropped, so a negative time cast to unsigned keeps its two's complement form at 4
  // bytes as well as at 8.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The parts of a TZif file, to be written out even when they contradict each other. Entry i of
// index is the type that starts at entry i of times, and selects an entry of offsets. A version of
// 0 means the oldest form, which has 32-bit times and no footer.
struct Tzif {
  char version = '2';
  std::vector<int64_t> times;
  std::vector<uint8_t> index;
  std::vector<int32_t> offsets;
  std::string footer = "\nXXX-3\n";
  uint32_t typecnt_bump = 0;  // added to the real count, to lie about it

  // 44 bytes: the magic, the version, 15 reserved bytes and six counts. The first three counts are
  // zero; the last is 1, for the single NUL that block() writes as its abbreviation text.
  std::string header(std::size_t timecnt, std::size_t typecnt) const {
    return "TZif" + std::string(1, version) + std::string(15, '\0') + be(0, 4) + be(0, 4) +
           be(0, 4) + be(timecnt, 4) + be(typecnt + typecnt_bump, 4) + be(1, 4);
  }
  // The width applies to the transition times alone. Each type takes 6 bytes whatever the width: a
  // 4-byte offset, then a zero daylight flag and a zero index into the abbreviations.
  std::string block(int width) const {
    std::string out;
    for (int64_t t : times) out += be(static_cast<uint64_t>(t), width);
    for (uint8_t i : index) out.push_back(static_cast<char>(i));
    for (int32_t o : offsets) out += be(static_cast<uint32_t>(o), 4) + std::string(2, '\0');
    return out + std::string(1, '\0');
  }
  std::string bytes() const {
    if (version == 0) return header(times.size(), offsets.size()) + block(4);
    // A minimal 32-bit block, then the real data with 64-bit times and the footer.
    return "TZif" + std::string(1, version) + std::string(15, '\0') + be(0, 4) + be(0, 4) +
           be(0, 4) + be(0, 4) + be(1, 4) + be(1, 4) + std::string(7, '\0') +
           header(times.size(), offsets.size()) + block(8) + footer;
  }
};

// Moments before the first transition use type 0, and the transition's own second already uses the
// new type. After the last transition the footer "XXX-3" takes over with three hours east; the
// oldest form has no footer, so there the last type stays in force.
TEST(Zone, TzifTableBeforeAndAtTransitionsThenTheFooterRule) {
  const Tzif good{.times = {1000}, .index = {1}, .offsets = {3600, 7200}};
  auto zone = Zone::from_tzif(good.bytes());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->offset_at(999), 3600);
  EXPECT_EQ(zone->offset_at(1000), 7200);
  EXPECT_EQ(zone->offset_at(1001), 3 * 3600);

  Tzif v1 = good;
  v1.version = 0;
  zone = Zone::from_tzif(v1.bytes());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->offset_at(5000), 7200);
}

TEST(Zone, UnsoundTzifGivesNoZone) {
  const Tzif good{.times = {1000, 2000}, .index = {1, 0}, .offsets = {3600, 7200}};
  // Proves the starting file sound, so that each refusal below comes from the one change made to
  // it.
  ASSERT_TRUE(Zone::from_tzif(good.bytes()));
  struct Case {
    const char* name;
    Tzif tzif;
  };
  std::vector<Case> cases;
  // Works on a copy of the sound file, so changes do not add up from case to case.
  auto with = [&](const char* name, auto change) {
    Tzif t = good;
    change(t);
    cases.push_back({name, t});
  };
  with("unknown version", [](Tzif& t) { t.version = '1'; });
  with("type index past the types", [](Tzif& t) { t.index = {1, 2}; });
  with("transitions out of order", [](Tzif& t) { t.times = {2000, 1000}; });
  with("repeated transition", [](Tzif& t) { t.times = {1000, 1000}; });
  // Exactly 26 hours is already refused: the limit itself is out of range.
  with("offset beyond 26 hours", [](Tzif& t) { t.offsets = {3600, 26 * 3600}; });
  // Times and index are cleared too, so no transition points at a missing type and the count of
  // zero types is what gets refused.
  with("no types", [](Tzif& t) {
    t.times = {};
    t.index = {};
    t.offsets = {};
  });
  // The header then claims 16777217 types of 6 bytes, about 100 MB, while the data holds two; the
  // count must be checked against the bytes present.
  with("more types than the file holds", [](Tzif& t) { t.typecnt_bump = 0xFFFFFF; });
  with("footer without its last line break", [](Tzif& t) { t.footer = "\nCET-1"; });
  with("footer without its first line break", [](Tzif& t) { t.footer = "CET-1\n"; });
  with("no footer at all", [](Tzif& t) { t.footer = ""; });
  for (const char* rule :
       {"CET", "C-1", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J366,J1", "CET-1CEST,M3.5.0/168,M10.5.0", "CET-27",
        "<+05>-5x", "<>-5", "CET-1CEST,M3.5.0,M10.5.0/3 "}) {
    with("unreadable footer rule", [&](Tzif& t) { t.footer = "\n" + std::string(rule) + "\n"; });
  }
  for (const auto& c : cases) {
    EXPECT_FALSE(Zone::from_tzif(c.tzif.bytes()).has_value()) << c.name << ' ' << c.tzif.footer;
  }
}

TEST(Zone, EveryCutOfARealZoneFileIsRefused) {
  const char* dir = std::getenv("TZDIR");
  std::ifstream file(std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/Europe/Berlin",
                     std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened reads as an empty string, and the loop below would then pass
  // without checking anything.
  ASSERT_GT(data.size(), 100u);
  ASSERT_TRUE(Zone::from_tzif(data));
  // Stops one short of the full size, so the longest cut lacks just the final byte.
  for (std::size_t n = 0; n < data.size(); ++n) {
    ASSERT_FALSE(Zone::from_tzif(std::string_view(data).substr(0, n)).has_value()) << n;
  }
}

}  // namespace
}  // namespace vorel::when
