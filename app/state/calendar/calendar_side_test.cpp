// AppModel's calendar side over the fake calendar core: mode changes, the calendar keys, joining,
// reminder banners and their answers, launch keys and feed links.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/shell/notifier.h"
#include "app/state/testing/calendar_core.h"
#include "app/state/testing/fake_notifications.h"

namespace vorel::app {
namespace {

using testing::CalendarCore;
using testing::kCalMonday;
using testing::kCalStart;

using ReminderCenter = testing::FakeNotifications;

// Drives AppModel over a fake core and a hand-moved clock, and reads back what it shows, opens and
// asks. A test sets `noBrowser` and any data needed at launch before start(core); then it calls
// the model, runs timers with time.advance() or posted work with time.runUntilIdle(), and checks
// observables, the toast, `opened` and `asked`. `subscribeAnswer` is read at each question, so it
// may change midway. ReminderBanners adds a Notifier on the same clock with fake notifications, so
// that planning, posting and banner answers run the whole way round to the core.
class CalendarSide : public testing::AppFixture {
 protected:
  CalendarSide() { core->occurrences = CalendarCore::syntheticWeek(kCalMonday); }

  AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    // Stands for a desktop that cannot open the address: the try is recorded and refused with
    // false. Without the flag the base fixture's hook stays.
    if (noBrowser) {
      env.openBrowser = [this](const std::string& url, std::function<void()>) {
        opened.push_back(url);
        return false;
      };
    }
    // Answers within the call, so after a yes subscribe() has reached the core by the time it
    // returns; what the model does with the core's reply waits for the posted work.
    env.askSubscribe = [this](const std::string& url, std::function<void(bool)> answered) {
      asked.push_back(url);
      answered(subscribeAnswer);
    };
    return env;
  }

  CalendarModel& calendar() { return model().calendar(); }
  bool key(KeyPress press) { return model().handleCalendarKey(press); }
  std::string toastText() { return model().toast.get() ? model().toast.get()->text : ""; }

  std::shared_ptr<CalendarCore> core = std::make_shared<CalendarCore>();
  std::vector<std::string> opened;
  bool noBrowser = false;  // the desktop opens no address
  std::vector<std::string> asked;
  bool subscribeAnswer = true;
};

client::CalendarInfo feed(int64_t id, std::string name) {
  client::CalendarInfo info;
  info.id = id;
  info.name = std::move(name);
  info.kind = client::CalendarKind::webcal;
  info.shown = true;
  return info;
}

TEST_F(CalendarSide, ModeChangesCloseWhatBelongsToTheOtherMode) {
  start(core);
  model().palette.set(PaletteMode::commands);
  model().showsHelp.set(true);
  model().setMode(AppMode::calendar);
  EXPECT_FALSE(model().palette.get());
  EXPECT_FALSE(model().showsHelp.get());
  // No calendar at all: the intro shows, and once finished it stays away.
  EXPECT_TRUE(model().showsCalendarIntro.get());
  model().finishCalendarIntro();
  EXPECT_FALSE(model().showsCalendarIntro.get());

  // A card has to be open before the calendar is left, or the checks that it closed would hold
  // without any work done.
  calendar().openSelected();
  ASSERT_TRUE(calendar().detail.get());
  const auto focus = model().focusListRequest.get();
  model().setMode(AppMode::mail);
  EXPECT_FALSE(calendar().detail.get());
  EXPECT_FALSE(calendar().detailEvent.get());
  EXPECT_EQ(model().focusListRequest.get(), focus + 1);

  model().setMode(AppMode::calendar);
  EXPECT_FALSE(model().showsCalendarIntro.get());  // finished before
  model().composer().setCompose(client::ComposeData{});
  model().setMode(AppMode::mail);
  // Still the number from the first return to mail: with a compose open, modeChanged() leaves the
  // counter alone.
  EXPECT_EQ(model().focusListRequest.get(), focus + 1);  // composing keeps the focus
}

TEST_F(CalendarSide, CalendarKeysActInCalendarModeOnly) {
  core->list.otherCalendars = {feed(5, "Holidays")};
  start(core);
  // Mail mode: the list's keys pass, Shift-C toggles the today panel and is stored.
  EXPECT_FALSE(key(KeyPress::typed("j")));
  EXPECT_TRUE(key(KeyPress::typed("C", true)));
  EXPECT_TRUE(model().showsDayPanel().get());
  EXPECT_EQ(defaults.boolean(model().key("DayPanel")), true);
  EXPECT_TRUE(key(KeyPress::typed("C", true)));
  EXPECT_FALSE(model().showsDayPanel().get());
  // With the palette open in mail mode the key is handed on, not swallowed as in calendar mode, so
  // the result is false.
  model().palette.set(PaletteMode::commands);
  EXPECT_FALSE(key(KeyPress::typed("C", true)));
  model().palette.set(std::nullopt);

  model().setMode(AppMode::calendar);
  // The week's first day, 2027-01-11, kept to compare with: j moves it on by seven days to
  // 2027-01-18 and t brings it back.
  const auto week = calendar().days->front().key;
  auto ctrl = KeyPress::typed("t");
  ctrl.ctrl = true;
  EXPECT_FALSE(key(ctrl));
  EXPECT_TRUE(key(KeyPress::typed("j")));
  EXPECT_EQ(calendar().days->front().key, "2027-01-18");
  EXPECT_TRUE(key(KeyPress::typed("t")));
  EXPECT_EQ(calendar().days->front().key, week);
  EXPECT_TRUE(key(KeyPress::typed("m")));
  EXPECT_EQ(calendar().span().get(), CalendarSpan::month);
  EXPECT_TRUE(key(KeyPress::typed("w")));
  EXPECT_TRUE(key(KeyPress::typed("q")));  // unmapped, consumed
  EXPECT_TRUE(key(KeyPress::typed("C", true)));
  EXPECT_FALSE(model().showsDayPanel().get());

  // Help shown: keys are swallowed, Escape hides it.
  EXPECT_TRUE(key(KeyPress::typed("?", true)));
  EXPECT_TRUE(model().showsHelp.get());
  EXPECT_TRUE(key(KeyPress::typed("k")));
  EXPECT_EQ(calendar().days->front().key, week);
  EXPECT_TRUE(key(KeyPress::named(Key::escape)));
  EXPECT_FALSE(model().showsHelp.get());

  // Arrows select, Return opens, Escape closes the card and then drops the selection.
  EXPECT_TRUE(key(KeyPress::named(Key::down)));
  EXPECT_TRUE(calendar().selectedID.get());
  EXPECT_TRUE(key(KeyPress::named(Key::keypadEnter)));
  EXPECT_TRUE(calendar().detail.get());
  EXPECT_TRUE(key(KeyPress::named(Key::escape)));
  EXPECT_FALSE(calendar().detail.get());
  EXPECT_TRUE(calendar().selectedID.get());
  EXPECT_TRUE(key(KeyPress::named(Key::escape)));
  EXPECT_FALSE(calendar().selectedID.get());

  // The top row's 1 switches the first calendar.
  KeyPress one = KeyPress::typed("!", true);
  // With Shift held the text is "!", so the number has to come from the key's place in the top
  // row. The feed with id 5 was shown, hence the switch to false.
  one.topRowDigit = 1;
  EXPECT_TRUE(key(one));
  EXPECT_EQ(core->switched, (std::vector<std::pair<int64_t, bool>>{{5, false}}));
}

TEST_F(CalendarSide, JoiningTheNextMeetingOpensItsHttpsLink) {
  start(core);
  model().joinNextMeeting();
  EXPECT_EQ(toastText(), "No online meeting in the next week");
  EXPECT_TRUE(opened.empty());

  client::NextMeetingRecord next;
  next.title = "Planning";
  next.meeting.joinUrl = "https://meet.example.com/plan";
  next.meeting.appUrl = "zoommtg://zoom.us/join?confno=1";
  core->next = next;
  model().joinNextMeeting();
  EXPECT_EQ(toastText(), "Joining Planning");
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.example.com/plan"});

  opened.clear();
  // appUrl is still set, so the empty list also shows that it is no fallback for a refused
  // joinUrl.
  core->next->meeting.joinUrl = "file:///etc/passwd";
  model().joinNextMeeting();
  EXPECT_TRUE(opened.empty());
}

// With no program to open the meeting, "Joining" gives way to saying so.
TEST_F(CalendarSide, AJoinNothingOpensSaysSo) {
  noBrowser = true;
  start(core);
  client::NextMeetingRecord next;
  next.title = "Planning";
  next.meeting.joinUrl = "https://meet.example.com/plan";
  core->next = next;
  model().joinNextMeeting();
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.example.com/plan"});
  // Depends on joinNextMeeting() saying "Joining" before it calls join(): the later toast replaces
  // the earlier.
  EXPECT_EQ(toastText(), kCannotJoin);
}

// Sets up one reminder, "Lunch", due 600 s after kCalStart. Its data goes into the core before
// start(), the notifier is attached after it, and the one-second advance lets the first planning
// pass reach the notifier. Tests therefore begin at kCalStart + 1, with 599 s to go.
class ReminderBanners : public CalendarSide {
 protected:
  void SetUp() override {
    client::ReminderRecord reminder;
    reminder.id = "r1";
    reminder.fireAt = kCalStart + 600;
    reminder.eventId = 400;
    reminder.title = "Lunch";
    reminder.location = "Kitchen";
    // Friday noon: 4 * 86400 + 12 * 3600 = 388800 s after Monday's midnight, which the banner's
    // body shows as 12:00.
    const int64_t lunch = kCalMonday + 4 * 86400 + 12 * 3600;
    reminder.time.value = client::OccurrenceTime::Timed{lunch, lunch + 3600};
    reminder.joinUrl = "https://meet.example.com/lunch";
    core->reminders = {reminder};
    // joinReminder() takes the link from the event's meeting, not from the reminder, so the core
    // needs it in both places.
    client::MeetingInfo meeting;
    meeting.joinUrl = "https://meet.example.com/lunch";
    core->meetings[400] = meeting;
    start(core);
    notifier = std::make_unique<Notifier>(
        center, Notifier::ReminderClock{&time, &time, CalendarZone::fixed(testing::kCalOffset)});
    notifier->attach(model());
    time.advance(std::chrono::seconds(1));
  }

  // Declared before the notifier, so it is destroyed after it: the notifier posts to this object.
  ReminderCenter center;
  std::unique_ptr<Notifier> notifier;
};

TEST_F(ReminderBanners, SnoozeFiveMinutesPostsTheBannerAgainFiveMinutesLater) {
  EXPECT_EQ(notifier->planned(), (std::map<std::string, int64_t>{{"cal-r1", kCalStart + 600}}));
  // 1 + 598 = 599 s after kCalStart, one second short of the reminder.
  time.advance(std::chrono::seconds(598));
  EXPECT_TRUE(center.posted.empty());
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 1u);
  const auto banner = center.posted[0];
  EXPECT_EQ(banner.id, "cal-r1");
  EXPECT_EQ(banner.title, "Lunch");
  EXPECT_EQ(banner.body, "12:00\u201313:00 \u00b7 Kitchen");
  EXPECT_EQ(banner.category, "calendar-meeting");
  EXPECT_EQ(banner.sound, "alarm-clock-elapsed");
  std::vector<std::string> actions;
  for (const auto& action : banner.actions) actions.push_back(action.title);
  // Open once: the banner's click, which some desktops also draw as a button.
  EXPECT_EQ(actions, (std::vector<std::string>{"Open", "Join", "Snooze 5 Minutes"}));
  EXPECT_EQ(banner.actions.front().id, "default");

  // Answered at second 600, so the snooze is due at 600 + 300 = 900. Its id puts a prefix before
  // the banner's own, and the plan holds nothing else.
  center.answer("cal-r1", "snooze");
  EXPECT_EQ(notifier->planned(),
            (std::map<std::string, int64_t>{{"calsnooze-cal-r1", kCalStart + 600 + 300}}));
  time.advance(std::chrono::seconds(299));
  EXPECT_EQ(center.posted.size(), 1u);
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(center.posted[1].id, "calsnooze-cal-r1");
  EXPECT_EQ(center.posted[1].title, banner.title);
  EXPECT_EQ(center.posted[1].body, banner.body);
  EXPECT_EQ(model().mode().get(), AppMode::mail);  // snoozing brings nothing forward

  // Join opens the meeting's link and leaves the mode alone; Open shows the occurrence.
  center.answer("calsnooze-cal-r1", "join");
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.example.com/lunch"});
  EXPECT_EQ(model().mode().get(), AppMode::mail);
}

TEST_F(ReminderBanners, OpeningAReminderRevealsItsOccurrenceOrSaysItIsGone) {
  // Second 601: the banner went up at 600. Its "default" action is the click on the banner and
  // leads to openReminder().
  time.advance(std::chrono::seconds(600));
  center.answer("cal-r1", "default");
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
  ASSERT_TRUE(calendar().detailEvent.get());
  EXPECT_EQ(calendar().detailEvent.get()->record.eventId, 400);

  model().setMode(AppMode::mail);
  // With the reminder gone from the core, openReminder() still changes the mode, since it does so
  // before the lookup.
  core->reminders.clear();
  model().openReminder("r1", kCalStart + 600);
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
  EXPECT_EQ(toastText(), "That event changed or is no longer in Vorel");
}

TEST_F(ReminderBanners, PlanningKeepsWithinTheLimitAndDropsStaleSnoozes) {
  // Ends at kCalStart + 601, the `now` below; the snooze is due 300 s later, at 901.
  time.advance(std::chrono::seconds(600));
  center.answer("cal-r1", "snooze");
  center.answer("cal-r1", "snooze");  // answered already: nothing more
  ASSERT_EQ(notifier->planned().size(), 1u);
  const int64_t now = kCalStart + 601;
  std::vector<client::ReminderRecord> many;
  // 95 reminders, m0 to m94. m0 is due at this very second and is left out; m1 to m89 fill 89
  // places, the live snooze takes the 90th, and m90 to m94 find no room.
  for (int i = 0; i < 95; ++i) {
    client::ReminderRecord r;
    r.id = "m" + std::to_string(i);
    r.fireAt = now + i;  // the first fires now: not planned
    r.time.value = client::OccurrenceTime::AllDay{"2027-01-16", "2027-01-16"};
    many.push_back(r);
  }
  // The callback tells the notifier that the snoozed reminder still stands; the same question
  // answered with false below is what drops the snooze.
  notifier->schedule(many, [](const std::string&, int64_t) { return true; });
  auto planned = notifier->planned();
  EXPECT_EQ(planned.size(), 90u);  // 89 reminders and the live snooze
  EXPECT_FALSE(planned.contains("cal-m0"));
  EXPECT_TRUE(planned.contains("cal-m1"));
  EXPECT_TRUE(planned.contains("cal-m89"));
  EXPECT_FALSE(planned.contains("cal-m90"));
  EXPECT_TRUE(planned.contains("calsnooze-cal-r1"));

  // The snoozed reminder's event went: its snooze goes, and an empty list clears the rest.
  notifier->schedule({}, [](const std::string&, int64_t) { return false; });
  EXPECT_TRUE(notifier->planned().empty());
}

// A reminder shown at its moment is noted in the core, so that it does not come again late.
TEST_F(ReminderBanners, AReminderShownAtItsMomentIsNotedAsShown) {
  time.advance(std::chrono::seconds(598));
  EXPECT_TRUE(core->shownNoted.empty());
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(core->shownNoted,
            (std::vector<std::pair<std::string, int64_t>>{{"r1", kCalStart + 600}}));
  // Its snooze is the same reminder: noted once.
  center.answer("cal-r1", "snooze");
  time.advance(std::chrono::seconds(300));
  ASSERT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(core->shownNoted.size(), 1u);
}

// The timers stop while the machine sleeps and ignore a clock that is set: once the time moved,
// a reminder keeps to its moment on the wall clock, and one whose moment passed meanwhile goes up
// at once, noted as shown, as a late one does. The old timer's moment brings nothing more.
TEST_F(ReminderBanners, AfterASleepOrASetClockARemindersMomentIsTheWallClocks) {
  struct Case {
    const char* name;
    int64_t jump;  // how far the wall clock moved, 101 s after planning a reminder 600 s ahead
  };
  const Case cases[] = {
      {"a sleep of five minutes", 300},
      {"a sleep past its moment", 900},
      {"the clock set back an hour", -3600},
      {"the clock set forward a day", 86400},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each round, since `posted`, `shownNoted` and the moved clock carry over from
    // round to round.
    const std::string id = "sleep" + std::to_string(n++);
    const int64_t start =
        std::chrono::duration_cast<std::chrono::seconds>(time.now().time_since_epoch()).count();
    client::ReminderRecord reminder = core->reminders.front();
    reminder.id = id;
    reminder.fireAt = start + 600;
    core->reminders = {reminder};
    model().scheduleReminders();
    time.advance(std::chrono::seconds(1));
    ASSERT_EQ(notifier->planned(), (std::map<std::string, int64_t>{{"cal-" + id, start + 600}}));
    time.advance(std::chrono::seconds(100));
    const size_t before = center.posted.size();
    // The notifier learns of the jump through timeMoved(); runUntilIdle() then lets a reminder
    // that is already due go up without more time passing.
    time.jumpWallClock(std::chrono::seconds(c.jump));
    notifier->timeMoved();
    time.runUntilIdle();
    // 600 - 101 = 499 s were left before the jump. The rounds leave 199 s, 0, 4099 s and 0: a jump
    // past the moment gives a negative number, which is raised to 0.
    const int64_t wait = std::max<int64_t>(0, 499 - c.jump);
    if (wait > 0) {
      time.advance(std::chrono::seconds(wait - 1));
      EXPECT_EQ(center.posted.size(), before);
      time.advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(center.posted.size(), before + 1);
    EXPECT_EQ(center.posted.back().id, "cal-" + id);
    EXPECT_EQ(core->shownNoted.back(), std::make_pair(id, start + 600));
    // Long enough for the timer set before the jump to have run out, 499 s after it, so a second
    // banner would show here.
    time.advance(std::chrono::seconds(5000));
    EXPECT_EQ(center.posted.size(), before + 1);
  }
}

// Reminders whose moment passed while the program was closed, or before their event came in,
// show at once: at start and at every pass after a calendar change.
TEST_F(CalendarSide, LateRemindersShowAtOnceAtStartAndAfterACalendarChange) {
  // An hour-long event with id 400 whose reminder time is the caller's. It has no join link, hence
  // the category "calendar-event" below.
  const auto late = [](std::string id, std::string title, int64_t fireAt) {
    client::ReminderRecord r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.fireAt = fireAt;
    r.eventId = 400;
    r.time.value = client::OccurrenceTime::Timed{kCalStart + 660, kCalStart + 4260};
    return r;
  };
  core->late = {late("missed", "Standup", kCalStart - 60)};
  start(core);
  // Attached after start() but within the second before the first pass, so the late reminder is
  // not taken from the core before someone can show it.
  ReminderCenter center;
  Notifier notifier(
      center, Notifier::ReminderClock{&time, &time, CalendarZone::fixed(testing::kCalOffset)});
  notifier.attach(model());
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].id, "cal-missed");
  EXPECT_EQ(center.posted[0].title, "Standup");
  EXPECT_EQ(center.posted[0].category, "calendar-event");
  EXPECT_EQ(center.posted[0].sound, "alarm-clock-elapsed");
  EXPECT_FALSE(core->lateAsked.empty());

  // A sync brings an event whose alarm has passed: the pass after the change shows it.
  core->late = {late("synced", "Review", kCalStart - 5)};
  model().scheduleReminders();
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(center.posted[1].id, "cal-synced");
  // Handed out once: the next pass shows nothing more.
  model().scheduleReminders();
  time.advance(std::chrono::seconds(1));
  EXPECT_EQ(center.posted.size(), 2u);

  // A late banner answers as any other: Open shows its occurrence.
  center.answer("cal-synced", "default");
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
}

// Calls the formatter directly, without a model. The wording follows from how far the start lies
// from `today`: the same day gives times alone, a near day adds the weekday.
TEST(ReminderBody, ReadsTheTimeAndWhere) {
  const auto zone = CalendarZone::fixed(testing::kCalOffset);
  const int64_t today = kCalMonday + 9 * 3600;  // Monday 09:00
  client::ReminderRecord r;
  r.time.value = client::OccurrenceTime::Timed{today + 1800, today + 3600};
  r.location = "Kitchen";
  EXPECT_EQ(Notifier::body(r, today, zone), "09:30\u201310:00 \u00b7 Kitchen");
  // The provider's name takes the place of the location, though "Kitchen" is still set.
  r.meetingProvider = client::MeetingProvider::teams;
  EXPECT_EQ(Notifier::body(r, today, zone), "09:30\u201310:00 \u00b7 Microsoft Teams");
  r.time.value = client::OccurrenceTime::Timed{today + 86400 + 5 * 3600, today + 86400 + 6 * 3600};
  EXPECT_EQ(Notifier::body(r, today, zone), "Tue 14:00\u201315:00 \u00b7 Microsoft Teams");
  // The weekday for a start less than 518,400 s ahead, or past; else the date.
  r.meetingProvider.reset();
  struct Case {
    int64_t start;
    const char* text;
  };
  // 518400 s is 6 * 86400. From Monday 09:00, one minute less falls on Sunday 2027-01-17 at 08:59
  // and gets the weekday; the full six days, 09:00 on the same Sunday, get the date.
  const Case cases[] = {
      {today + 518'400 - 60, "Sun 08:59\u201309:59 \u00b7 Kitchen"},  // six days less a minute
      {today + 518'400, "2027-01-17 09:00\u201310:00 \u00b7 Kitchen"},
      {today - 86'400, "Sun 09:00\u201310:00 \u00b7 Kitchen"},  // yesterday
  };
  for (const auto& c : cases) {
    r.time.value = client::OccurrenceTime::Timed{c.start, c.start + 3600};
    EXPECT_EQ(Notifier::body(r, today, zone), c.text) << c.start;
  }
  r.location.clear();
  r.time.value = client::OccurrenceTime::AllDay{"2027-01-11", "2027-01-11"};
  EXPECT_EQ(Notifier::body(r, today, zone), "All day");
}

// The keys are in the defaults before start(), as calendarLaunch() reads them there. The card is
// still open at the end because the event is opened last, after span and mode.
TEST_F(CalendarSide, LaunchKeysStartInCalendarModeOnAnEvent) {
  defaults.set("VorelMode", std::string("calendar"));
  defaults.set("VorelSpan", std::string("workWeek"));
  defaults.set("VorelOpenEvent", std::string("Lunch"));
  start(core);
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
  EXPECT_EQ(calendar().span().get(), CalendarSpan::workWeek);
  ASSERT_TRUE(calendar().detailEvent.get());
  EXPECT_EQ(calendar().detailEvent.get()->record.title, "Lunch");
}

// Each key holds a value without a match: the span stays at week and no card opens, and neither
// stops the start.
TEST_F(CalendarSide, ALaunchSpanItDoesNotKnowIsIgnored) {
  defaults.set("VorelSpan", std::string("fortnight"));
  defaults.set("VorelOpenEvent", std::string("Not there"));
  start(core);
  EXPECT_EQ(calendar().span().get(), CalendarSpan::week);
  EXPECT_FALSE(calendar().detail.get());
}

// Answers inside the call, before subscribeCalendar() returns. A success is added to the list
// before `done` runs, so that the model's reload finds the feed; a refusal leaves the list alone.
// syncError travels with a success, for a feed that was added but not downloaded.
struct FeedCore : CalendarCore {
  void subscribeCalendar(std::string url,
                         std::function<void(client::Outcome<client::CalendarInfo>)> done) override {
    urls.push_back(url);
    if (refuse) {
      return done(std::unexpected(client::Failure(testing::failed("That is not a calendar"))));
    }
    auto info = feed(9, "Holidays");
    info.syncError = syncError;
    list.otherCalendars.push_back(info);
    done(info);
  }
  std::vector<std::string> urls;
  bool refuse = false;
  std::optional<std::string> syncError;
};

TEST_F(CalendarSide, FeedLinksAreSubscribedAfterTheUserSaysYes) {
  auto feeds = std::make_shared<FeedCore>();
  start(feeds);
  model().subscribe("https://example.com/cal.ics");
  model().subscribe("mailto:ann@example.com");
  EXPECT_TRUE(asked.empty());

  subscribeAnswer = false;
  model().subscribe("webcal://example.com/cal.ics");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(feeds->urls.empty());
  EXPECT_EQ(toastText(), "");

  subscribeAnswer = true;
  feeds->syncError = "404 Not Found";
  // Upper case passes the scheme check, and the core gets the link as typed. The earlier no left
  // no address behind, so this is the first in `urls`.
  model().subscribe("WEBCAL://example.com/cal.ics");
  time.runUntilIdle();
  EXPECT_EQ(feeds->urls, std::vector<std::string>{"WEBCAL://example.com/cal.ics"});
  EXPECT_EQ(toastText(), "Subscribed to Holidays, but the download failed: 404 Not Found");
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
  EXPECT_EQ(model().calendar().groups().size(), 1u);

  // Back to mail, so the last check can tell that a refusal does not switch to the calendar.
  model().setMode(AppMode::mail);
  feeds->refuse = true;
  model().subscribe("webcals://example.com/other.ics");
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "Couldn't subscribe: That is not a calendar");
  EXPECT_EQ(model().mode().get(), AppMode::mail);
}

TEST_F(CalendarSide, CalendarEventsReloadTheCalendar) {
  start(core);
  const auto revision = calendar().revision.get();
  core->list.otherCalendars = {feed(5, "Holidays")};
  // A sync brings the new feed into the groups but leaves `revision` as it was; CalendarChanged
  // below raises it by one.
  model().handle(client::CoreEvent{client::CoreEvent::CalendarSynced{5, std::nullopt}});
  EXPECT_EQ(calendar().groups().size(), 1u);
  EXPECT_EQ(calendar().revision.get(), revision);
  model().handle(client::CoreEvent{client::CoreEvent::CalendarChanged{{5}}});
  EXPECT_EQ(calendar().revision.get(), revision + 1);
}

}  // namespace
}  // namespace vorel::app
