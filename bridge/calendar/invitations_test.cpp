// Answering invitations and finding a time through the Core: the arguments the bridge checks
// itself, the working hours, the slots and free times of a panel's rows, the texts put into mail,
// and the look-up for a conversation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/availability/free.h"
#include "core/data/calendar/tz/abbreviation.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "tests/support/bridge_core.h"

namespace vorel::bridge {
namespace {

namespace av = ::vorel::calendar::availability;
namespace cm = ::vorel::calendar::model;
using fixture::message_of;

// 2027-01-15 08:00 UTC, a Friday: the fixture's clock.
constexpr int64_t kInvNow = 1'800'000'000;
constexpr int64_t kHourS = 3600;

// Bridge rows carry plain seconds while the calendar functions take an Instant, so the tests
// convert here, with the second member left at 0 for whole seconds.
cm::Instant instant_of(int64_t seconds) { return cm::Instant{seconds, 0}; }

// Every day from 00:00 to 23:59 in UTC, over one working day: today from now on.
FindTimeInfo whole_day(std::vector<PersonRow> people) {
  FindTimeInfo info;
  info.account_id = 1;
  info.people = std::move(people);
  // The day runs from midnight to midnight: the clock stands at 08:00, so 8 hours back is 00:00 on
  // the 15th and 16 hours on is 00:00 on the 16th.
  info.days.push_back(WorkingDay{"Fri 15 Jan", kInvNow - 8 * kHourS, kInvNow + 16 * kHourS});
  // The hours are minutes of the day. 1439 is 23:59, so a meeting that ends at 24:00 does not fit,
  // and with 60 minutes the last start is 22:00, not 23:00.
  info.hours = WorkingHoursInfo{{true, true, true, true, true, true, true}, 0, 1439, "UTC"};
  return info;
}

// The third value marks the row as the user's own and the last one, left empty, says their times
// are known. Slot and free-time searches treat this row differently from the others, so a panel
// built by hand needs it.
PersonRow me_row(std::vector<BusyBlock> busy) {
  return PersonRow{"me@example.org", "You", true, std::move(busy), std::nullopt};
}

class BridgeInvitations : public testing::BridgeCoreFixture {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // The task runs on the core's executor while the test thread blocks in get(), which also
    // rethrows an exception the task ended with. Called from the executor's only thread it would
    // wait for itself for ever.
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }
};

TEST(FindTimeTexts, ProposalLinesAndAvailabilityReadOnTheZonesClock) {
  const cm::Zone brussels = calendar::tz::named("Europe/Brussels").value();
  // 2026-11-10 13:00 UTC is 14:00 in Brussels (CET); 2026-07-07 12:00 UTC is 14:00 CEST.
  const int64_t november = 1'794'315'600;
  const int64_t july = 1'783'425'600;
  struct Case {
    int64_t start;
    int64_t end;
    std::string line;
  };
  // The end names its date only when it falls on another local day. In the third case 22:30 UTC is
  // 23:30 in Brussels and the end is 00:30, so Wednesday is spelled out; the second case ends at
  // 23:30 and stays on one date.
  const Case cases[] = {
      {november, november + 1800, "Would Tuesday 10 November, 14:00 to 14:30 (CET) work for you?"},
      {november + 8 * kHourS + 1800, november + 9 * kHourS + 1800,
       "Would Tuesday 10 November, 22:30 to 23:30 (CET) work for you?"},
      {november + 9 * kHourS + 1800, november + 10 * kHourS + 1800,
       "Would Tuesday 10 November, 23:30 to Wednesday 11 November, 00:30 (CET) work for you?"},
      {july, july + kHourS, "Would Tuesday 7 July, 14:00 to 15:00 (CEST) work for you?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(av::proposal_line(instant_of(c.start), instant_of(c.end), brussels), c.line);
  }

  // In UTC these are 09:00 to 10:30, 13:00 to 15:00, and 09:00 to 10:00 the next day. Brussels
  // adds one hour, which gives the 10:00 to 11:30, 14:00 to 16:00 and 10:00 to 11:00 expected
  // below.
  const std::vector<av::Interval> free = {
      {instant_of(november - 4 * kHourS), instant_of(november - 2 * kHourS - 1800)},
      {instant_of(november), instant_of(november + 2 * kHourS)},
      {instant_of(november + 86400 - 4 * kHourS), instant_of(november + 86400 - 3 * kHourS)},
  };
  // Times of one local day share a line, separated by commas, and each day's line carries the
  // zone's abbreviation. There is no line break after the last day.
  EXPECT_EQ(av::availability_text(free, brussels),
            "Tue 10 Nov (CET): 10:00 to 11:30, 14:00 to 16:00\nWed 11 Nov (CET): 10:00 to 11:00");
  // No free times give an empty text here. The sentence that introduces the list is added by the
  // core's own availability_text, tested further down.
  EXPECT_EQ(av::availability_text({}, brussels), "");
  EXPECT_EQ(calendar::tz::abbreviation(instant_of(november), calendar::tz::named("UTC").value()),
            "UTC");
  EXPECT_EQ(
      calendar::tz::abbreviation(instant_of(november), calendar::tz::named("Asia/Kolkata").value()),
      "IST");
}

TEST_F(BridgeInvitations, WorkingHoursAreStoredReadBackAndClearedAndABadZoneWritesNothing) {
  // Nothing stored is a successful answer holding no hours, not an error, and it is not replaced
  // by the standard hours.
  EXPECT_EQ(core_->working_hours().value(), std::nullopt);
  // The end, 1500, lies past the 1439 minutes a day can hold, while 480 (08:00) is in range. Only
  // the end may change on the way through the store.
  const WorkingHoursInfo hours{
      {true, false, true, false, true, false, false}, 480, 1500, "Europe/Brussels"};
  ASSERT_TRUE(core_->set_working_hours(hours));
  const auto stored = core_->working_hours().value();
  ASSERT_TRUE(stored);
  // A start or end past the day is read as 23:59.
  EXPECT_EQ(*stored,
            (WorkingHoursInfo{
                {true, false, true, false, true, false, false}, 480, 1439, "Europe/Brussels"}));

  auto bad = core_->set_working_hours(WorkingHoursInfo{{true}, 540, 1020, "Mars/Olympus"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<CoreError::Query>(bad.error().value));
  EXPECT_EQ(message_of(bad.error()), "Mars/Olympus is no time zone");
  // Comparing with the earlier value, not just checking for an error, shows that the refused zone
  // left the stored hours untouched.
  EXPECT_EQ(core_->working_hours().value(), stored);

  // Passing no hours clears the setting, so the next read is empty again as it was at the start.
  ASSERT_TRUE(core_->set_working_hours(std::nullopt));
  EXPECT_EQ(core_->working_hours().value(), std::nullopt);

  // The standard hours are a separate answer that does not depend on what is stored: 540 is 09:00
  // and 1020 is 17:00, on the first five days of the week's list, in the zone of the machine that
  // runs the test.
  const auto standard = core_->standard_working_hours();
  EXPECT_EQ(standard.days, (std::vector<bool>{true, true, true, true, true, false, false}));
  EXPECT_EQ(standard.start, 540u);
  EXPECT_EQ(standard.end, 1020u);
  EXPECT_EQ(standard.zone, calendar::tz::here());
}

TEST_F(BridgeInvitations, SlotsLeaveOutTheUsersBusyTimesAndNameWhoIsUnknown) {
  const FindTimeInfo info = whole_day(
      {me_row({BusyBlock{kInvNow + 2 * kHourS, kInvNow + 4 * kHourS, BusyKind::Busy}}),
       PersonRow{"vur@example.org", "Vur Berg", false, {}, "Doesn't share free/busy"},
       PersonRow{"va@example.org",
                 "Va",
                 false,
                 {BusyBlock{kInvNow + 5 * kHourS, kInvNow + 6 * kHourS, BusyKind::Tentative}},
                 std::nullopt}});
  // The user's busy time and Va's tentative one both block a slot. Vur's times are unknown, which
  // blocks nothing: the slots stay, and each names Vur as missing.
  const auto slots = core_->find_time_slots(info, 60).value();
  std::vector<int64_t> starts;
  for (const auto& s : slots) {
    starts.push_back(s.start);
    EXPECT_EQ(s.end - s.start, kHourS);
    EXPECT_EQ(s.missing, std::vector<std::string>{"Vur Berg"});
  }
  // 08:00 and 09:00 before the user's 10:00 to 12:00, 12:00, then after Va's 13:00 to 14:00
  // every hour up to 22:00.
  std::vector<int64_t> expected = {kInvNow, kInvNow + kHourS, kInvNow + 4 * kHourS};
  // Hours are counted from 08:00, so h = 6 is 14:00, when Va's meeting ends, and h = 14 is 22:00,
  // whose slot ends at 23:00.
  for (int64_t h = 6; h <= 14; ++h) expected.push_back(kInvNow + h * kHourS);
  EXPECT_EQ(starts, expected);

  // A length of zero is accepted but yields no slots, unlike the overflowing lengths below, which
  // are errors.
  EXPECT_TRUE(core_->find_time_slots(info, 0).value().empty());
  // Free times are the user's own: Va's meeting does not count.
  const auto free = core_->free_times(info, 30).value();
  // Two spans, 08:00 to 10:00 and from 12:00 on, show that only the user's meeting cuts the day.
  // Had Va's 13:00 to 14:00 counted, there would be a third.
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0].start, kInvNow);
  EXPECT_EQ(free[0].end, kInvNow + 2 * kHourS);
  EXPECT_EQ(free[1].start, kInvNow + 4 * kHourS);
  // Vur is unknown here too, but free times ask about nobody else, so no name is reported as
  // missing.
  EXPECT_TRUE(free[1].missing.empty());

  // A length past what the search can count is no short length come round again: nothing fits.
  for (int64_t minutes : {int64_t{584} * 365 * 24 * 60, int64_t{153'722'868},
                          std::numeric_limits<int64_t>::max() / 60}) {
    // These lengths still fit as seconds but not as signed 64-bit nanoseconds. 153'722'868 minutes
    // is 9'223'372'080 seconds, just past the limit of about 9'223'372'036, and the first length,
    // 584 years, would wrap round to a small number if multiplied blindly.
    SCOPED_TRACE(minutes);
    EXPECT_TRUE(core_->find_time_slots(info, minutes).value().empty());
    EXPECT_TRUE(core_->free_times(info, minutes).value().empty());
  }
  // Minutes whose seconds overflow are refused.
  for (int64_t minutes :
       {std::numeric_limits<int64_t>::max() / 60 + 1, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(minutes);
    // The three calls share one rule for the length, so each must give the same kind of error and
    // the same message, with the minutes printed as they were passed.
    for (auto refused :
         {core_->find_time_slots(info, minutes).error(), core_->free_times(info, minutes).error(),
          core_->availability_text(info, minutes).error()}) {
      EXPECT_TRUE(std::holds_alternative<CoreError::Query>(refused.value));
      EXPECT_EQ(message_of(refused), fmt::format("{} minutes is no length", minutes));
    }
  }

  FindTimeInfo none = info;
  none.days.clear();
  // With no days to search the result is still a success and keeps its opening line, with no times
  // after it.
  EXPECT_EQ(core_->availability_text(none, 30).value(), "I'm free at these times:\n");
  // The zone of a panel is checked when it is used, so a changed FindTimeInfo can be refused even
  // though its rows and days are fine.
  FindTimeInfo bad = info;
  bad.hours.zone = "Nowhere/Near";
  EXPECT_EQ(message_of(core_->find_time_slots(bad, 30).error()), "Nowhere/Near is no time zone");
}

TEST_F(BridgeInvitations, TextGoesAfterWhatWasWrittenAboveTheSignature) {
  sql(fixture::kAccounts);
  struct Case {
    std::string body;
    std::string expected;
  };
  // The cases differ in what stands above the signature. With nothing written the text comes first
  // with no blank line before it; otherwise one blank line separates it from what was written. The
  // last body has no signature, and the same text is added again, not recognised as already there.
  const Case cases[] = {
      // A compose body holds its signature after one blank line, as the compose module writes it.
      {"\n\nAnn\nExample Ltd", "Free soon\n\nAnn\nExample Ltd"},
      {"Hello\n\nAnn\nExample Ltd", "Hello\n\nFree soon\n\nAnn\nExample Ltd"},
      // What was written ends as the added text does: the end is still where the text was put.
      {"Back at soon\n\nAnn\nExample Ltd", "Back at soon\n\nFree soon\n\nAnn\nExample Ltd"},
      {"Free soon", "Free soon\n\nFree soon"},
  };
  for (const auto& c : cases) {
    auto body = core_->add_to_written(c.body, 1, "Free soon");
    ASSERT_TRUE(body) << message_of(body.error());
    EXPECT_EQ(body->body, c.expected);
    // The returned end is the offset just past the added text, where 9 is the length of "Free
    // soon". For "Hello" that is 5 + 2 + 9 = 16. Searching from the back matters in the last case,
    // where the first match is what the user wrote.
    EXPECT_EQ(body->body.substr(0, body->end),
              c.expected.substr(0, c.expected.rfind("Free soon") + 9));
  }
  // The account must exist, since the body is split by account: an unknown id is an error, not a
  // plain append.
  EXPECT_FALSE(core_->add_to_written("x", 99, "Free soon"));
}

TEST_F(BridgeInvitations, ANewTimeBeyondTheDatesIsNoTimeAndAnUnknownMessageIsNotFound) {
  const int64_t far = std::numeric_limits<int64_t>::max();
  // No message 5 is stored, yet the error is about the time, so the times are checked before the
  // message is looked up.
  auto proposed = run(core_->propose_new_time(5, InvitationAnswer::Maybe, far, far, ""));
  ASSERT_FALSE(proposed);
  EXPECT_EQ(message_of(proposed.error()), std::to_string(far) + " is no time");

  auto answered = run(
      core_->answer_invitation(77, InvitationAnswer::Accept, AnswerOptions{"  \n ", true, false}));
  ASSERT_FALSE(answered);
  // Callers can tell a message that is gone from a bad argument by the error's kind: NotFound
  // here, Query for a refused length or zone.
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(answered.error().value));
}

TEST_F(BridgeInvitations, AConversationOnlyTheUserWroteLooksUpTheUserAlone) {
  sql(fixture::kAccounts);
  sql("INSERT INTO thread (id, account_id) VALUES (9, 1);"
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
      "to_addrs, subject, flags) VALUES (1, 1, 'r1', 9, 1, 'Ann', 'me@example.org', "
      "'work@example.org', 'Plans', 0);");
  auto outcome = run(core_->find_time_for_thread(9, 3));
  ASSERT_TRUE(outcome) << message_of(outcome.error());
  // get_if gives null when the outcome is another alternative, so the assertion below must come
  // before any use. The pointer points into outcome, which has to outlive it.
  const auto* ready = std::get_if<FindTimeOutcome::Ready>(&outcome->value);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->info.people.size(), 1u);
  EXPECT_TRUE(ready->info.people[0].is_me);
  EXPECT_EQ(ready->info.people[0].name, "You");
  // The number passed to the look-up is the number of working days in the panel.
  EXPECT_EQ(ready->info.days.size(), 3u);

  auto missing = run(core_->find_time_for_thread(404, 3));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(missing.error().value));
}

TEST_F(BridgeInvitations, ThreePeopleOneUnknownGiveTheirRowsAndTheSlotsTheCoreSuggests) {
  sql(fixture::kAccounts);
  sql("UPDATE account SET calendar = 1 WHERE id = 1;"
      "INSERT INTO thread (id, account_id) VALUES (9, 1);"
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
      "to_addrs, cc_addrs, subject, flags) VALUES (1, 1, 'r1', 9, 1, 'Vur Berg', "
      "'Vur@Example.org', 'me@example.org, Va <va@example.org>', 'Nobody <nobody@example.org>', "
      "'Plans', 0);");
  // The recorded answers stand in for the provider: Vur and Va known, nobody unknown, working
  // hours every day from 08:00 to 18:00 UTC.
  std::ofstream(data_ / "free-busy.json") << R"({
    "people": {
      "vur@example.org": {"known": [
        {"start": "2027-01-15T09:00:00Z", "end": "2027-01-15T10:30:00Z", "kind": "busy"}]},
      "va@example.org": {"known": [
        {"start": "2027-01-15T13:00:00Z", "end": "2027-01-15T14:00:00Z", "kind": "tentative"},
        {"start": "2027-01-18T08:00:00Z", "end": "2027-01-18T18:00:00Z", "kind": "outOfOffice"}]},
      "nobody@example.org": {"unknown": "notShared"}
    },
    "workingHours": {"days": 127, "start": "08:00:00", "end": "18:00:00", "zone": "UTC"}
  })";
  // The temporary stream above closed at the end of its statement, so the whole file is on disk
  // before the look-up reads it.
  auto outcome = run(core_->find_time_for_thread(9, 5));
  ASSERT_TRUE(outcome) << message_of(outcome.error());
  const auto* ready = std::get_if<FindTimeOutcome::Ready>(&outcome->value);
  ASSERT_TRUE(ready);
  const auto& people = ready->info.people;
  // The user's row plus three others. The sender comes first among the others, then To, then Cc,
  // and the checks below index by that order.
  ASSERT_EQ(people.size(), 4u);
  EXPECT_EQ(people[1].name, "Vur Berg");
  EXPECT_EQ(
      people[1].busy,
      (std::vector<BusyBlock>{{kInvNow + kHourS, kInvNow + 2 * kHourS + 1800, BusyKind::Busy}}));
  EXPECT_EQ(people[2].name, "Va");
  // Both blocks are kept: with every day a working day the five days run from the 15th to the
  // 19th, so the one on the 18th falls inside.
  EXPECT_EQ(people[2].busy.size(), 2u);
  EXPECT_EQ(people[3].name, "Nobody");
  EXPECT_EQ(people[3].unknown, "Doesn't share free/busy with you");
  // An unknown person also has an empty busy list, so emptiness alone does not mean free. The
  // unknown text has to be looked at first.
  EXPECT_TRUE(people[3].busy.empty());
  ASSERT_EQ(ready->info.days.size(), 5u);
  EXPECT_EQ(ready->info.days[0].title, "Fri 15 Jan");

  // The slots are the core's suggestion over the same busy times.
  const auto slots = core_->find_time_slots(ready->info, 30).value();
  std::vector<av::Busy> mine;
  std::vector<av::Schedule> others;
  for (const auto& row : people) {
    std::vector<av::Busy> busy;
    // The bridge's kinds are numbered one higher than the calendar's, hence the minus one. The two
    // enums must keep the same order for this cast to hold.
    for (const auto& b : row.busy)
      busy.push_back({instant_of(b.start), instant_of(b.end),
                      static_cast<av::BusyKind>(static_cast<int>(b.kind) - 1)});
    // The user's times go in separately from the others'. An unknown row is passed as unknown with
    // its text, not as an empty schedule, or the search would take that person for free and leave
    // the name out of missing.
    if (row.is_me)
      mine = busy;
    else if (row.unknown)
      others.push_back({row.name, av::Unknown{av::Unknown::Kind::Failed, *row.unknown}});
    else
      others.push_back({row.name, busy});
  }
  // These must repeat the recorded working hours, since the core searched with those: 127 has all
  // seven day bits set, with 08:00 to 18:00 in UTC.
  av::WorkingHours hours;
  hours.days = 127;
  hours.start = std::chrono::hours(8);
  hours.end = std::chrono::hours(18);
  hours.zone = "UTC";
  const auto expected =
      av::suggest(mine, others, hours, std::chrono::minutes(30), instant_of(kInvNow), 5);
  // Equal sizes come first so that the loop can index both lists, and the check for an empty list
  // keeps two empty results from passing as agreement.
  ASSERT_EQ(slots.size(), expected.size());
  ASSERT_FALSE(slots.empty());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].start, expected[i].start.seconds);
    EXPECT_EQ(slots[i].missing, std::vector<std::string>{"Nobody"});
  }
  // 08:00 is free; 09:00 and 10:00 are Vur's; Va's tentative 13:00 blocks too.
  EXPECT_EQ(slots[0].start, kInvNow);
  // Starts are not every half hour: 08:30 would fit before Vur's 09:00 but is not offered. The
  // next start is 10:30, the moment Vur's meeting ends.
  EXPECT_EQ(slots[1].start, kInvNow + 2 * kHourS + 1800);
  for (const auto& s : slots) EXPECT_NE(s.start, kInvNow + 5 * kHourS);
}

// A meeting the user organizes, with Cy and Bo invited; Bo proposes another time for it.
std::string review_text(std::string_view method, std::string_view uid, std::string_view organizer,
                        std::string_view start) {
  // The arguments are numbered because the start is used twice, for DTSTART and DTEND. Cy stands
  // before Bo, so code that took the first attendee for the proposer would pick the wrong person.
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Peer//EN\r\nMETHOD:{0}\r\n"
      "BEGIN:VEVENT\r\nUID:{1}\r\nSEQUENCE:0\r\nDTSTAMP:20261208T100000Z\r\n"
      "DTSTART:{3}\r\nDTEND:{3}\r\nSUMMARY:Design review\r\nORGANIZER:mailto:{2}\r\n"
      "ATTENDEE;CN=Cy:mailto:cy@example.net\r\n"
      "ATTENDEE;CN=Bo Guest;PARTSTAT=TENTATIVE:mailto:bo@example.net\r\n"
      "ATTENDEE;CN=Me:mailto:me@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      method, uid, organizer, start);
}
std::string review_mail(std::string_view from, std::string_view method, std::string_view uid,
                        std::string_view organizer, std::string_view start) {
  // The method goes into both the Content-Type header and the calendar text, so the two agree. The
  // empty line before the last placeholder ends the headers and makes the calendar the whole body.
  return fmt::format(
      "From: {}\r\nTo: me@example.org\r\nSubject: Design review\r\n"
      "Message-ID: <{}-{}@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method={}; charset=UTF-8\r\n\r\n{}",
      from, method, uid, method, review_text(method, uid, organizer, start));
}

class BridgeInvitationMail : public BridgeInvitations {
 protected:
  void SetUp() override {
    // The base comes first: it sets up the core, store and data folder that the rest of this
    // method and store_mail use.
    BridgeInvitations::SetUp();
    sql(fixture::kAccounts);
    // Thread 1 must exist before store_mail runs, because each message it inserts is filed under
    // that thread.
    sql("INSERT INTO thread (id, account_id) VALUES (1, 1);");
    // The user's copy of their own meeting, in a calendar Vorel can add to.
    const auto found = calendar::invitation::find(
        "Content-Type: text/calendar; charset=UTF-8\r\n\r\n" +
            review_text("REQUEST", "review@example.net", "me@example.org", "20400106T090000Z"),
        {"me@example.org"});
    // Must stop here when nothing was parsed, since found[0] is read inside the write below.
    ASSERT_EQ(found.size(), 1u);
    // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
    // from, and the macros return errors early from this same lambda.
    auto made = store_->write([&](store::Connection& c) -> Result<void> {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = "https://dav.example.org/me/work/";
      remote.name = "Work";
      remote.shown = true;
      remote.access = cm::Access::Owner;
      VOREL_ASSIGN(auto calendar, store::calendar::upsert_calendar(
                                      c, model::AccountId{1}, cm::CalendarSource::CalDav, remote));
      VOREL_TRY(store::calendar::insert_event(c, calendar, "review.ics", "e1", found[0].event,
                                              std::nullopt));
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  void store_mail(int64_t id, std::string_view from, const std::string& raw) {
    // The raw mail is put into the blob folder first, as the row needs the key that put returns.
    // The id doubles as the date and, with an "r" before it, as the remote id, so ids must differ
    // between calls.
    const std::string blob = blobs::Blobs(data_ / "blobs").put(raw).value();
    auto done = store_->write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, 1, ?2, 1, ?1, ?3, ?4)",
          id, "r" + std::to_string(id), blob, std::string(from));
    });
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(BridgeInvitationMail, ADeclineBeforeStartKeepsItsMailButSaysTheCoreIsNotStarted) {
  store_mail(5, "bo@example.net",
             review_mail("Bo Guest <bo@example.net>", "COUNTER", "review@example.net",
                         "me@example.org", "20400107T090000Z"));
  // Drops the events heard so far, so that the loop further down sees only what the decline itself
  // caused.
  listener_->take();
  // The error does not mean nothing happened: the mail is already queued in the outbox when the
  // call reports that the core is not started.
  auto early = run(core_->decline_proposal(5));
  ASSERT_FALSE(early);
  EXPECT_EQ(message_of(early.error()), "the core has not been started");
  // The decline went to Bo, who proposed, not to Cy, listed first.
  EXPECT_EQ(all<std::string>("SELECT recipients FROM outbox WHERE replying_to = 5 AND state = "
                             "'queued'"),
            std::vector<std::string>{"bo@example.net"});

  // Declining changes no calendar.
  for (const auto& heard : listener_->take())
    EXPECT_FALSE(std::holds_alternative<CoreEvent::CalendarChanged>(heard.event.value));

  ASSERT_TRUE(core_->start());
  // A second decline succeeds with a message instead of failing, and the count below shows that it
  // queued no second mail to Bo.
  auto again = run(core_->decline_proposal(5));
  ASSERT_TRUE(again) << message_of(again.error());
  EXPECT_EQ(*again, "Bo's proposal was declined already.");
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM outbox"), std::vector<int64_t>{1});
}

TEST_F(BridgeInvitationMail, TheAddMenuAndUpdateOfAnInvitationOnTheRealCore) {
  store_mail(6, "olga@example.net",
             review_mail("Olga <olga@example.net>", "REQUEST", "lunch@example.net",
                         "olga@example.net", "20400108T120000Z"));
  // The invitation comes from Olga and its UID is in no calendar yet. The only calendar is Work
  // from SetUp, so it is the single choice and also the default.
  auto choices = run(core_->add_choices(6));
  ASSERT_TRUE(choices) << message_of(choices.error());
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_EQ((*choices)[0].name, "Work");
  EXPECT_EQ((*choices)[0].account, "me@example.org");
  EXPECT_TRUE((*choices)[0].is_default);
  // Nothing was added, so there is no copy to update.
  auto update = run(core_->update_added_copy(6));
  ASSERT_FALSE(update);
  EXPECT_EQ(message_of(update.error()),
            "Your calendar's copy already has this version of the meeting.");
  auto missing = run(core_->add_choices(404));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(missing.error().value));
}

TEST_F(BridgeInvitations, FindingTimeForTheUserAloneGivesTheirRowOnly) {
  sql(fixture::kAccounts);
  // This look-up starts from an account, not a conversation, so no thread or message is stored.
  // The row's address is the account's own.
  auto outcome = run(core_->find_time_for_me(1, 3));
  ASSERT_TRUE(outcome) << message_of(outcome.error());
  const auto* ready = std::get_if<FindTimeOutcome::Ready>(&outcome->value);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->info.people.size(), 1u);
  EXPECT_TRUE(ready->info.people[0].is_me);
  EXPECT_EQ(ready->info.people[0].address, "me@example.org");
  EXPECT_EQ(ready->info.account_id, 1);
}

}  // namespace
}  // namespace vorel::bridge
