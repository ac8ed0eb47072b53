/*
 * Checks repeat rules at three levels: reading the text into a Rule, stepping through Instances,
 * and expanding a whole series inside a time window. The parsing tests compare complete rules or
 * single parts, and the iterator test feeds the parsed parts to Instances::build and joins what
 * next() gives into one string. The last two tests build an EventData and call expand, which also
 * brings in DTSTART, exclusions and time zones. One takes its expected starts from a fixed table,
 * the other from a Python script run as a separate process.
 */
#include "core/data/calendar/recur/rule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/tz/tz.h"
#include "tests/support/calendar_times.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::EventData;
using model::Local;
using model::Span;
using model::WallTime;
using model::Zone;
using vorel::testing::cal_text;
using vorel::testing::cal_wall;
using vorel::testing::cal_zone;
using vorel::testing::command_output;

// Parts with unknown names, the RSCALE and SKIP parts, and a piece without "=" such as "loose" are
// ignored rather than refused. The "RRULE:" prefix may be present or absent.
TEST(RecurRule, ReadsNamesAndValuesInAnyCaseAndDropsWhatItDoesNotKeep) {
  const auto tuesdays = Rule::parse("RRULE:FREQ=WEEKLY;BYDAY=TU");
  ASSERT_TRUE(tuesdays);
  EXPECT_EQ(tuesdays->rule.freq, Freq::Weekly);
  // Weekdays count from Monday as 0, so TU is 1, and ordinal 0 stands for every Tuesday.
  EXPECT_EQ(tuesdays->rule.by_day, (std::vector<WeekdayNum>{{1, 0}}));
  EXPECT_FALSE(tuesdays->until);
  for (const char* same :
       {"freq=weekly;byday=tu", "  freq = weekly ; byday = tu ; loose ",
        "FREQ=WEEKLY;X-NAME=1;BYDAY=TU;RSCALE=GREGORIAN;SKIP=OMIT;BYSOMETHING=1"}) {
    // Compares the whole Rule, so a dropped part that left a trace in any field would fail here,
    // not only a wrong frequency or weekday.
    EXPECT_EQ(Rule::parse(same), tuesdays) << same;
  }
  const auto daily = Rule::parse("FREQ=DAILY;X-EXTRA=yes;UNTIL=20250301");
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->rule.freq, Freq::Daily);
  EXPECT_EQ(daily->until, (Until{Until::Date{*Date::from_ymd(2025, 3, 1)}}));

  // The repeats are deliberate. BYMONTHDAY=15,-1,1,15 must come out sorted with one 15, while
  // BYDAY must keep its written order and both plain MO entries.
  const auto lists =
      Rule::parse("FREQ=MONTHLY;BYMONTHDAY=15,-1,1,15;BYDAY=-1FR,MO,+2TU,MO;WKST=su");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->rule.by_month_day, (std::vector<int8_t>{-1, 1, 15}));
  EXPECT_EQ(lists->rule.by_day, (std::vector<WeekdayNum>{{4, -1}, {0, 0}, {1, 2}, {0, 0}}));
  EXPECT_EQ(lists->rule.week_start, 6);
}

// When UNTIL occurs twice the later one replaces the earlier even if its kind differs: the fourth
// case starts with a date and ends as a UTC time.
TEST(RecurRule, UntilKeepsDateFloatingAndUtcApartAndTheLastOneCounts) {
  // All cases share this wall time, so only the kind held in Until can tell a floating end from a
  // UTC one.
  const WallTime wall = cal_wall("20250301T093000");
  struct Case {
    const char* text;
    std::optional<Until> until;
  } cases[] = {
      {"FREQ=DAILY;UNTIL=20250301T093000", Until{Until::Floating{wall}}},
      {"FREQ=DAILY;UNTIL=20250301T093000Z", Until{Until::Utc{wall}}},
      {"FREQ=DAILY;UNTIL=20250301T093000z", Until{Until::Utc{wall}}},
      {"FREQ=DAILY;UNTIL=20240101;UNTIL=20250301T093000Z", Until{Until::Utc{wall}}},
  };
  for (const auto& c : cases) {
    const auto rule = Rule::parse(c.text);
    ASSERT_TRUE(rule) << c.text;
    EXPECT_EQ(rule->until, c.until) << c.text;
  }
  // A known part with a bad value refuses the whole rule, unlike an unknown part, which is
  // skipped. 20250230 has the right shape but is no calendar day, hours end at 23, and 0MO is
  // refused although a stored ordinal of 0 is how a plain MO is kept. A missing FREQ and an empty
  // text are refused too.
  for (const char* bad : {"FREQ=DAILY;UNTIL=soon", "FREQ=DAILY;UNTIL=20250230", "BYDAY=MO",
                          "FREQ=FORTNIGHTLY", "FREQ=DAILY;BYHOUR=24", "FREQ=DAILY;COUNT=-1",
                          "FREQ=MONTHLY;BYDAY=0MO", "FREQ=DAILY;BYHOUR=", ""}) {
    EXPECT_FALSE(Rule::parse(bad)) << bad;
  }
}

// The iterator gives what the rule produces: a Monday start of a Tuesday rule is no instance and
// is not counted (the expansion adds DTSTART itself); UNTIL is inclusive.
TEST(RecurRule, InstancesAreOnlyWhatTheRuleProduces) {
  struct Case {
    const char* rule;
    const char* until;
    const char* expected;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=TU;COUNT=3", nullptr, "20240507T090000 20240514T090000 20240521T090000"},
      {"FREQ=DAILY", "20240508T090000", "20240506T090000 20240507T090000 20240508T090000"},
      {"FREQ=MONTHLY;BYMONTHDAY=31;COUNT=2", nullptr, "20240531T090000 20240731T090000"},
  };
  // The start, 6 May 2024, is a Monday, so the Tuesday rule first gives 7 May and its COUNT=3 runs
  // to 21 May. For BYMONTHDAY=31 June has no such day and is passed over without using up the
  // count, so the second instance is 31 July.
  for (const auto& c : cases) {
    const auto rule = Rule::parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    // Instances takes UNTIL as a wall time apart from the rule's parts, so the caller has to
    // supply it. A null in the table leaves the end to COUNT.
    std::optional<WallTime> until;
    if (c.until != nullptr) until = cal_wall(c.until);
    // The 2030 limit only bounds the work; each of these rules ends by COUNT or UNTIL long before
    // it.
    auto it = Instances::build(rule->rule, cal_wall("20240506T090000"), until,
                               cal_wall("20300101T000000"));
    ASSERT_TRUE(it) << c.rule;
    // Joining every instance into one string checks number, order and values at once, and an
    // instance too many shows up in the failure text.
    std::string got;
    while (const auto wall = it->next()) got += (got.empty() ? "" : " ") + cal_text(*wall);
    EXPECT_EQ(got, c.expected) << c.rule;
  }
  // This text reads as a rule, yet build refuses it because BYWEEKNO is combined with a monthly
  // frequency. A successful parse therefore does not promise that a rule can be iterated, and
  // callers must check both results.
  const auto yearly_week = Rule::parse("FREQ=MONTHLY;BYWEEKNO=1");
  ASSERT_TRUE(yearly_week);
  EXPECT_FALSE(Instances::build(yearly_week->rule, cal_wall("20240506T090000"), std::nullopt,
                                cal_wall("20300101T000000")));
}

// RFC 5545's examples of repeat rules, all with DTSTART in America/New_York. Expected starts are
// the New York wall times, dates alone at the start's own time.
struct RfcExample {
  const char* start;
  const char* rule;
  const char* expected;   // the first starts, separated by blanks
  std::size_t total = 0;  // every start from 1997 to 2007 when the rule ends, else 0
  // A start to exclude from the series. The Friday the 13th rule needs it: its DTSTART, 2
  // September 1997, is a Tuesday that the rule does not produce but the expansion would add.
  const char* exdate = nullptr;
};

// Several rows probe edges. UNTIL=20000131T140000Z is 09:00 in New York, exactly the last start,
// so three Januaries give 31 * 3 = 93 only if UNTIL is inclusive. The two TU,SU rows differ only
// in WKST: from Tuesday 5 August 1997, a Monday week still holds Sunday the 10th, while a Sunday
// week ends on the 9th and the next Sunday in step is the 17th.
const std::vector<RfcExample>& rfc_examples() {
  static const std::vector<RfcExample> table = {
      {"19970902T090000", "FREQ=DAILY;COUNT=10",
       "19970902 19970903 19970904 19970905 19970906 19970907 19970908 19970909 19970910 19970911",
       10},
      {"19970902T090000", "FREQ=DAILY;UNTIL=19971224T000000Z", "19970902 19970903 19970904", 113},
      {"19970902T090000", "FREQ=DAILY;INTERVAL=2", "19970902 19970904 19970906 19970908"},
      {"19970902T090000", "FREQ=DAILY;INTERVAL=10;COUNT=5",
       "19970902 19970912 19970922 19971002 19971012", 5},
      {"19980101T090000", "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       "19980101 19980102 19980103", 93},
      {"19980101T090000", "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1",
       "19980101 19980102 19980103", 93},
      {"19970902T090000", "FREQ=WEEKLY;COUNT=10",
       "19970902 19970909 19970916 19970923 19970930 19971007 19971014 19971021 19971028 19971104",
       10},
      {"19970902T090000", "FREQ=WEEKLY;UNTIL=19971224T000000Z", "19970902 19970909", 17},
      {"19970902T090000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU",
       "19970902 19970916 19970930 19971014 19971028 19971111 19971125 19971209 19971223 19980106"},
      {"19970902T090000", "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       "19970902 19970904 19970909 19970911 19970916 19970918 19970923 19970925 19970930 19971002",
       10},
      {"19970902T090000", "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH",
       "19970902 19970904 19970909 19970911 19970916 19970918 19970923 19970925 19970930 19971002",
       10},
      {"19970901T090000", "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
       "19970901 19970903 19970905 19970915 19970917 19970919 19970929 19971001 19971003 19971013 "
       "19971015 19971017 19971027 19971029 19971031 19971110 19971112 19971114 19971124 19971126 "
       "19971128 19971208 19971210 19971212 19971222",
       25},
      {"19970902T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
       "19970902 19970904 19970916 19970918 19970930 19971002 19971014 19971016", 8},
      {"19970905T090000", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
       "19970905 19971003 19971107 19971205 19980102 19980206 19980306 19980403 19980501 19980605",
       10},
      {"19970905T090000", "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR",
       "19970905 19971003 19971107 19971205", 4},
      {"19970907T090000", "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
       "19970907 19970928 19971102 19971130 19980104 19980125 19980301 19980329 19980503 19980531",
       10},
      {"19970922T090000", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
       "19970922 19971020 19971117 19971222 19980119 19980216", 6},
      {"19970928T090000", "FREQ=MONTHLY;BYMONTHDAY=-3",
       "19970928 19971029 19971128 19971229 19980129 19980226"},
      {"19970902T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
       "19970902 19970915 19971002 19971015 19971102 19971115 19971202 19971215 19980102 19980115",
       10},
      {"19970930T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
       "19970930 19971001 19971031 19971101 19971130 19971201 19971231 19980101 19980131 19980201",
       10},
      {"19970910T090000", "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
       "19970910 19970911 19970912 19970913 19970914 19970915 19990310 19990311 19990312 19990313",
       10},
      {"19970902T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
       "19970902 19970909 19970916 19970923 19970930 19971104 19971111 19971118 19971125 19980106 "
       "19980113 19980120 19980127 19980303 19980310 19980317 19980324 19980331"},
      {"19970610T090000", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
       "19970610 19970710 19980610 19980710 19990610 19990710 20000610 20000710 20010610 20010710",
       10},
      {"19970310T090000", "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3",
       "19970310 19990110 19990210 19990310 20010110 20010210 20010310 20030110 20030210 20030310",
       10},
      {"19970101T090000", "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
       "19970101 19970410 19970719 20000101 20000409 20000718 20030101 20030410 20030719 20060101",
       10},
      {"19970519T090000", "FREQ=YEARLY;BYDAY=20MO", "19970519 19980518 19990517"},
      {"19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19970512 19980511 19990517"},
      {"19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
       "19970313 19970320 19970327 19980305 19980312 19980319 19980326 19990304 19990311 19990318 "
       "19990325"},
      {"19970605T090000", "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
       "19970605 19970612 19970619 19970626 19970703 19970710 19970717 19970724 19970731 19970807 "
       "19970814 19970821 19970828 19980604 19980611 19980618 19980625 19980702 19980709 19980716 "
       "19980723 19980730 19980806 19980813 19980820 19980827"},
      {"19970902T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
       "19980213 19980313 19981113 19990813 20001013", 0, "19970902T090000"},
      {"19970913T090000", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
       "19970913 19971011 19971108 19971213 19980110 19980207 19980307 19980411 19980509 19980613"},
      {"19961105T090000", "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
       "19961105 20001107 20041102"},
      {"19970904T090000", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       "19970904 19971007 19971106", 3},
      {"19970929T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       "19970929 19971030 19971127 19971230 19980129 19980226 19980330"},
      // The RFC's UNTIL here, 17:00Z, is 13:00 in New York; its listed starts need 21:00Z.
      {"19970902T090000", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T210000Z",
       "19970902T090000 19970902T120000 19970902T150000", 3},
      {"19970902T090000", "FREQ=MINUTELY;INTERVAL=15;COUNT=6",
       "19970902T090000 19970902T091500 19970902T093000 19970902T094500 19970902T100000 "
       "19970902T101500",
       6},
      {"19970902T090000", "FREQ=MINUTELY;INTERVAL=90;COUNT=4",
       "19970902T090000 19970902T103000 19970902T120000 19970902T133000", 4},
      {"19970902T090000", "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40",
       "19970902T090000 19970902T092000 19970902T094000 19970902T100000 19970902T102000"},
      {"19970902T090000", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16",
       "19970902T090000 19970902T092000 19970902T094000 19970902T100000 19970902T102000"},
      {"19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       "19970805 19970810 19970819 19970824", 4},
      {"19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       "19970805 19970817 19970819 19970831", 4},
      {"20070115T090000", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
       "20070115 20070130 20070215 20070315 20070330", 5},
  };
  return table;
}

// Builds a timed series lasting one hour, with no exclusions yet. The end is the start's hour plus
// one with no carry into the next day, so the start must lie before 23:00.
EventData recur_series(const WallTime& start, Zone zone, std::vector<std::string> rules) {
  EventData e;
  e.uid = "series";
  WallTime end = start;
  end.hour = static_cast<uint8_t>(end.hour + 1);
  e.span = Span{Span::Timed{Local{start, zone}, Local{end, zone}}};
  e.recurrence = model::Recurrence{std::move(rules), {}, {}};
  return e;
}

TEST(RecurRule, TheRfcExamplesExpandExactly) {
  const Zone new_york = cal_zone("America/New_York");
  // The window must reach from before the earliest start in the table, in November 1996, to after
  // the last, in March 2007. Its end is also what stops the rules that have neither COUNT nor
  // UNTIL.
  const Window window{model::Instant::at_utc(cal_wall("19960101")),
                      model::Instant::at_utc(cal_wall("20070701"))};
  for (const auto& example : rfc_examples()) {
    const WallTime start = cal_wall(example.start);
    EventData series = recur_series(start, new_york, {example.rule});
    if (example.exdate != nullptr) {
      series.recurrence->exdates.push_back(
          model::Moment{Local{cal_wall(example.exdate), new_york}});
    }
    const auto found = expand(series, {}, window, new_york);
    std::istringstream expected(example.expected);
    std::size_t i = 0;
    // The listed starts are matched by position from the first one found, so a missing or extra
    // occurrence shifts all that follow.
    for (std::string text; expected >> text; ++i) {
      WallTime want = cal_wall(text);
      // Eight characters mean a date alone, which takes its hour and minute from the start.
      // Seconds are not copied, as every start in the table falls on a whole minute.
      if (text.size() == 8) {
        want.hour = start.hour;
        want.minute = start.minute;
      }
      // This has to be fatal, since the next line indexes found[i]. It also ends the test, so
      // later examples are not run.
      ASSERT_LT(i, found.size()) << example.rule;
      const auto& timed = std::get<Span::Timed>(found[i].span.value);
      // Comparing wall times rather than instants shows that a 09:00 start stays at 09:00 when
      // daylight saving begins or ends.
      EXPECT_EQ(cal_text(timed.start.wall), cal_text(want)) << example.rule << " #" << i;
      EXPECT_EQ(timed.start.zone, new_york);
    }
    // Catches starts beyond the listed ones. The daily rule until 24 December lists three but must
    // give 113: 29 in September, 31, 30, and 23 in December, since midnight UTC on the 24th is
    // still the evening of the 23rd in New York.
    if (example.total != 0) {
      EXPECT_EQ(found.size(), example.total) << example.rule;
    }
  }
}

std::filesystem::path recur_script(std::string_view name) {
  return vorel::testing::source_root() / "tests/calendar" / name;
}

// Several hundred generated rules, every frequency and mix of BY parts, COUNT and the three
// kinds of UNTIL, in zones with and without daylight saving, expand to the instants that
// python-dateutil gives over three years.
TEST(RecurRule, GeneratedRulesMatchDateutilOverThreeYears) {
  // The path is tested first so that no command runs without an interpreter. The probe merges
  // error output, so a failed import yields a text other than "1" and counts as missing.
  if (!std::filesystem::exists("/usr/bin/python3") ||
      command_output("/usr/bin/python3 -c 'import dateutil.rrule, zoneinfo; print(1)' 2>&1") !=
          "1\n") {
    VOREL_PEER_MISSING("python3 with python3-dateutil, the repeat rule oracle, is not installed");
  }
  // Error output is merged here as well, so that a failure of the script can be read in the
  // message of the case count check below.
  const std::string out =
      command_output("/usr/bin/python3 '" + recur_script("recur_oracle.py").string() + "' 2>&1");
  const Window window{model::Instant::at_utc(cal_wall("20240101")),
                      model::Instant::at_utc(cal_wall("20270101"))};
  std::istringstream lines(out);
  std::string head, instants;
  std::size_t cases = 0, mismatches = 0;
  // Each case takes two lines: kind, zone, start and rule separated by blanks, then the expected
  // instants. The second line may be empty, which stands for a rule with no starts in the window.
  while (std::getline(lines, head) && std::getline(lines, instants)) {
    std::istringstream fields(head);
    std::string kind, zone_name, start_text, rule;
    ASSERT_TRUE(fields >> kind >> zone_name >> start_text >> rule) << head;
    const Zone zone = cal_zone(zone_name);
    EventData series;
    // Kind "D" is an all-day series of one day, written with the following day as its end. Every
    // other kind is a timed series in the case's zone.
    if (kind == "D") {
      const Date day = cal_wall(start_text).date;
      series.span = Span{Span::AllDay{day, *Date::from_days(day.days() + 1)}};
      series.recurrence = model::Recurrence{{rule}, {}, {}};
    } else {
      series = recur_series(cal_wall(start_text), zone, {rule});
    }
    std::vector<int64_t> ours;
    // An occurrence that begins before the window and runs into it is left out, so only starts
    // inside the window are compared. The zone is passed to placed so that all-day dates also
    // become instants.
    for (const auto& o : expand(series, {}, window, zone)) {
      const auto at = placed(o.span, zone).first;
      if (at >= window.start) ours.push_back(at.seconds);
    }
    std::vector<int64_t> theirs;
    std::istringstream numbers(instants);
    for (int64_t s = 0; numbers >> s;) theirs.push_back(s);
    ++cases;
    // The order of the operands matters: the counter rises only when the lists differ, and only
    // the first ten differences are printed. Equal sizes in a message mean that the instants
    // themselves differ.
    if (ours != theirs && ++mismatches <= 10) {
      ADD_FAILURE() << head << ": " << ours.size() << " starts, dateutil " << theirs.size();
    }
  }
  // Without this lower bound a script that failed or printed nothing would leave the loop
  // unentered and the test would pass with zero mismatches.
  EXPECT_GE(cases, 500u) << out.substr(0, 2000);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vorel::calendar::recur
