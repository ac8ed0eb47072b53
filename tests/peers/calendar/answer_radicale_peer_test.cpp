// Answering an invitation whose meeting the user's CalDAV calendar holds, against a real server,
// Radicale on loopback (tests/peers/servers/radicale): the answer is written into the stored object
// on the server and shown in the store at once; without a reply asked for, no mail is queued.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "tests/support/meeting_mails.h"
#include "tests/support/peers/radicale_calendar.h"
#include "tests/support/run.h"
#include "tests/support/stored_message.h"

namespace vorel::calendar::respond {
namespace {

constexpr std::string_view kReviewObject =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n"
    "BEGIN:VEVENT\r\nUID:review-radicale@example.net\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261207T100000Z\r\nDTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n"
    "SUMMARY:Design review\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Olga Organizer;PARTSTAT=ACCEPTED:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Ann;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

std::string review_mail() {
  return "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.com\r\n"
         "Subject: Design review\r\nMessage-ID: <review-radicale@example.net>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n" +
         text::replace_all(kReviewObject, "PRODID:-//Other client//EN\r\n",
                           "PRODID:-//Other client//EN\r\nMETHOD:REQUEST\r\n");
}

class AnswerRadicalePeer : public testing::RadicaleCalendar {
 protected:
  void SetUp() override {
    open_calendar("review.ics", kReviewObject);
    if (HasFatalFailure()) return;
    add_mail(1, review_mail());
    ASSERT_EQ(count("SELECT count(*) FROM event"), 1);
  }
};

TEST_F(AnswerRadicalePeer, AcceptingWritesPartstatIntoTheServersObjectAndMailsNothing) {
  std::vector<std::string> asked;
  SourceFor source_for =
      [&](const model::Calendar& calendar) -> asio::awaitable<Result<sources::Source>> {
    asked.push_back(calendar.remote_id);
    auto dav = caldav();
    if (!dav) co_return std::unexpected(dav.error());
    co_return sources::Source(sources::Source::Kind::CalDav,
                              std::make_unique<sources::caldav::CalDav>(std::move(*dav)));
  };
  Request accept{vorel::model::MessageId{1}, std::nullopt, rsvp::Answer::Accept, "", false};
  auto done = testing::run_sync(answer_at(*root_, pool_, accept, *tz::zone("UTC"), 2000000000,
                                          source_for, syncer(), testing::stored_message(*root_)));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Accepted without telling Olga.");
  EXPECT_FALSE(done->queued);
  EXPECT_EQ(done->changed_calendar, calendar_id_);
  EXPECT_EQ(asked, std::vector<std::string>{server_ + "/ann/work/"});

  const net::Response held = call("GET", "/ann/work/review.ics", std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:ann@example.com"),
            std::string::npos)
      << held.body;
  EXPECT_NE(held.body.find("PARTSTAT=ACCEPTED:mailto:olga@example.net"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM event WHERE my_response = 'accepted'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE answer = 'accepted'"), 1);
}

// Olga's weekly lunch with Ann, held in Ann's CalDAV calendar; Olga then moves the second lunch
// an hour later and mails an update of that occurrence alone.
class AnswerOneOccurrenceRadicalePeer : public testing::RadicaleCalendar {
 protected:
  void SetUp() override {
    open_calendar("lunch.ics",
                  lunch_.calendar("", 0, "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n"));
    if (HasFatalFailure()) return;
    ASSERT_EQ(count("SELECT count(*) FROM event WHERE uid = 'lunch-one@example.net'"), 1);
    const std::string second = lunch_.day(1);
    add_mail(1, text::replace_all(
                    lunch_.mail("REQUEST", 1, "SUMMARY:Lunch\r\n"),
                    fmt::format("DTSTART:{0}T120000Z\r\nDTEND:{0}T130000Z\r\n", lunch_.first),
                    fmt::format("RECURRENCE-ID:{0}T120000Z\r\nDTSTART:{0}T130000Z\r\n"
                                "DTEND:{0}T140000Z\r\n",
                                second)));
  }
  const testing::MeetingMails lunch_{"lunch-one@example.net", testing::day_from_today(10),
                                     "ann@example.com"};
};

// The card of a mail for one occurrence offers no scope to choose: the answer is that occurrence's,
// not the series', even when the request does not ask for the occurrence alone.
TEST_F(AnswerOneOccurrenceRadicalePeer, AnUpdateOfOneOccurrenceIsAnsweredForThatOccurrenceOnly) {
  Request accept{vorel::model::MessageId{1}, std::nullopt, rsvp::Answer::Accept, "", false};
  ASSERT_FALSE(accept.occurrence_only);
  auto done =
      testing::run_sync(answer_at(*root_, pool_, accept, *tz::zone("UTC"), std::time(nullptr),
                                  source_for(), syncer(), testing::stored_message(*root_)));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->told.starts_with("Accepted for ")) << done->told;
  EXPECT_TRUE(done->told.ends_with(" without telling Olga.")) << done->told;

  // On the server only the second lunch carries Ann's answer; the series still waits for one.
  const std::string held = call("GET", "/ann/work/lunch.ics", std::nullopt).body;
  const auto occurrence = held.find(fmt::format("RECURRENCE-ID:{}T120000Z", lunch_.day(1)));
  ASSERT_NE(occurrence, std::string::npos) << held;
  const auto begin = held.rfind("BEGIN:VEVENT", occurrence);
  const std::string block = held.substr(begin, held.find("END:VEVENT", occurrence) - begin);
  EXPECT_NE(block.find("PARTSTAT=ACCEPTED:mailto:ann@example.com"), std::string::npos) << held;
  const auto accepted = held.find("PARTSTAT=ACCEPTED");
  EXPECT_EQ(held.find("PARTSTAT=ACCEPTED", accepted + 1), std::string::npos) << held;
  EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE recurrence_id <> '' "
                  "AND answer = 'accepted'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE recurrence_id = ''"), 0);
}

}  // namespace
}  // namespace vorel::calendar::respond
