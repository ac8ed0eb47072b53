// Tests of the local zone lookup.
#include "core/data/calendar/tz/tz.h"

#include "core/data/calendar/tz/abbreviation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/data/when/zone.h"
#include "tests/support/calendar_times.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace vorel::calendar::tz {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv changes the environment.
    if (const char* old = std::getenv("TZ")) old_ = old;
    // Null unsets TZ, while an empty string would set it to empty. `here_zone` passes over both
    // and goes on to the link.
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at all, so the destructor unsets it again instead of leaving it set
  // to an empty string.
  std::optional<std::string> old_;
};

using model::Date;
using model::Instant;
using model::WallTime;
using model::Zone;

// Looks a zone up for tests that need it to exist. A missing name is recorded as a failure but
// does not stop the test, which goes on with a default Zone.
Zone zone_named(std::string_view name) {
  auto z = named(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(Zone());
}

// "2024-03-10T02:30:00" as a wall time.
WallTime wall_of(std::string_view text) {
  // Fields are cut at fixed columns (year at 0, month at 5, day at 8, hour at 11, minute at 14,
  // second at 17), so the text needs a four-digit year and two digits for each other field. The
  // separators are not checked.
  auto number = [&](size_t at, size_t n) { return std::stoll(std::string(text.substr(at, n))); };
  const auto date = Date::from_ymd(number(0, 4), number(5, 2), number(8, 2));
  EXPECT_TRUE(date) << text;
  return *WallTime::from_fields(date.value_or(Date{}), number(11, 2), number(14, 2), number(17, 2));
}

// One expected conversion: `seconds` counts from 1970-01-01T00:00:00Z to the instant at which the
// zone's clock shows `wall`.
struct OracleCase {
  std::string zone;
  std::string wall;
  int64_t seconds;
};

// Written by tests/calendar/zone_oracle.py (Python's zoneinfo, fold=0): in a fold the first of
// the two instants, in a gap the offset in force before the change.
const std::vector<OracleCase>& oracle_table() {
  // Row order matters, since the test that runs the script compares its output row by row. As a
  // worked row, New York's skipped 02:30 on 2024-03-10 is read at -5 hours, giving 07:30 UTC, or
  // 1710055800. Apia skipped the whole of 2011-12-30, so its noon is read at the earlier -10 hours
  // and gives 22:00 UTC that day.
  static const std::vector<OracleCase> table = {
      {"America/New_York", "2024-03-10T02:30:00", 1710055800},
      {"America/New_York", "2024-11-03T01:30:00", 1730611800},
      {"America/New_York", "2024-07-01T12:00:00", 1719849600},
      {"America/New_York", "1850-06-01T12:00:00", -3773718238},
      {"America/New_York", "2100-07-04T12:00:00", 4118400000},
      {"Australia/Lord_Howe", "2024-10-06T02:15:00", 1728143100},
      {"Australia/Lord_Howe", "2024-04-07T01:45:00", 1712414700},
      {"Australia/Lord_Howe", "2024-01-15T12:00:00", 1705280400},
      {"Europe/Amsterdam", "2026-03-29T02:30:00", 1774747800},
      {"Europe/Amsterdam", "2026-10-25T02:30:00", 1792888200},
      {"Europe/Amsterdam", "1000-01-01T00:00:00", -30610225172},
      {"Europe/London", "1970-01-01T00:00:00", -3600},
      {"Europe/Dublin", "2024-01-15T12:00:00", 1705320000},
      {"Europe/Berlin", "2400-03-26T02:30:00", 13576815000},
      {"Australia/Sydney", "2025-04-06T02:30:00", 1743867000},
      {"Australia/Sydney", "2025-10-05T02:30:00", 1759595400},
      {"America/Sao_Paulo", "2018-11-04T00:30:00", 1541302200},
      {"America/Sao_Paulo", "2019-02-16T23:30:00", 1550367000},
      {"Pacific/Auckland", "2024-09-29T02:30:00", 1727533800},
      {"Pacific/Chatham", "2024-04-07T02:50:00", 1712408700},
      {"Pacific/Apia", "2011-12-30T12:00:00", 1325282400},
      {"Asia/Kolkata", "2024-06-01T09:00:00", 1717212600},
      {"Asia/Kathmandu", "1986-01-01T00:10:00", 504902400},
      {"Asia/Tehran", "2021-03-22T00:30:00", 1616360400},
      {"Africa/Casablanca", "2024-03-20T12:00:00", 1710936000},
      {"Antarctica/Troll", "2024-03-31T01:30:00", 1711848600},
      {"America/St_Johns", "2024-11-03T01:30:00", 1730606400},
      {"Etc/GMT-9", "2024-01-01T00:00:00", 1704034800},
      {"Pacific/Kiritimati", "9999-12-31T10:00:00", 253402200000},
      {"America/Santiago", "2050-09-04T00:30:00", 2545878600},
  };
  return table;
}

// The round trip compares instants and not wall times, because a skipped wall time is never shown:
// New York's 02:30 on 2024-03-10 comes back as 03:30, yet both read as 07:30 UTC. It also needs
// each row to hold the first instant of a repeated time, as a second one would read back as the
// first.
TEST(CalendarZones, WallTimesGiveTheOraclesInstants) {
  for (const auto& c : oracle_table()) {
    const Zone zone = zone_named(c.zone);
    const Instant at = instant(wall_of(c.wall), zone);
    EXPECT_EQ(at.seconds, c.seconds) << c.zone << " " << c.wall;
    // Seen in its zone again, the instant shows a wall time that reads back to it.
    EXPECT_EQ(instant(wall(at, zone, zone), zone), at) << c.zone << " " << c.wall;
  }
}

// Lord Howe shows both rules with a half-hour change. The skipped 02:15 is read at the earlier
// +10:30, giving 15:45 UTC, when the clock, now at +11, shows 02:45. The repeated 01:45 could be
// 14:45 UTC at +11 or 15:15 UTC at +10:30, and the earlier wins.
TEST(CalendarZones, FoldsGiveTheFirstInstantGapsTheOffsetBefore) {
  const Zone new_york = zone_named("America/New_York");
  const Zone lord_howe = zone_named("Australia/Lord_Howe");
  struct Case {
    Zone zone;
    const char* wall;
    const char* utc;    // the instant
    const char* shown;  // the zone's clock at that instant
  } cases[] = {
      {new_york, "2024-03-10T02:30:00", "2024-03-10T07:30:00", "2024-03-10T03:30:00"},
      {new_york, "2024-11-03T01:30:00", "2024-11-03T05:30:00", "2024-11-03T01:30:00"},
      {new_york, "2024-07-01T12:00:00", "2024-07-01T16:00:00", "2024-07-01T12:00:00"},
      // Lord Howe moves its clock by half an hour.
      {lord_howe, "2024-10-06T02:15:00", "2024-10-05T15:45:00", "2024-10-06T02:45:00"},
      {lord_howe, "2024-04-07T01:45:00", "2024-04-06T14:45:00", "2024-04-07T01:45:00"},
  };
  for (const auto& c : cases) {
    const Instant at = instant(wall_of(c.wall), c.zone);
    // `utc` has the same text form as `wall` but is read with no offset, so the expected instant
    // does not depend on the zone code under test.
    EXPECT_EQ(at, Instant::at_utc(wall_of(c.utc))) << c.wall;
    EXPECT_EQ(wall(at, c.zone, c.zone), wall_of(c.shown)) << c.wall;
  }
}

// An instant as a wall time reads back as that instant: in the second pass of a repeated hour the
// zone's wall time would read as the first, so UTC names it.
TEST(CalendarZones, LocalTimesReadBackAsTheirInstant) {
  struct Case {
    const char* zone;  // "" for floating, read in Berlin
    const char* utc;
    const char* wall;
    const char* named;  // the zone the result names
  } cases[] = {
      {"Europe/Berlin", "2025-10-26T00:30:00", "2025-10-26T02:30:00", "Europe/Berlin"},
      {"Europe/Berlin", "2025-10-26T01:00:00", "2025-10-26T01:00:00", "UTC"},
      {"Europe/Berlin", "2025-10-26T01:59:59", "2025-10-26T01:59:59", "UTC"},
      {"Europe/Berlin", "2025-10-26T02:00:00", "2025-10-26T03:00:00", "Europe/Berlin"},
      {"Europe/Berlin", "2025-03-30T01:00:00", "2025-03-30T03:00:00", "Europe/Berlin"},
      {"", "2025-10-26T01:30:00", "2025-10-26T01:30:00", "UTC"},
      {"", "2025-10-26T00:30:00", "2025-10-26T02:30:00", ""},
      {"Australia/Lord_Howe", "2025-04-05T14:45:00", "2025-04-06T01:45:00", "Australia/Lord_Howe"},
      {"Australia/Lord_Howe", "2025-04-05T15:15:00", "2025-04-05T15:15:00", "UTC"},
  };
  // Serves as the `here` zone, which `local` uses only for the cases whose own zone is floating.
  const Zone berlin = zone_named("Europe/Berlin");
  for (const auto& c : cases) {
    const Zone zone = *c.zone ? zone_named(c.zone) : Zone::floating();
    const Instant at = Instant::at_utc(wall_of(c.utc));
    // At 01:00 UTC on 2025-10-26 Berlin's clock shows 02:00 for the second time. Reading 02:00
    // back gives 00:00 UTC, which is not the instant asked for, so the answer is 01:00 in UTC. At
    // 02:00 UTC the clock shows 03:00, which occurs once, so Berlin stays.
    const model::Local got = local(at, zone, berlin);
    EXPECT_EQ(got.wall, wall_of(c.wall)) << c.zone << " " << c.utc;
    // A floating zone's name is empty, so the floating case outside the repeated hour also checks
    // that the result stays floating and does not turn into Berlin.
    EXPECT_EQ(got.zone.name(), c.named) << c.zone << " " << c.utc;
    EXPECT_EQ(got.instant(berlin), at) << c.zone << " " << c.utc;
  }
}

// Offsets are remembered between calls; asking many zones in turn, across their changes, must
// give what each zone's rules give on their own.
TEST(CalendarZones, ZonesAskedInTurnKeepTheirOwnOffsets) {
  // Seven zones are more than the four entries `held_spans` keeps for a thread, so entries are
  // replaced throughout the run and a mix-up between zones would show.
  const char* names[] = {"America/New_York", "Europe/Amsterdam", "Australia/Lord_Howe",
                         "Europe/Dublin",    "Asia/Kolkata",     "America/Sao_Paulo",
                         "Pacific/Auckland"};
  // Each zone is paired with rules read separately through `when::Zone`. Those answers do not pass
  // through `held_spans`, which makes them a fair reference.
  std::vector<std::pair<Zone, when::Zone>> zones;
  for (const char* name : names) {
    const auto rules = when::Zone::named(name);
    // An assertion that ends the test, because the rules are dereferenced just below.
    ASSERT_TRUE(rules) << name;
    zones.emplace_back(zone_named(name), *rules);
  }
  // The bounds are wall times counted in seconds as if they were UTC. They take in all of 2024 to
  // 2026, with a few days on either side.
  const int64_t first = Instant::at_utc(wall_of("2023-12-30T00:00:00")).seconds;
  const int64_t last = Instant::at_utc(wall_of("2027-01-02T00:00:00")).seconds;
  // A step of 1170 seconds is 19.5 minutes, shorter than Lord Howe's half-hour change, so no
  // skipped or repeated stretch can fall between two steps.
  for (int64_t local = first; local < last; local += 1170) {
    const WallTime w = Instant{local, 0}.utc();
    for (std::size_t i = 0; i < zones.size(); ++i) {
      // Rotates the order in which zones are asked. 1170 leaves a remainder of 1 when divided by
      // 7, so each step starts one zone further on than the last, and the entry replaced in
      // `held_spans` is not tied to one fixed order.
      const std::size_t k = (i + static_cast<std::size_t>(local)) % zones.size();
      const auto& [zone, rules] = zones[k];
      const Instant at = instant(w, zone);
      // Fails at the first mismatch; with about 81,000 steps of seven zones, going on could bury
      // the first wrong answer under repeats.
      ASSERT_EQ(at.seconds, rules.moment_of(local)) << names[k] << " " << local;
      ASSERT_EQ(offset_at(at, zone), rules.offset_at(at.seconds)) << names[k] << " " << local;
    }
  }
}

// The oracle script run again gives the table above, so the table stays Python's answer.
TEST(CalendarZones, PythonZoneinfoAgreesWithTheTable) {
  const auto script = vorel::testing::source_root() / "tests/calendar/zone_oracle.py";
  if (!std::filesystem::exists("/usr/bin/python3")) {
    VOREL_PEER_MISSING("python3, the zone oracle, is not installed");
  }
  // The single quotes keep a path with spaces as one argument. Sending the error output to the
  // same pipe puts a Python error message into `out`, where the failed read below prints it.
  const std::string command = "/usr/bin/python3 '" + script.string() + "' 2>&1";
  // `pclose` is the deleter, so the pipe is closed on each way out of the test, including a failed
  // assertion. A unique_ptr does not call its deleter when `popen` returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  std::istringstream lines(out);
  for (const auto& c : oracle_table()) {
    std::string zone, wall_text;
    int64_t seconds = 0;
    // Each row is three words separated by white space, which works because neither zone names nor
    // wall times contain spaces. A short read ends the test, as later rows would no longer line up
    // with the table.
    ASSERT_TRUE(lines >> zone >> wall_text >> seconds) << out;
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(wall_text, c.wall);
    EXPECT_EQ(seconds, c.seconds) << c.zone << " " << c.wall;
  }
  // Any word left after the last row means the script has grown without the table.
  std::string rest;
  EXPECT_FALSE(lines >> rest) << "the script has cases the table lacks";
}

TEST(CalendarZones, OffsetsBeyondTheDatabaseRepeatEveryFourHundredYears) {
  const Zone new_york = zone_named("America/New_York");
  const auto summer = wall_of("2024-07-01T12:00:00");
  auto far = summer;
  // 12024 lies 25 cycles of 400 years after 2024, so dates and weekdays match. `into_rules_range`
  // takes off 19 cycles (7600 years) and looks the offset up in 4424, where the yearly rule still
  // gives summer time.
  far.date.year = 12024;
  // The difference is UTC minus wall time, so it is positive for a zone west of UTC: four hours in
  // New York's summer.
  EXPECT_EQ(instant(far, new_york).seconds - Instant::at_utc(far).seconds, 4 * 3600);
  // Here `into_rules_range` adds 20 cycles (8000 years), which lands in year 24, long before the
  // zone's first change.
  far.date.year = -7976;
  // Before the zone's rules: local mean time, 4:56:02 behind.
  EXPECT_EQ(instant(far, new_york).seconds - Instant::at_utc(far).seconds, 4 * 3600 + 56 * 60 + 2);
}

TEST(CalendarZones, ConversionsAtTheEndsOfTheRangeStayInIt) {
  const Zone new_york = zone_named("America/New_York");
  const Zone tokyo = zone_named("Asia/Tokyo");
  const WallTime last =
      *WallTime::from_fields(*Date::from_ymd(model::kLastYear, 12, 31), 23, 30, 0);
  const WallTime first = *WallTime::from_fields(*Date::from_ymd(model::kFirstYear, 1, 1), 0, 30, 0);
  // 23:30 in New York on the last day is already the next day in UTC, beyond the last instant, so
  // the result is held there. Tokyo's 00:30 on the first day falls off the other end in the same
  // way.
  EXPECT_EQ(instant(last, new_york), model::kLatestInstant);
  EXPECT_EQ(instant(first, tokyo), model::kEarliestInstant);
  // Tokyo is ahead of UTC, so its clock would show a day past the last date; New York, behind UTC,
  // would show one before the first. Both wall times are held to the ends.
  EXPECT_EQ(wall(model::kLatestInstant, tokyo, tokyo), model::kLatestInstant.utc());
  EXPECT_EQ(wall(model::kEarliestInstant, new_york, new_york), model::kEarliestInstant.utc());
  // The last instant includes 999999999 nanoseconds, so the whole of the final second is within
  // the range.
  EXPECT_EQ(model::kLatestInstant.utc(),
            *WallTime::from_fields(*Date::from_ymd(262142, 12, 31), 23, 59, 59, 999999999));
  EXPECT_EQ(model::kEarliestInstant.utc(),
            *WallTime::from_fields(*Date::from_ymd(-262143, 1, 1), 0, 0, 0));
}

// Where several cities are listed, the first that ends a zone name decides, hence Amsterdam and
// not Berlin. "GMT+9" becomes Etc/GMT-9 because those names count hours west of UTC. Eastern Time
// with -04:00 matches no Windows entry's offset, so `resolve` yields a fixed offset, which `zone`
// turns into no answer.
TEST(CalendarZones, ZoneNamesAsProducersWriteThem) {
  struct Case {
    const char* text;
    const char* zone;  // "" for none
  } cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {" \"Europe/Paris\" ", "Europe/Paris"},
      {"europe/paris", ""},
      {"gmt", "UTC"},
      {"Z", "UTC"},
      {"", ""},
      {"\"\"", ""},
      {"Nowhere/Special", ""},
      {"/mozilla.org/20050126_1/Europe/Berlin", "Europe/Berlin"},
      {"/softwarestudio.org/Olson_20011030_5/America/New_York", "America/New_York"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Eastern Standard Time", "America/New_York"},
      {"India Standard Time", "Asia/Kolkata"},
      {"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "Europe/Amsterdam"},
      {"(GMT+01.00) Brussels / Copenhagen / Madrid / Paris", "Europe/Brussels"},
      {"GMT+9", "Etc/GMT-9"},
      {"UTC-03:00", "Etc/GMT+3"},
      {"GMT+05:30", ""},  // a fixed offset, no zone
      // Windows display names as Outlook writes them: the zone of that Windows name.
      {"(UTC-05:00) Eastern Time (US & Canada)", "America/New_York"},
      {"(GMT-05:00) eastern time (us & canada)", "America/New_York"},
      {"(UTC-06:00) Central Time (US & Canada)", "America/Chicago"},
      // The name with another offset is not that zone.
      {"(UTC-04:00) Eastern Time (US & Canada)", ""},
      // A rule written for a zone a calendar defines is not a zone of the database.
      {"<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2", ""},
  };
  for (const auto& c : cases) {
    const auto z = zone(c.text);
    // No answer is compared as an empty string, the form the table uses for "none".
    EXPECT_EQ(z ? std::string(z->name()) : std::string(), c.zone) << c.text;
  }
}

TEST(CalendarZones, TheResolverAlsoAnswersFloatingAndFixedOffsets) {
  // 5 * 3600 + 30 * 60 = 19800. Only whole hours become Etc/GMT zones, so this stays a fixed
  // offset. In "UTC-0330" the four digits split into 03 and 30, giving -12600.
  EXPECT_EQ(resolve("GMT+05:30"), Resolved(FixedOffset{19800}));
  EXPECT_EQ(resolve("UTC-0330"), Resolved(FixedOffset{-12600}));
  // Neither a city nor a Windows display name matches, so only the offset in the brackets is left.
  // It remains a FixedOffset although it is a whole number of hours, because `display_name` does
  // not map offsets to Etc/GMT zones.
  EXPECT_EQ(resolve("(UTC-05:00) Made Up Time"), Resolved(FixedOffset{-18000}));
  EXPECT_EQ(resolve("floating"), Resolved(Floating{}));
  EXPECT_EQ(resolve("GMT+9"), Resolved(zone_named("Etc/GMT-9")));
  EXPECT_FALSE(resolve("no zone at all"));
}

// A zone a calendar defines by its own rule: named by the rule, read by it, found again by it.
TEST(CalendarZones, ZonesDefinedByARuleFollowIt) {
  // Standard time is five hours behind UTC and summer time four. Summer time runs from the first
  // Sunday of April to the last Sunday of October, changing at 02:00: 7 April and 27 October in
  // 2024. On 20 March New York has already changed its clocks and this zone has not, so the first
  // case tells the two apart.
  const std::string rule = "<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2";
  const auto old_us = named(rule);
  ASSERT_TRUE(old_us);
  EXPECT_EQ(old_us->name(), rule);
  // The second lookup finds the rule in `by_name` and returns the same index; a second definition
  // would have received a new one and compared unequal.
  EXPECT_EQ(named(rule), old_us);
  EXPECT_FALSE(in_database(*old_us));
  EXPECT_TRUE(in_database(zone_named("America/New_York")));
  struct Case {
    const char* wall;
    const char* utc;
  } cases[] = {
      {"20240320T120000", "20240320T170000"},  // still standard time
      {"20240407T013000", "20240407T063000"},
      {"20240407T023000", "20240407T073000"},  // skipped: read with the offset before
      {"20240710T120000", "20240710T160000"},
      {"20241027T013000", "20241027T053000"},  // shown twice: the first
      {"20241030T120000", "20241030T170000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instant(vorel::testing::cal_wall(c.wall), *old_us), vorel::testing::cal_utc(c.utc))
        << c.wall;
  }
  // A calendar cannot make the program define zones by naming rules as TZIDs.
  EXPECT_FALSE(resolve("<+0123>-1:23"));
  // The order of these checks matters: `resolve` knows the rule only after `named` has defined it.
  // Definitions last as long as the process, so an earlier test defining this same rule would make
  // the refusal above fail.
  ASSERT_TRUE(named("<+0123>-1:23"));
  EXPECT_EQ(resolve("<+0123>-1:23"), Resolved(*named("<+0123>-1:23")));
  // Month 13 does not exist and "<nothing" is no complete rule. Both open with "<" and so reach
  // `define`, which stores nothing when the rule cannot be read.
  EXPECT_FALSE(named("<-0500>5<-0400>4,M13.1.0,M10.5.0"));
  EXPECT_FALSE(named("<nothing"));
}

// Abbreviations come from the zone files, on both sides of each change: the table's years, the
// footer rule's years after it, and zones a calendar defined.
TEST(CalendarZones, AbbreviationsFollowTheChanges) {
  // Most zones with a change have a pair of instants one second apart. Amsterdam goes to summer
  // time at 01:00:00 UTC, so 00:59:59 must still give CET, which pins the change to the exact
  // second.
  struct Case {
    const char* zone;
    const char* utc;
    const char* expected;
  } cases[] = {
      {"Europe/Amsterdam", "20260329T005959", "CET"},
      {"Europe/Amsterdam", "20260329T010000", "CEST"},
      {"Europe/Amsterdam", "20261025T005959", "CEST"},
      {"Europe/Amsterdam", "20261025T010000", "CET"},
      {"America/Los_Angeles", "20260308T095959", "PST"},
      {"America/Los_Angeles", "20260308T100000", "PDT"},
      {"Europe/London", "20260701T120000", "BST"},
      {"America/Sao_Paulo", "20260701T120000", "-03"},
      {"Asia/Kolkata", "20260101T000000", "IST"},
      {"UTC", "20260701T120000", "UTC"},
      // Past the table: the footer's rule names them.
      {"Europe/Berlin", "24000701T120000", "CEST"},
      {"Europe/Berlin", "24001201T120000", "CET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abbreviation(vorel::testing::cal_utc(c.utc), zone_named(c.zone)), c.expected)
        << c.zone << " " << c.utc;
  }
  // Works whether or not another test has defined this rule already, since `named` returns the
  // existing zone or adds it.
  const auto old_us = named("<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2");
  ASSERT_TRUE(old_us);
  // The zone has no file, so its abbreviations are the texts between the angle brackets of the
  // rule.
  EXPECT_EQ(abbreviation(vorel::testing::cal_utc("20240710T120000"), *old_us), "-0400");
  EXPECT_EQ(abbreviation(vorel::testing::cal_utc("20241201T120000"), *old_us), "-0500");
  EXPECT_EQ(abbreviation(vorel::testing::cal_utc("20240710T120000"), Zone::floating()), "");
}

TEST(CalendarZones, InstantsPutTogetherOutsideTheRangeAreHeldToIt) {
  const Zone new_york = zone_named("America/New_York");
  // Braces build the Instant without a range check, so values far outside the calendar are
  // possible. `wall` and `offset_at` clamp before doing any arithmetic; adding New York's negative
  // offset to INT64_MIN would overflow.
  const Instant beyond{INT64_MAX, 0};
  const Instant before{INT64_MIN, 0};
  EXPECT_EQ(beyond.utc(), model::kLatestInstant.utc());
  EXPECT_EQ(before.utc(), model::kEarliestInstant.utc());
  EXPECT_EQ(wall(beyond, new_york, new_york), wall(model::kLatestInstant, new_york, new_york));
  EXPECT_EQ(offset_at(before, new_york), offset_at(model::kEarliestInstant, new_york));
}

TEST(CalendarZones, NamesAreSortedAndExact) {
  const auto& all = names();
  // Guards the sort check below, which an empty list from a missing zone database would pass.
  ASSERT_GT(all.size(), 300u);
  // `named` searches with a binary search and a Zone is an index into this list, so lookups depend
  // on the order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Asia/Calcutta and US/Eastern are aliases. An exact lookup keeps the name that was asked for;
  // only the Windows name lookups in `resolve` and `display_name` move on to the zone behind an
  // alias.
  for (std::string_view name : {"UTC", "Europe/Amsterdam", "Asia/Calcutta", "US/Eastern"}) {
    EXPECT_EQ(zone_named(name).name(), name);
  }
  // Some systems keep a "localtime" entry in the zone folder, and `database` leaves it out because
  // it names no particular zone.
  EXPECT_FALSE(named("localtime"));
}

TEST(CalendarTz, TzVariableWins) {
  ScopedTz tz("Europe/Paris");
  EXPECT_EQ(here(), "Europe/Paris");
}

TEST(CalendarTz, LeadingColonIsDropped) {
  ScopedTz tz(":America/New_York");
  EXPECT_EQ(here(), "America/New_York");
}

TEST(CalendarTz, TzVariableIsReadAsAZoneName) {
  {
    // Lower case is accepted for UTC and GMT alone; other names must match letter for letter.
    ScopedTz tz("utc");
    EXPECT_EQ(here(), "UTC");
  }
  {
    ScopedTz tz("::Asia/Tokyo");
    EXPECT_EQ(here_zone(), zone_named("Asia/Tokyo"));
  }
  {
    // A name no zone has is passed over: the system's zone, never the bad name.
    ScopedTz tz("Nowhere/Special");
    // The result depends on the machine running the test, so it can only be checked for being a
    // real zone and not the bad name.
    EXPECT_NE(here(), "Nowhere/Special");
    EXPECT_TRUE(named(here()));
  }
}

TEST(CalendarTz, TheLinkNamesTheZoneWhenTzDoesNot) {
  // The process id in the folder name keeps test runs going on at the same time from sharing
  // links.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vorel-tz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* tz;      // null: unset
    const char* target;  // null: no link
    const char* zone;
  } cases[] = {
      {"Nowhere/Special", "/var/db/timezone/zoneinfo/Europe/Amsterdam", "Europe/Amsterdam"},
      {nullptr, "/usr/share/zoneinfo/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {nullptr, "America/New_York", "America/New_York"},  // no "zoneinfo/": the whole target
      {nullptr, "/usr/share/zoneinfo/Nowhere/Special", "UTC"},
      {nullptr, nullptr, "UTC"},
      {"", nullptr, "UTC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh link name for each case, as `create_symlink` fails when the path already exists.
    const auto link = dir / ("localtime" + std::to_string(n++));
    // The targets need not exist, because `here_zone` reads the link's text without following it.
    // A null target leaves no link, so the read fails and the answer is UTC.
    if (c.target) std::filesystem::create_symlink(c.target, link);
    EXPECT_EQ(here_zone(c.tz, link.string()).name(), c.zone) << (c.target ? c.target : "");
  }
  std::filesystem::remove_all(dir);
}

TEST(CalendarTz, WithoutTzAZoneIsAlwaysNamed) {
  ScopedTz tz(nullptr);
  // `here` puts "UTC" in place of a floating zone, so the name is not empty even on a system
  // without a zone database.
  EXPECT_FALSE(here().empty());
}

TEST(CalendarTz, ZoneNamesComeFromZoneinfoPaths) {
  struct Case {
    std::string path;
    std::string zone;
  };
  const Case cases[] = {
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"../usr/share/zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/var/db/timezone/zoneinfo/Europe/Amsterdam", "Europe/Amsterdam"},
      {"/a/zoneinfo/b/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"/etc/timezone-file", ""},
  };
  // The last "zoneinfo/" in the path is the one that counts, so a folder of that name higher up
  // does no harm, and a "posix/" directly after it is dropped.
  for (const auto& c : cases) EXPECT_EQ(zone_of_path(c.path), c.zone) << c.path;
}

}  // namespace
}  // namespace vorel::calendar::tz
