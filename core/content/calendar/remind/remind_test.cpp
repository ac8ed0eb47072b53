// Reminders and the next meeting, from events stored and placed through the store's item writer.
#include "core/content/calendar/remind/remind.h"

#include <gtest/gtest.h>

#include <set>

#include "core/data/blobs/blobs.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/calendar/calendar.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::remind {
namespace {

using model::AlarmTrigger;
using model::CalendarSource;

// 2026-12-01T10:00:00Z, a Tuesday.
constexpr int64_t kT = 1796119200;

model::Instant at(int64_t seconds) { return model::Instant{seconds, 0}; }

model::EventData timed(std::string uid, int64_t start, int64_t length) {
  model::EventData e;
  e.uid = std::move(uid);
  e.title = "Meeting " + e.uid;
  const model::Zone utc = tz::named("UTC").value();
  e.span = model::Span{model::Span::Timed{{at(start).utc(), utc}, {at(start + length).utc(), utc}}};
  return e;
}

model::Alarm before(int64_t minutes) {
  return model::Alarm{AlarmTrigger{AlarmTrigger::MinutesBefore{minutes}}, false};
}

class CalendarReminders : public ::testing::Test {
 protected:
  void SetUp() override { root_.emplace(root::Vorel::open(dir_ / "data").value()); }

  model::CalendarId calendar(std::string remote_id, CalendarSource source = CalendarSource::Local,
                             bool shown = true) {
    return root_->store()
        .write([&](store::Connection& c) {
          store::calendar::RemoteCalendar remote;
          remote.remote_id = std::move(remote_id);
          remote.name = remote.remote_id;
          remote.shown = shown;
          return store::calendar::upsert_calendar(c, std::nullopt, source, remote);
        })
        .value();
  }
  void keep(model::CalendarId id, const std::vector<model::EventData>& events) {
    auto done = root_->store().write([&](store::Connection& c) {
      return store::calendar::apply_item(c, id, events.front().uid, std::nullopt, events,
                                         std::nullopt,
                                         series::Horizon::around(at(kT), tz::here_zone()));
    });
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  std::vector<Reminder> between(int64_t from, int64_t to,
                                model::Zone zone = tz::named("Europe/Brussels").value()) {
    auto r = root_->store().read(
        [&](store::Connection& c) { return remind::between(c, at(from), at(to), zone); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::vector<Reminder>{});
  }
  std::optional<NextMeeting> next(int64_t now) {
    auto r = root_->store().read([&](store::Connection& c) { return next_meeting(c, at(now)); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::nullopt);
  }

  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
};

TEST_F(CalendarReminders, FireTimesAndTheRangesEnds) {
  const auto id = calendar("cal");
  auto e = timed("a", kT, 3600);
  e.alarms = {before(15), before(-5), before(15)};
  keep(id, {e});
  struct Case {
    int64_t from, to;
    std::vector<int64_t> fires;
  };
  const Case cases[] = {
      {kT - 900, kT - 899, {kT - 900}},              // fires exactly at `from`
      {kT - 1800, kT - 900, {}},                     // ... and not exactly at `to`
      {kT - 3600, kT + 3600, {kT - 900, kT + 300}},  // two equal alarms give one reminder
      {kT, kT, {}},                                  // an empty range
  };
  for (const auto& c : cases) {
    std::vector<int64_t> fires;
    for (const auto& r : between(c.from, c.to)) fires.push_back(r.fire_at.seconds);
    EXPECT_EQ(fires, c.fires) << c.from - kT << ".." << c.to - kT;
  }
}

// Alarms up to four weeks ahead of their occurrence are found; a timed one that fires 29 days or
// more before its start, or more than a day after it, is not, whatever the range asked. An all-day
// event's days are looked up a day either side of the range, so its alarm is found up to 30 days
// ahead, and one that fires two or three days into a multi-day event is found in the second it
// fires as in any wider range.
TEST_F(CalendarReminders, AlarmsFarAheadOfTheirOccurrence) {
  const auto id = calendar("cal");
  struct Case {
    int64_t minutes;
    bool timed;  // found for a timed event
    bool day;    // found for an all-day event
  };
  const Case cases[] = {{28 * 24 * 60, true, true},       {29 * 24 * 60 - 1, true, true},
                        {29 * 24 * 60 + 30, false, true}, {30 * 24 * 60, false, true},
                        {31 * 24 * 60, false, false},     {-50 * 60, false, true},
                        {-70 * 60, false, true}};
  for (const auto& c : cases) {
    const std::string uid = "far" + std::to_string(c.minutes);
    auto e = timed(uid, kT + 40 * 86400, 3600);
    e.alarms = {before(c.minutes)};
    keep(id, {e});
    const int64_t fire = kT + 40 * 86400 - c.minutes * 60;
    const auto got = between(fire, fire + 1);
    EXPECT_EQ(got.size(), c.timed ? 1u : 0u) << c.minutes;
  }
  const auto zone = tz::named("UTC").value();
  for (const auto& c : cases) {
    model::EventData e;
    e.uid = "day" + std::to_string(c.minutes);
    e.title = e.uid;
    e.span = model::Span{model::Span::AllDay{model::Date{2027, 1, 20}, model::Date{2027, 1, 25}}};
    e.alarms = {before(c.minutes)};
    keep(id, {e});
    const int64_t fire =
        tz::instant(model::WallTime{model::Date{2027, 1, 20}}, zone).seconds - c.minutes * 60;
    size_t found = 0;
    for (const auto& r : between(fire, fire + 1, zone)) found += r.title == e.title;
    EXPECT_EQ(found, c.day ? 1u : 0u) << "all-day " << c.minutes;
  }
}

TEST_F(CalendarReminders, AnAllDayEventsAlarmFiresBeforeMidnightOfTheZone) {
  const auto id = calendar("cal");
  model::EventData e;
  e.uid = "day";
  e.title = "Offsite";
  e.span = model::Span{model::Span::AllDay{model::Date{2026, 12, 3}, model::Date{2026, 12, 4}}};
  e.alarms = {before(15)};
  keep(id, {e});
  const auto zone = tz::named("Europe/Brussels").value();
  // 2026-12-02 23:45 in Brussels is 22:45 UTC.
  const int64_t fire = kT + 86400 + 12 * 3600 + 45 * 60;
  const auto got = between(kT, kT + 3 * 86400, zone);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fire_at.seconds, fire);
  const int32_t day = tz::day_number(model::Date{2026, 12, 3});
  EXPECT_EQ(got[0].time, (model::Bounds{model::Bounds::Days{day, day + 1}}));
  EXPECT_EQ(got[0].id, "vorel-calendar-" + blobs::name_of(std::to_string(id.value) + "\nday\nday " +
                                                          std::to_string(day) + "\n15 before"));
}

TEST_F(CalendarReminders, IdsStayWhileCalendarUidStartAndTriggerStay) {
  const auto id = calendar("cal");
  auto e = timed("stable", kT, 1800);
  e.alarms = {before(10)};
  keep(id, {e});
  const std::string first = between(kT - 3600, kT).at(0).id;
  EXPECT_EQ(first, between(kT - 601, kT - 599).at(0).id);
  e.title = "Renamed";
  e.location = "Room 4";
  keep(id, {e});
  EXPECT_EQ(between(kT - 3600, kT).at(0).id, first);
  e.alarms = {before(11)};
  keep(id, {e});
  EXPECT_NE(between(kT - 3600, kT).at(0).id, first);
}

TEST_F(CalendarReminders, SilentHiddenCancelledDeclinedAndMailAlarmsGiveNone) {
  const auto shown = calendar("shown");
  const auto hidden = calendar("hidden", CalendarSource::Local, false);
  const auto quiet = calendar("quiet");
  ASSERT_TRUE(root_->store()
                  .write([&](store::Connection& c) {
                    return store::calendar::set_calendar_notify(c, quiet, false);
                  })
                  .has_value());
  auto plain = timed("plain", kT, 600);
  plain.alarms = {before(5)};
  auto cancelled = timed("cancelled", kT, 600);
  cancelled.alarms = {before(5)};
  cancelled.status = model::EventStatus::Cancelled;
  auto declined = timed("declined", kT, 600);
  declined.alarms = {before(5)};
  declined.attendees = {
      {{"me@example.com", ""}, model::Role::Required, model::Response::Declined, "", true}};
  auto mailed = timed("mailed", kT, 600);
  mailed.alarms = {model::Alarm{AlarmTrigger{AlarmTrigger::MinutesBefore{5}}, true}};
  keep(shown, {plain});
  keep(shown, {cancelled});
  keep(shown, {declined});
  keep(shown, {mailed});
  auto elsewhere = plain;
  elsewhere.uid = "elsewhere";
  keep(hidden, {elsewhere});
  elsewhere.uid = "quiet";
  keep(quiet, {elsewhere});
  const auto got = between(kT - 3600, kT + 3600);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].calendar_id, shown);
}

TEST_F(CalendarReminders, OneReminderForAMeetingInSeveralCalendars) {
  const auto other = calendar("other", CalendarSource::CalDav);
  const auto google = calendar("google", CalendarSource::Google);
  struct Case {
    std::string uid;
    std::optional<std::string> rule;
    model::Alarm alarm;
    size_t reminders;  // one per occurrence
  };
  const Case cases[] = {
      {"abc123@google.com", std::nullopt, before(10), 1},
      // Every occurrence fires at the same fixed moment: the copies are merged per occurrence.
      {"daily@google.com", "FREQ=DAILY;COUNT=3",
       model::Alarm{AlarmTrigger{AlarmTrigger::At{at(kT - 60)}}, false}, 3},
  };
  for (const Case& c : cases) {
    auto e = timed(c.uid, kT, 1800);
    if (c.rule) e.recurrence = model::Recurrence{{*c.rule}, {}, {}, {}};
    e.alarms = {c.alarm};
    keep(other, {e});
    keep(google, {e});
    std::set<int64_t> starts;
    for (const auto& r : between(kT - 3600, kT)) {
      if (r.title != e.title) continue;
      EXPECT_EQ(r.calendar_id, google) << c.uid;
      starts.insert(std::get<model::Bounds::Instants>(r.time.value).start.seconds);
    }
    EXPECT_EQ(starts.size(), c.reminders) << c.uid;
    size_t count = 0;
    for (const auto& r : between(kT - 3600, kT)) count += r.title == e.title;
    EXPECT_EQ(count, c.reminders) << c.uid;
  }
}

// The look-ahead follows the longest reminder stored: a four-week one is still found, and
// changing it back to minutes leaves the short window right.
TEST_F(CalendarReminders, ALongReminderWidensTheLookAheadAndAShortOneNarrowsIt) {
  const auto id = calendar("cal");
  auto near = timed("near", kT, 600);
  near.alarms = {before(10)};
  auto far = timed("far", kT + 27 * 86400, 600);
  far.alarms = {before(27 * 1440)};
  keep(id, {near});
  keep(id, {far});
  auto fires = [&] {
    std::vector<int64_t> out;
    for (const auto& r : between(kT - 3600, kT + 3600)) out.push_back(r.fire_at.seconds);
    return out;
  };
  EXPECT_EQ(fires(), (std::vector<int64_t>{kT - 600, kT}));
  far.alarms = {before(5)};
  keep(id, {far});
  EXPECT_EQ(fires(), (std::vector<int64_t>{kT - 600}));
}

TEST_F(CalendarReminders, AFixedInstantAlarmOnASeriesGivesOnePerOccurrence) {
  const auto id = calendar("cal");
  auto e = timed("daily", kT, 600);
  e.recurrence = model::Recurrence{{"FREQ=DAILY;COUNT=3"}, {}, {}, {}};
  e.alarms = {model::Alarm{AlarmTrigger{AlarmTrigger::At{at(kT - 60)}}, false}};
  keep(id, {e});
  const auto got = between(kT - 120, kT);
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : got) {
    EXPECT_EQ(r.fire_at.seconds, kT - 60);
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(CalendarReminders, AShownReminderNeverComesAgainAndAMissedOneComesOnceLate) {
  const auto id = calendar("cal");
  auto standup = timed("standup", kT, 1800);       // reminded at kT - 600
  auto review = timed("review", kT + 7200, 3600);  // at kT + 6600
  auto lunch = timed("lunch", kT + 14400, 1800);   // at kT + 12600, over at kT + 16200
  for (auto* e : {&standup, &review, &lunch}) {
    e->alarms = {before(e == &standup || e == &review ? 10 : 30)};
    keep(id, {*e});
  }
  const auto zone = tz::named("Europe/Brussels").value();
  const auto take = [&](int64_t now) {
    std::vector<std::string> titles;
    auto taken =
        root_->store().write([&](store::Connection& c) { return take_due(c, at(now), zone); });
    EXPECT_TRUE(taken.has_value()) << taken.error().text();
    for (const auto& r : taken.value_or(std::vector<Reminder>{})) titles.push_back(r.title);
    return titles;
  };
  using Titles = std::vector<std::string>;
  EXPECT_EQ(take(kT - 601), Titles{});
  EXPECT_EQ(take(kT - 600), Titles{"Meeting standup"});
  EXPECT_EQ(take(kT - 599), Titles{});
  // After a restart the shown one stays shown.
  root_.reset();
  root_.emplace(root::Vorel::open(dir_ / "data").value());
  EXPECT_EQ(take(kT - 300), Titles{});
  // Asleep from kT to kT + 7000: the review's reminder comes once, late, as it has not ended.
  EXPECT_EQ(take(kT + 7000), Titles{"Meeting review"});
  EXPECT_EQ(take(kT + 7001), Titles{});
  // Asleep past the lunch's end: its reminder says nothing any more.
  EXPECT_EQ(take(kT + 16200), Titles{});
}

TEST_F(CalendarReminders, TheNextMeetingIsSoonElseRunningElseTheNextThisWeek) {
  const auto id = calendar("cal");
  const auto meeting = [&](std::string uid, int64_t start, int64_t length) {
    auto e = timed(std::move(uid), start, length);
    e.meeting = model::Meeting{
        model::MeetingProvider::Zoom, "https://zoom.us/j/123", "123", std::nullopt, {}, {}};
    keep(id, {e});
  };
  meeting("running", kT - 1800, 3600);
  meeting("soon", kT + 600, 1800);
  meeting("later", kT + 601, 1800);
  meeting("old", kT - 2 * 86400, 4 * 86400);
  struct Case {
    int64_t now;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {kT, "Meeting soon"},             // in exactly 600 s beats the running one
      {kT - 1, "Meeting running"},      // 601 s away does not
      {kT - 1800, "Meeting running"},   // starting exactly now counts as running
      {kT + 3000, std::nullopt},        // only "old" still runs, and it began over a day ago
      {kT - 3 * 86400, "Meeting old"},  // the first to start within the week
  };
  for (const auto& c : cases) {
    const auto got = next(c.now);
    EXPECT_EQ(got ? std::optional(got->title) : std::nullopt, c.title) << c.now - kT;
  }
  const auto got = next(kT);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meeting.join_url, "https://zoom.us/j/123");
  EXPECT_TRUE(got->app_url.has_value());
}

}  // namespace
}  // namespace vorel::calendar::remind
