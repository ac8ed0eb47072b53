// Adding, updating and removing meetings in a CalDAV calendar, against a real server, Radicale on
// loopback (tests/peers/servers/radicale): from the cancellation mail's card, one cancelled
// occurrence leaves the series as an EXDATE with the organizer quieted and every other line as the
// server had it; then the whole meeting goes. An added invitation takes its organizer's newer
// version. No mail is queued and the SMTP sink receives nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/sources/caldav/caldav_add.h"
#include "tests/support/meeting_mails.h"
#include "tests/support/peers.h"
#include "tests/support/peers/radicale_calendar.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/run.h"
#include "tests/support/stored_message.h"

namespace vorel::calendar::remove {
namespace {

constexpr std::string_view kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-radicale@example.net\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261207T100000Z\r\nDTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=6\r\nSUMMARY:Weekly sync\r\n"
    "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Olga's cancellation of the meeting, or of the occurrence at `recurrence_id`.
std::string cancel_mail(std::string_view recurrence_id, int sequence) {
  return fmt::format(
      "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.com\r\n"
      "Subject: Cancelled: Weekly sync\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method=CANCEL; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:CANCEL\r\n"
      "BEGIN:VEVENT\r\nUID:weekly-radicale@example.net\r\nSEQUENCE:{}\r\n{}"
      "DTSTAMP:20261208T100000Z\r\nDTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n"
      "SUMMARY:Cancelled: Weekly sync\r\nSTATUS:CANCELLED\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Ann:mailto:ann@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      sequence, recurrence_id.empty() ? "" : fmt::format("RECURRENCE-ID:{}\r\n", recurrence_id));
}

class RemoveRadicalePeer : public testing::RadicaleCalendar {
 protected:
  void SetUp() override {
    sink_ = testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    open_calendar("weekly.ics", kSeries, sink_.get());
  }

  Result<std::string> remove_from(int64_t message) {
    return testing::run_sync(remove_cancelled(
        *root_, pool_, context_, vorel::model::MessageId{message}, source_for(), syncer()));
  }

  bool sink_received_mail() {
    return std::filesystem::exists(sink_->dir() / "mail") &&
           !std::filesystem::is_empty(sink_->dir() / "mail");
  }

  std::unique_ptr<testing::SmtpSink> sink_;
};

TEST_F(RemoveRadicalePeer, ACancelledOccurrenceThenTheWholeMeetingLeaveTheCalendarQuietly) {
  const std::string before = stored_object("weekly-radicale@example.net");
  ASSERT_NE(before.find("RRULE:FREQ=WEEKLY;COUNT=6"), std::string::npos) << before;

  add_mail(10, cancel_mail("20400112T090000Z", 1));
  auto one = remove_from(10);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, "Removed Thu 12 Jan 2040 from your calendar.");
  // What Vorel wrote is the server's object with only the occurrence's lines edited: without the
  // new EXDATE line and the organizer's quieting it is the object as stored before, byte for byte.
  const std::string after = stored_object("weekly-radicale@example.net");
  const std::size_t exdate = after.find("EXDATE:20400112T090000Z");
  ASSERT_NE(exdate, std::string::npos) << after;
  std::string undone = after;
  undone.erase(exdate, undone.find('\n', exdate) + 1 - exdate);
  ASSERT_NE(undone.find(";SCHEDULE-AGENT=CLIENT"), std::string::npos) << after;
  undone = text::replace_all(undone, ";SCHEDULE-AGENT=CLIENT", "");
  EXPECT_EQ(undone, before);
  const net::Response held = call("GET", "/ann/work/weekly.ics", std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("EXDATE:20400112T090000Z"), std::string::npos) << held.body;

  add_mail(11, cancel_mail("", 2));
  auto all = remove_from(11);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, "Removed from your calendar.");
  EXPECT_EQ(call("GET", "/ann/work/weekly.ics", std::nullopt).status, 404);
  EXPECT_EQ(count("SELECT count(*) FROM event"), 0);

  // Nothing left to remove: the card offers nothing and the removal says so.
  auto again = remove_from(11);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Your calendar has no copy of this cancelled meeting to remove.");

  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_FALSE(sink_received_mail());
}

// An invitation added to the calendar from its mail becomes the account's added copy under its
// own UID; the organizer's newer version is written over it, one cancelled occurrence leaves it
// as an EXDATE and the cancellation of the whole meeting removes it, all without mail.
TEST_F(RemoveRadicalePeer, AnAddedInvitationIsUpdatedThenRemovedAsItsOrganizerCancels) {
  const std::string uid = "lunch-radicale@example.net";
  const testing::MeetingMails lunch{uid, "20400110", "ann@example.com"};
  auto unquiet = [](std::string_view object) {
    return text::replace_all(object, ";SCHEDULE-AGENT=CLIENT", "");
  };
  const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
  const std::string path = "/ann/work/" + sources::caldav::add::resource_name(uid);
  auto update = [&](int64_t message) {
    return testing::run_sync(
        add::update(mail(), vorel::model::MessageId{message}, source_for(), syncer()));
  };

  add_mail(20, lunch.mail("REQUEST", 0, weekly + "LOCATION:Cafe\r\n"));
  auto added = testing::run_sync(
      add::add(mail(), vorel::model::MessageId{20}, std::nullopt, source_for(), syncer()));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->text, "Added to Work.");
  const net::Response held = call("GET", path, std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("UID:" + uid), std::string::npos) << held.body;
  EXPECT_EQ(held.body.find("METHOD:"), std::string::npos) << held.body;
  EXPECT_EQ(count("SELECT count(*) FROM added_copy"), 1);
  // Added once: the card offers Add no more, nor Update for the version it holds.
  auto twice = testing::run_sync(
      add::add(mail(), vorel::model::MessageId{20}, std::nullopt, source_for(), syncer()));
  ASSERT_FALSE(twice);
  auto same = update(20);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "Your calendar's copy already has this version of the meeting.");

  // A newer SEQUENCE is written over the copy: the object is the new invitation's text without
  // its METHOD, quieted, and nothing else.
  const std::string moved = weekly + "LOCATION:Canteen\r\n";
  add_mail(21, lunch.mail("REQUEST", 1, moved));
  auto updated = update(21);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->text, "Updated in Work.");
  EXPECT_EQ(updated->calendar, calendar_id_);
  const std::string written = stored_object(uid);
  EXPECT_NE(written.find(";SCHEDULE-AGENT=CLIENT"), std::string::npos) << written;
  EXPECT_EQ(unquiet(written), lunch.calendar("", 1, moved));
  const net::Response newer = call("GET", path, std::nullopt);
  ASSERT_EQ(newer.status, 200);
  EXPECT_NE(newer.body.find("LOCATION:Canteen"), std::string::npos) << newer.body;
  EXPECT_NE(newer.body.find("SEQUENCE:1"), std::string::npos) << newer.body;
  EXPECT_EQ(count("SELECT count(*) FROM event WHERE title = 'Lunch' AND location = 'Canteen'"), 1);
  // Written once: the same mail offers no update again, and neither does the older one.
  for (int64_t message : {21, 20}) {
    auto again = update(message);
    ASSERT_FALSE(again) << message;
    EXPECT_EQ(again.error().text(),
              "Your calendar's copy already has this version of the meeting.");
  }

  // One cancelled occurrence: an EXDATE, every other byte as written.
  add_mail(22, lunch.cancel(2, 1));
  auto one = remove_from(22);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, "Removed Tue 17 Jan 2040 from your calendar.");
  const std::string after = stored_object(uid);
  const std::size_t exdate = after.find("EXDATE:20400117T120000Z");
  ASSERT_NE(exdate, std::string::npos) << after;
  std::string undone = after;
  undone.erase(exdate, undone.find('\n', exdate) + 1 - exdate);
  EXPECT_EQ(unquiet(undone), unquiet(written));
  EXPECT_EQ(count("SELECT count(*) FROM added_copy"), 1);

  add_mail(23, lunch.cancel(3, std::nullopt));
  auto removed = remove_from(23);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, "Removed from your calendar.");
  EXPECT_EQ(call("GET", path, std::nullopt).status, 404);
  EXPECT_EQ(count("SELECT count(*) FROM added_copy"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_FALSE(sink_received_mail());
}

// The user answers an invitation they added to the calendar: the answer goes nowhere (no reply
// asked for), and the added copy on the server takes the user's PARTSTAT with nothing else
// changed.
TEST_F(RemoveRadicalePeer, AnAddedCopyTakesTheAnswerGivenOnItsInvitation) {
  const std::string uid = "dinner-radicale@example.net";
  const testing::MeetingMails dinner{uid, "20400110", "ann@example.com"};
  add_mail(30, dinner.mail("REQUEST", 0, "SUMMARY:Dinner\r\n"));
  auto added = testing::run_sync(
      add::add(mail(), vorel::model::MessageId{30}, std::nullopt, source_for(), syncer()));
  ASSERT_TRUE(added) << added.error().text();
  const std::string before = stored_object(uid);
  ASSERT_NE(before.find("PARTSTAT=NEEDS-ACTION:mailto:ann@example.com"), std::string::npos)
      << before;

  respond::Request accept{vorel::model::MessageId{30}, std::nullopt, rsvp::Answer::Accept, "",
                          false};
  auto done = testing::run_sync(respond::answer_at(*root_, pool_, accept, *tz::zone("UTC"),
                                                   2000000000, source_for(), syncer(),
                                                   testing::stored_message(*root_)));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Accepted without telling Olga.");
  EXPECT_EQ(done->changed_calendar, calendar_id_);
  const net::Response held =
      call("GET", "/ann/work/" + sources::caldav::add::resource_name(uid), std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("PARTSTAT=ACCEPTED:mailto:ann@example.com"), std::string::npos)
      << held.body;
  const std::string after = stored_object(uid);
  EXPECT_EQ(
      text::replace_all(after, "PARTSTAT=ACCEPTED:mailto:ann", "PARTSTAT=NEEDS-ACTION:mailto:ann"),
      before);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM event WHERE uid = '{}' AND "
                              "my_response = 'accepted'",
                              uid)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_FALSE(sink_received_mail());
}

// Ann organizes the meeting from her work address, which only her CalDAV server knows as hers:
// the mail account's address is a guest. The cancellation she sent herself is not removed quietly,
// which would leave the guests untold, and the server's object stays as it was.
class RemoveOwnMeetingRadicalePeer : public testing::RadicaleCalendar {
 protected:
  static constexpr std::string_view kOwn =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n"
      "BEGIN:VEVENT\r\nUID:review-radicale@example.net\r\nSEQUENCE:0\r\n"
      "DTSTAMP:20261207T100000Z\r\nDTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n"
      "SUMMARY:Review\r\nORGANIZER;CN=Ann:mailto:ann@work.example\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
      "ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED:mailto:bo@example.net\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";

  void SetUp() override {
    open_calendar("review.ics", kOwn, nullptr, {"--address=ann:ann@work.example"});
  }
};

TEST_F(RemoveOwnMeetingRadicalePeer, AMeetingTheUserOrganizesUnderAnotherServerAddressStays) {
  add_mail(40,
           "From: Ann <ann@work.example>\r\nTo: ann@example.com, bo@example.net\r\n"
           "Subject: Cancelled: Review\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/calendar; method=CANCEL; charset=UTF-8\r\n\r\n"
           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nMETHOD:CANCEL\r\n"
           "BEGIN:VEVENT\r\nUID:review-radicale@example.net\r\nSEQUENCE:1\r\n"
           "DTSTAMP:20261208T100000Z\r\nDTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n"
           "SUMMARY:Review\r\nSTATUS:CANCELLED\r\nORGANIZER;CN=Ann:mailto:ann@work.example\r\n"
           "ATTENDEE;CN=Ann:mailto:ann@example.com\r\nATTENDEE;CN=Bo:mailto:bo@example.net\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n",
           "ann@work.example");
  const net::Response before = call("GET", "/ann/work/review.ics", std::nullopt);
  ASSERT_EQ(before.status, 200);

  auto removed = testing::run_sync(remove_cancelled(
      *root_, pool_, context_, vorel::model::MessageId{40}, source_for(), syncer()));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(),
            "You organize this meeting. Cancel it from your calendar to tell the guests.");
  const net::Response after = call("GET", "/ann/work/review.ics", std::nullopt);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(count("SELECT count(*) FROM event WHERE uid = 'review-radicale@example.net'"), 1);
}

}  // namespace
}  // namespace vorel::calendar::remove
