// Answering an invitation whose meeting the user's CalDAV calendar holds, against a real server,
// Radicale on loopback (tests/peers/servers/radicale): the answer is written into the stored object
// on the server and shown in the store at once; without a reply asked for, no mail is queued.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "tests/support/peers/radicale_calendar.h"
#include "tests/support/run.h"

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
  auto done = testing::run_sync(
      answer_at(*root_, pool_, accept, *tz::zone("UTC"), 2000000000, source_for, syncer()));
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

}  // namespace
}  // namespace vorel::calendar::respond
