// Answering a meeting the user's calendar holds: the route by the copy's calendar, the provider
// asked once, the store showing the answer at once, and nothing recorded when the provider fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/calendar/model/json.h"
#include "core/data/root/vorel.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/protocols/calendar/answer_actions/proposal.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "tests/support/context.h"
#include "tests/support/fakes/stub_provider.h"
#include "tests/support/run.h"
#include "tests/support/stored_message.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::respond {
namespace {

using model::CalendarSource;
using model::Response;

constexpr std::string_view kMeeting =
    "From: Olga Organizer <olga@example.net>\r\nTo: me@example.com\r\nSubject: Design review\r\n"
    "Message-ID: <review@example.net>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Peer//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:review@example.net\r\nSEQUENCE:0\r\nDTSTAMP:20261207T100000Z\r\n"
    "DTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\nSUMMARY:Design review\r\n"
    "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// A guest's proposal of a new time for a meeting `organizer` holds, from Bo, with the further
// attendee lines `others` listed before Bo's.
std::string counter_mail(std::string_view organizer, std::string_view others = "") {
  return fmt::format(
      "From: Bo Guest <bo@example.net>\r\nTo: me@example.com\r\nSubject: New time proposed\r\n"
      "Message-ID: <counter@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method=COUNTER; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Peer//EN\r\nMETHOD:COUNTER\r\n"
      "BEGIN:VEVENT\r\nUID:review@example.net\r\nSEQUENCE:0\r\nDTSTAMP:20261208T100000Z\r\n"
      "DTSTART:20400106T090000Z\r\nDTEND:20400106T100000Z\r\nSUMMARY:Design review\r\n"
      "ORGANIZER:mailto:{}\r\n{}"
      "ATTENDEE;CN=Bo Guest;PARTSTAT=TENTATIVE:mailto:bo@example.net\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      organizer, others);
}

// A provider that notes each answer and hands back what the test scripts.
struct Asked {
  std::vector<std::pair<rsvp::Target, rsvp::Rsvp>> answers;
  Result<sources::Answered> reply = sources::Answered{"review.ics", std::nullopt};
};

class NotingProvider final : public testing::StubProvider {
 public:
  explicit NotingProvider(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
  asio::awaitable<Result<sources::Answered>> answer(const model::Calendar&,
                                                    const rsvp::Target& target,
                                                    const rsvp::Rsvp& rsvp) override {
    asked_->answers.emplace_back(target, rsvp);
    co_return asked_->reply;
  }

 private:
  std::shared_ptr<Asked> asked_;
};

class AnswerThroughProvider : public ::testing::Test {
 protected:
  template <class F>
  auto write(F f) {
    auto done = root_->store().write(f);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    if constexpr (!std::is_void_v<typename decltype(done)::value_type>) return std::move(*done);
  }
  void SetUp() override {
    root_.emplace(root::Vorel::open(dir_ / "data").value());
    const std::string blob = root_->blobs().put(kMeeting).value();
    write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host, "
          "smtp_host) VALUES (1, 'imap', 'me@example.com', 'me', 'r1', 0, 'imap.example.com', "
          "'smtp.example.com');"
          "INSERT INTO thread (id, account_id) VALUES (1, 1);"));
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (1, 1, 'r1', 1, 0, ?1, 'olga@example.net')",
          blob));
      return {};
    });
  }

  // The meeting stored as the user's copy in a calendar of `source`; the copy's event id.
  model::EventId copy_in(CalendarSource source, std::string_view organizer = "olga@example.net",
                         const std::vector<std::string>& guests = {}) {
    auto found = invitation::find(kMeeting, {"me@example.com"});
    EXPECT_EQ(found.size(), 1u);
    model::EventData event = found.at(0).event;
    event.organizer->address = organizer;
    for (const auto& g : guests) event.attendees.push_back({model::Person{g, ""}});
    return write([&](store::Connection& c) -> Result<model::EventId> {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = "cal";
      remote.name = "Work";
      remote.shown = true;
      remote.access = model::Access::Owner;
      VOREL_ASSIGN(calendar_,
                   store::calendar::upsert_calendar(c, vorel::model::AccountId{1}, source, remote));
      return store::calendar::insert_event(c, calendar_, "review.ics", "e1", event, std::nullopt);
    });
  }

  Result<Outcome> answer(
      rsvp::Answer a, bool notify = true,
      std::optional<std::pair<model::Instant, model::Instant>> new_time = std::nullopt) {
    return send({vorel::model::MessageId{1}, std::nullopt, a, "", notify, new_time});
  }
  // Answers through a CalDAV provider that notes what it was asked.
  Result<Outcome> send(const Request& request) {
    SourceFor source_for =
        [this](const model::Calendar&) -> asio::awaitable<Result<sources::Source>> {
      co_return sources::Source(sources::Source::Kind::CalDav,
                                std::make_unique<NotingProvider>(asked_));
    };
    return testing::run_sync(answer_at(*root_, pool_, request, *tz::zone("UTC"), 2000000000,
                                       source_for, sync(), testing::stored_message(*root_)));
  }
  // Counts the calendars synced; fails with `sync_error_` when one is set.
  SyncCalendar sync() {
    return [this](model::CalendarId id) -> asio::awaitable<Result<void>> {
      synced_.push_back(id);
      if (sync_error_) co_return std::unexpected(Error::other(*sync_error_));
      co_return Result<void>{};
    };
  }

  int64_t count(std::string_view sql) {
    return root_->store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }
  // The one mail in the outbox, as queued.
  std::string queued_mail() {
    auto blob = root_->store().read(
        [](store::Connection& c) { return c.query_one<std::string>("SELECT blob FROM outbox"); });
    return root_->blobs().get(blob.value()).value();
  }
  // The user's response as the stored copy shows it.
  std::optional<Response> stored_response() {
    auto json = root_->store()
                    .read([](store::Connection& c) {
                      return c.query_one<std::string>("SELECT data FROM event ORDER BY id LIMIT 1");
                    })
                    .value();
    auto data = model::event_from_json(json).value();
    for (const auto& a : data.attendees)
      if (a.is_me) return a.response;
    return std::nullopt;
  }

  testing::TempDir dir_;
  asio::thread_pool pool_{2};
  std::optional<root::Vorel> root_;
  model::CalendarId calendar_{0};
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  std::vector<model::CalendarId> synced_;
  std::optional<std::string> sync_error_;
};

TEST(AnswerRoute, TheCopysCalendarDecidesWhoTellsTheOrganizer) {
  using P = ProviderAnswer;
  struct Case {
    std::optional<CalendarSource> source;
    bool notify;
    bool new_time;
    Result<Plan> want;
  };
  const auto refused = [](std::string text) -> Result<Plan> {
    return std::unexpected(Error::other(std::move(text)));
  };
  const std::string no_reply =
      "A new time goes to the organizer, so it can't go with Don't send a reply.";
  const std::vector<Case> cases = {
      {CalendarSource::Graph, true, false, Plan{false, P::Notify}},
      {CalendarSource::Graph, false, false, Plan{false, P::Quiet}},
      {CalendarSource::Google, true, false, Plan{false, P::Notify}},
      {CalendarSource::Google, true, true, Plan{true, P::Notify}},
      {CalendarSource::CalDav, true, false, Plan{true, P::Quiet}},
      {CalendarSource::CalDav, false, false, Plan{false, P::Quiet}},
      {CalendarSource::Webcal, true, false, Plan{true, P::NoProvider}},
      {CalendarSource::Local, false, false, Plan{false, P::NoProvider}},
      {std::nullopt, true, false, Plan{true, P::NoProvider}},
      {CalendarSource::CalDav, false, true, refused(no_reply)},
      {CalendarSource::System, true, false,
       refused("Answer this invitation in your desktop's calendar app: Vorel can't answer for the "
               "calendars it keeps.")},
  };
  for (const auto& c : cases) {
    auto got = plan(c.source, c.notify, c.new_time);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error().text(), c.want.error().text());
  }
}

TEST_F(AnswerThroughProvider, ACalDavCopyIsAnsweredQuietlyAndTheReplyGoesByMail) {
  copy_in(CalendarSource::CalDav);
  auto done = answer(rsvp::Answer::Accept);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Accepted. Vorel emailed Olga.");
  EXPECT_TRUE(done->queued);
  EXPECT_EQ(done->changed_calendar, calendar_);
  ASSERT_EQ(asked_->answers.size(), 1u);
  EXPECT_FALSE(asked_->answers[0].second.notify);
  EXPECT_EQ(asked_->answers[0].first.address, "me@example.com");
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state = 'queued'"), 1);
  EXPECT_EQ(stored_response(), Response::Accepted);

  // The same answer again: the provider is not asked, and no second mail is queued.
  auto again = answer(rsvp::Answer::Accept);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(asked_->answers.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
}

// An account without a server to send through (the sample's) queues no reply it could never
// send, and the words say nobody was told and why; a new time, which only mail carries, is refused.
TEST_F(AnswerThroughProvider, AnAccountThatCannotSendTellsNobodyAndSaysSo) {
  struct Case {
    const char* imap_host;
    const char* smtp_host;
  } cases[] = {{"", ""}, {"", "smtp.example.com"}, {"imap.example.com", ""}};
  for (const auto& c : cases) {
    write([&](store::Connection& conn) -> Result<void> {
      VOREL_TRY(conn.execute("UPDATE account SET imap_host = ?1, smtp_host = ?2", c.imap_host,
                             c.smtp_host));
      VOREL_TRY(conn.execute("DELETE FROM invitation_answer"));
      return {};
    });
    auto done = answer(rsvp::Answer::Accept);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->told,
              "Accepted without telling Olga: me@example.com has no server to send mail through.");
    EXPECT_FALSE(done->queued);
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE answer = 'accepted'"), 1);

    auto proposed = answer(rsvp::Answer::Tentative, true,
                           std::pair{model::Instant{2000003600, 0}, model::Instant{2000007200, 0}});
    ASSERT_FALSE(proposed);
    EXPECT_EQ(proposed.error().text(),
              "Vorel can't email the new time to Olga: me@example.com has no server to send mail "
              "through.");
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  }
}

TEST_F(AnswerThroughProvider, MicrosoftTellsTheOrganizerAndNoMailGoes) {
  copy_in(CalendarSource::Graph);
  auto done = answer(rsvp::Answer::Decline);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Declined. Microsoft 365 told Olga.");
  EXPECT_FALSE(done->queued);
  ASSERT_EQ(asked_->answers.size(), 1u);
  EXPECT_TRUE(asked_->answers[0].second.notify);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE answer = 'declined'"), 1);
  EXPECT_EQ(stored_response(), Response::Declined);
}

TEST_F(AnswerThroughProvider, TheVersionTheProviderWroteReplacesTheStoredRows) {
  copy_in(CalendarSource::CalDav);
  auto events = invitation::find(kMeeting, {"me@example.com"});
  sources::Upsert written{"review.ics", {events.at(0).event}, "e2", std::string(kMeeting)};
  written.events[0].attendees[0].response = Response::Tentative;
  asked_->reply = sources::Answered{"review.ics", sources::Change{written}};
  auto done = answer(rsvp::Answer::Tentative);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(stored_response(), Response::Tentative);
  EXPECT_EQ(count("SELECT count(*) FROM event WHERE etag = 'e2' AND blob IS NOT NULL"), 1);
}

TEST_F(AnswerThroughProvider, AFailedOrRefusedAnswerLeavesNothingRecordedOrQueued) {
  struct Case {
    std::string organizer;
    Result<sources::Answered> reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"olga@example.net", std::unexpected(Error::other("CalDAV PUT: 500")), "CalDAV PUT: 500"},
      // A copy the user organizes: the mail is not from its organizer, so its card offers no
      // answer.
      {"ME@example.com ", sources::Answered{"review.ics", std::nullopt},
       "This message has no invitation to answer."},
  };
  for (const auto& c : cases) {
    write([](store::Connection& conn) -> Result<void> {
      return conn.execute_batch("DELETE FROM event; DELETE FROM calendar;");
    });
    copy_in(CalendarSource::CalDav, c.organizer);
    asked_->reply = c.reply;
    auto done = answer(rsvp::Answer::Accept);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM invitation_answer"), 0);
    EXPECT_EQ(stored_response(), Response::NeedsAction);
  }
}

// A meeting the user added to a calendar from its mail is no copy of the receiving account's own:
// the answer goes by mail, and the added copy takes it quietly through its calendar's provider.
TEST_F(AnswerThroughProvider, TheAddedCopyFollowsTheAnswerOrTheTextSaysItDidNot) {
  copy_in(CalendarSource::CalDav);
  write([&](store::Connection& c) {
    return store::added::remember_added(
        c, vorel::model::AccountId{1}, "review@example.net",
        store::added::AddedCopy{calendar_, "review.ics", "olga@example.net", {}});
  });
  auto done = answer(rsvp::Answer::Accept);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Accepted. Vorel emailed Olga.");
  EXPECT_EQ(done->changed_calendar, calendar_);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
  ASSERT_EQ(asked_->answers.size(), 1u);
  const auto& [target, rsvp] = asked_->answers[0];
  EXPECT_FALSE(rsvp.notify);
  EXPECT_FALSE(rsvp.note);
  EXPECT_TRUE(std::holds_alternative<rsvp::Series>(rsvp.scope));
  EXPECT_EQ(target.address, "me@example.com");
  EXPECT_EQ(target.stored.remote_id, "review.ics");
  // The provider sent nothing back: the calendar is read again.
  EXPECT_EQ(synced_, std::vector<model::CalendarId>{calendar_});

  struct Case {
    rsvp::Answer answer;
    Result<sources::Answered> reply;
    std::optional<std::string> sync_error;
    std::string told;
  };
  const std::vector<Case> cases = {
      {rsvp::Answer::Decline, std::unexpected(Error::other("CalDAV PUT: 500")), std::nullopt,
       "Declined without telling Olga. The copy in your calendar didn't change: CalDAV PUT: 500"},
      {rsvp::Answer::Tentative, sources::Answered{"review.ics", std::nullopt}, "offline",
       "Answered maybe without telling Olga. The copy in your calendar didn't change: offline"},
  };
  for (const auto& c : cases) {
    asked_->reply = c.reply;
    sync_error_ = c.sync_error;
    auto failed = answer(c.answer, false);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(failed->told, c.told);
    EXPECT_EQ(failed->changed_calendar, std::nullopt);
    // The answer stands.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM invitation_answer WHERE answer = '{}'",
                                c.answer == rsvp::Answer::Decline ? "declined" : "tentative")),
              1);
  }
}

TEST_F(AnswerThroughProvider, ANewTimeGoesByACounterMailOnce) {
  const std::pair<model::Instant, model::Instant> later{model::Instant{2209453200, 0},
                                                        model::Instant{2209456800, 0}};
  auto accepted = answer(rsvp::Answer::Accept, true, later);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "A new time goes with Maybe or Decline, not with Accept.");

  // No copy in the user's calendars: the counter goes by mail, and once.
  auto proposed = answer(rsvp::Answer::Tentative, true, later);
  ASSERT_TRUE(proposed) << proposed.error().text();
  EXPECT_EQ(proposed->told, "Proposed Fri 6 Jan, 09:00 to 10:00 with a maybe. Vorel emailed Olga.");
  EXPECT_TRUE(proposed->queued);
  ASSERT_TRUE(answer(rsvp::Answer::Tentative, true, later));
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
  const std::string raw = queued_mail();
  EXPECT_NE(raw.find("METHOD:COUNTER"), std::string::npos) << raw;
  EXPECT_NE(raw.find("DTSTART:20400106T090000Z"), std::string::npos) << raw;
  EXPECT_NE(raw.find("PARTSTAT=TENTATIVE"), std::string::npos) << raw;
  EXPECT_EQ(count("SELECT count(*) FROM invitation_answer WHERE proposed_start = 2209453200"), 1);
  EXPECT_TRUE(asked_->answers.empty());

  auto quiet = answer(rsvp::Answer::Decline, false, later);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(),
            "A new time goes to the organizer, so it can't go with Don't send a reply.");
}

// A new time for the occurrence a series' card shows: the words name the day it moves from.
TEST_F(AnswerThroughProvider, AProposalForOneOccurrenceNamesItsDay) {
  std::string series(kMeeting);
  const std::string uid = "UID:review@example.net";
  series.replace(series.find(uid), uid.size(), "UID:series@example.net");
  const std::string end = "DTEND:20400105T100000Z\r\n";
  series.replace(series.find(end), end.size(), end + "RRULE:FREQ=DAILY;COUNT=5\r\n");
  const std::string blob = root_->blobs().put(series).value();
  write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (2, 1, 'r2', 1, 0, ?1, 'olga@example.net')",
        blob));
    return {};
  });
  const std::pair<model::Instant, model::Instant> later{model::Instant{2209453200, 0},
                                                        model::Instant{2209456800, 0}};
  Request request{vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Decline, "", true, later};
  request.occurrence_only = true;
  auto moved = send(request);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->told,
            "Proposed moving Thu 5 Jan 2040 to Fri 6 Jan, 09:00 to 10:00 and declined. Vorel "
            "emailed Olga.");
  EXPECT_NE(queued_mail().find("RECURRENCE-ID:20400105T090000Z"), std::string::npos)
      << queued_mail();
}

// The card shows the occurrence the user declined alone; accepting the series from it changes
// what the card shows, so it is no repeat even though the series was accepted before.
TEST_F(AnswerThroughProvider, AcceptingTheSeriesAfterDecliningOneOccurrenceIsSent) {
  // A daily series begun the day before the answers, so the card shows its next occurrence,
  // 18 May 2033, not the series' start.
  std::string series(kMeeting);
  const std::string uid = "UID:review@example.net";
  series.replace(series.find(uid), uid.size(), "UID:series@example.net");
  const std::string when = "DTSTART:20400105T090000Z\r\nDTEND:20400105T100000Z\r\n";
  series.replace(series.find(when), when.size(),
                 "DTSTART:20330517T090000Z\r\nDTEND:20330517T100000Z\r\n"
                 "RRULE:FREQ=DAILY;COUNT=5\r\n");
  const std::string blob = root_->blobs().put(series).value();
  auto found = invitation::find(series, {"me@example.com"});
  ASSERT_EQ(found.size(), 1u);
  // The provider's copy once the occurrence on the card was declined alone.
  std::string declined_one = series;
  const std::string partstat = "PARTSTAT=NEEDS-ACTION";
  declined_one.replace(declined_one.find(partstat), partstat.size(), "PARTSTAT=ACCEPTED");
  const std::string one =
      "BEGIN:VEVENT\r\nUID:series@example.net\r\nSEQUENCE:0\r\nDTSTAMP:20261207T100000Z\r\n"
      "RECURRENCE-ID:20330518T090000Z\r\nDTSTART:20330518T090000Z\r\n"
      "DTEND:20330518T100000Z\r\nSUMMARY:Design review\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com\r\nEND:VEVENT\r\n";
  declined_one.insert(declined_one.find("END:VCALENDAR"), one);
  std::vector<model::EventData> written;
  for (const auto& i : invitation::find(declined_one, {"me@example.com"}))
    written.push_back(i.event);
  ASSERT_EQ(written.size(), 2u);
  write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (2, 1, 'r2', 1, 0, ?1, 'olga@example.net')",
        blob));
    store::calendar::RemoteCalendar remote;
    remote.remote_id = "cal";
    remote.name = "Work";
    remote.shown = true;
    remote.access = model::Access::Owner;
    VOREL_ASSIGN(calendar_, store::calendar::upsert_calendar(c, vorel::model::AccountId{1},
                                                             CalendarSource::CalDav, remote));
    VOREL_TRY(store::calendar::insert_event(c, calendar_, "series.ics", "e1", found[0].event,
                                            std::nullopt));
    return {};
  });
  Request series_answer{
      vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Accept, "", true, std::nullopt};
  Request one_declined{
      vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Decline, "", true, std::nullopt};
  one_declined.occurrence_only = true;

  ASSERT_TRUE(send(series_answer));
  asked_->reply = sources::Answered{
      "series.ics", sources::Change{sources::Upsert{"series.ics", written, "e2", std::nullopt}}};
  auto declined = send(one_declined);
  ASSERT_TRUE(declined) << declined.error().text();
  ASSERT_EQ(asked_->answers.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<rsvp::Occurrence>(asked_->answers[1].second.scope));
  const int64_t last_mail = count("SELECT max(id) FROM outbox");
  asked_->reply = sources::Answered{"series.ics", std::nullopt};
  auto again = send(series_answer);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(asked_->answers.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<rsvp::Series>(asked_->answers[2].second.scope));
  EXPECT_TRUE(again->queued);
  // A new reply, the earlier ones taken back.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM outbox WHERE id > {} AND state = 'queued'",
                              last_mail)),
            1);
}

// A mail that carries the series after one of its occurrences answers the series: a calendar
// copy of that occurrence alone is not the user's copy of the meeting.
TEST_F(AnswerThroughProvider, TheSeriesInTheMailDecidesWhichCopyIsAnswered) {
  const std::string moved =
      "BEGIN:VEVENT\r\nUID:series@example.net\r\nSEQUENCE:0\r\nDTSTAMP:20261207T100000Z\r\n"
      "RECURRENCE-ID:20400106T090000Z\r\nDTSTART:20400106T100000Z\r\n"
      "DTEND:20400106T110000Z\r\nSUMMARY:Design review\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\nEND:VEVENT\r\n";
  std::string series(kMeeting);
  const std::string uid = "UID:review@example.net";
  series.replace(series.find(uid), uid.size(), "UID:series@example.net");
  const std::string end = "DTEND:20400105T100000Z\r\n";
  series.replace(series.find(end), end.size(), end + "RRULE:FREQ=DAILY;COUNT=5\r\n");
  series.insert(series.find("BEGIN:VEVENT"), moved);
  const std::string blob = root_->blobs().put(series).value();
  auto found = invitation::find(series, {"me@example.com"});
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found[0].event.recurrence_id);
  write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (2, 1, 'r2', 1, 0, ?1, 'olga@example.net')",
        blob));
    store::calendar::RemoteCalendar remote;
    remote.remote_id = "cal";
    remote.name = "Work";
    remote.shown = true;
    remote.access = model::Access::Owner;
    VOREL_ASSIGN(calendar_, store::calendar::upsert_calendar(c, vorel::model::AccountId{1},
                                                             CalendarSource::CalDav, remote));
    VOREL_TRY(store::calendar::insert_event(c, calendar_, "moved.ics", "e1", found[0].event,
                                            std::nullopt));
    return {};
  });
  auto done = send(
      {vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Accept, "", true, std::nullopt});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(asked_->answers.empty());
  EXPECT_EQ(done->told, "Accepted. Vorel emailed Olga.");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
}

TEST_F(AnswerThroughProvider, AMessageWithoutAnInvitationHasNothingToAnswer) {
  const std::string blob =
      root_->blobs()
          .put(
              "From: Olga <olga@example.net>\r\nTo: me@example.com\r\nSubject: Notes\r\n"
              "Content-Type: text/plain\r\n\r\nNo meeting here.\r\n")
          .value();
  write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (2, 1, 'r2', 1, 0, ?1, 'olga@example.net')",
        blob));
    return {};
  });
  auto none = send(
      {vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Accept, "", true, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "This message has no invitation to answer.");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
}

// The invitation came to one account but names another of the user's addresses: the reply
// speaks for the account that answers, not for the other one.
TEST_F(AnswerThroughProvider, TheReplySpeaksForTheAnsweringAccount) {
  std::string meeting(kMeeting);
  const std::string mine = "PARTSTAT=NEEDS-ACTION:mailto:me@example.com";
  meeting.replace(meeting.find(mine), mine.size(),
                  "PARTSTAT=NEEDS-ACTION:mailto:other@example.org");
  const std::string blob = root_->blobs().put(meeting).value();
  write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute(
        "INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host, "
        "smtp_host) VALUES (2, 'imap', 'other@example.org', 'other', 'r2', 0, 'imap.example.org', "
        "'smtp.example.org')"));
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (2, 1, 'r2', 1, 0, ?1, 'olga@example.net')",
        blob));
    return {};
  });
  auto done = send(
      {vorel::model::MessageId{2}, std::nullopt, rsvp::Answer::Accept, "", true, std::nullopt});
  ASSERT_TRUE(done) << done.error().text();
  const std::string raw = queued_mail();
  EXPECT_NE(raw.find("ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("mailto:other@example.org"), std::string::npos) << raw;
}

TEST_F(AnswerThroughProvider, GoogleTellsTheAnswerAndAMailCarriesTheNewTime) {
  copy_in(CalendarSource::Google);
  write([](store::Connection& c) {
    return c.execute("UPDATE calendar SET remote_id = 'me@example.com'");
  });
  const std::pair<model::Instant, model::Instant> later{model::Instant{2209453200, 0},
                                                        model::Instant{2209456800, 0}};
  auto done = answer(rsvp::Answer::Decline, true, later);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told,
            "Proposed Fri 6 Jan, 09:00 to 10:00 and declined. Google told Olga your answer and "
            "Vorel emailed the new time.");
  ASSERT_EQ(asked_->answers.size(), 1u);
  EXPECT_TRUE(asked_->answers[0].second.notify);
  EXPECT_EQ(asked_->answers[0].second.new_time, later);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state = 'queued'"), 1);
}

TEST_F(AnswerThroughProvider, TheOrganizerDeclinesAProposalOnceToTheGuestWhoSentIt) {
  auto store_counter = [&](int64_t id, std::string_view organizer, std::string_view others = "") {
    const std::string blob = root_->blobs().put(counter_mail(organizer, others)).value();
    write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, 1, ?2, 1, 0, ?3, 'bo@example.net')",
          id, "c" + std::to_string(id), blob));
      return {};
    });
    return vorel::model::MessageId{id};
  };
  asio::thread_pool pool(2);
  const auto context = testing::test_context();
  const auto utc = *tz::zone("UTC");
  auto decline = [&](vorel::model::MessageId id) {
    return testing::run_sync(proposal::decline(*root_, pool, context, id, utc, 1000));
  };
  // Who organizes is the user's calendar's word, not the proposal's: without a copy the card
  // cannot place the proposal, with Olga's copy it is Olga's to decline.
  const auto mine = store_counter(3, "me@example.com", "ATTENDEE;CN=Cy:mailto:cy@example.net\r\n");
  const std::vector<std::string> guests = {"cy@example.net", "bo@example.net"};
  auto refused = decline(mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This message has no proposal to decline.");
  copy_in(CalendarSource::CalDav, "olga@example.net", guests);
  refused = decline(store_counter(2, "olga@example.net"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Only the meeting's organizer can decline this proposal.");
  write([](store::Connection& c) { return c.execute("DELETE FROM event"); });
  copy_in(CalendarSource::CalDav, "me@example.com", guests);

  // Cy comes first on the proposal, but Bo sent it: the decline goes to Bo alone.
  auto declined = decline(mine);
  ASSERT_TRUE(declined) << declined.error().text();
  EXPECT_EQ(declined->text, "Declined Bo's proposal. Vorel emailed Bo.");
  EXPECT_EQ(declined->wake, vorel::model::AccountId{1});
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE replying_to = 3 AND recipients = "
                  "'bo@example.net'"),
            1);
  const std::string raw = queued_mail();
  EXPECT_NE(raw.find("METHOD:DECLINECOUNTER"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("cy@example.net"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("PARTSTAT"), std::string::npos);
  EXPECT_EQ(raw.find("DTSTART"), std::string::npos);

  // Again while it waits: the queued mail goes at once; once sent, nothing is woken.
  auto again = decline(mine);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->text, "Bo's proposal was declined already.");
  EXPECT_EQ(again->wake, vorel::model::AccountId{1});
  write([](store::Connection& c) { return c.execute("UPDATE outbox SET state = 'sent'"); });
  auto sent = decline(mine);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->text, "Bo's proposal was declined already.");
  EXPECT_EQ(sent->wake, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
}

TEST_F(AnswerThroughProvider, TypedTextNamesAnOccurrenceByItsDayOrItsRecurrenceId) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Europe/Amsterdam", 1);
  // Daily at 10:00 from Tue 10 Nov, the 12th moved to 15:00, and a second meeting on the 13th.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
      "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20261101T000000Z\r\n"
      "DTSTART;TZID=Europe/Amsterdam:20261110T100000\r\n"
      "DTEND;TZID=Europe/Amsterdam:20261110T103000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "RDATE;TZID=Europe/Amsterdam:20261113T160000\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20261101T000000Z\r\n"
      "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000\r\n"
      "DTSTART;TZID=Europe/Amsterdam:20261112T150000\r\n"
      "DTEND;TZID=Europe/Amsterdam:20261112T153000\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  std::vector<model::EventData> events;
  for (auto& i : invitation::find("Content-Type: text/calendar; charset=UTF-8\r\n\r\n" + text,
                                  {"me@example.com"}))
    events.push_back(i.event);
  ASSERT_EQ(events.size(), 2u);
  const auto master = write([&](store::Connection& c) -> Result<model::EventId> {
    store::calendar::RemoteCalendar remote;
    remote.remote_id = "cal";
    remote.name = "Work";
    remote.access = model::Access::Owner;
    VOREL_ASSIGN(auto calendar, store::calendar::upsert_calendar(c, vorel::model::AccountId{1},
                                                                 CalendarSource::CalDav, remote));
    VOREL_TRY(store::calendar::apply_item(c, calendar, "standup.ics", "e1", events, std::nullopt,
                                          series::Horizon::now()));
    VOREL_ASSIGN(int64_t id, c.query_one<int64_t>("SELECT id FROM event WHERE recurrence_id = ''"));
    return model::EventId{id};
  });
  const model::Zone amsterdam = *tz::zone("Europe/Amsterdam");
  const model::Zone utc = *tz::zone("UTC");
  const auto at = [](int day, int hour, model::Zone zone) {
    return model::Moment{model::Local{
        *model::WallTime::from_fields(*model::Date::from_ymd(2026, 11, day), hour, 0, 0), zone}};
  };
  struct Case {
    std::string typed;
    Result<model::Moment> want;
  };
  const Case cases[] = {
      {" 2026-11-11 ", at(11, 10, amsterdam)},
      {"2026-11-12", at(12, 10, amsterdam)},  // the moved occurrence, by its own recurrence id
      {"2026-11-13", std::unexpected(Error::other(
                         "the series has 2 occurrences on 2026-11-13; name one by its recurrence "
                         "id"))},
      {"2026-11-20",
       std::unexpected(Error::not_found("the series has no occurrence on 2026-11-20"))},
      {"20261112", model::Moment{*model::Date::from_ymd(2026, 11, 12)}},
      {"20261112T100000Z", at(12, 10, utc)},
      {"20261112T100000", at(12, 10, amsterdam)},
      {"next Tuesday", std::unexpected(Error::other("next Tuesday is not a day like 2026-11-12 or "
                                                    "a recurrence id like 20261112T100000"))},
      {"2026-02-30", std::unexpected(Error::other("2026-02-30 is not a day like 2026-11-12 or a "
                                                  "recurrence id like 20261112T100000"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = occurrence(*root_, master, c.typed);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().text());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error().text(), c.want.error().text());
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
}

TEST_F(AnswerThroughProvider, AnEventFromItsDetailIsAnsweredThroughItsCalendarAndItsOwnObject) {
  const model::EventId id = copy_in(CalendarSource::CalDav);
  // The stored object the reply is built from: the meeting as the calendar holds it.
  // Its title holds a byte that is not UTF-8, as a server may keep it.
  const std::string part = text::replace_all(kMeeting.substr(kMeeting.find("BEGIN:VCALENDAR")),
                                             "SUMMARY:Design review", "SUMMARY:Design r\xE9view");
  const std::string blob = root_->blobs().put(part).value();
  write([&](store::Connection& c) {
    return c.execute("UPDATE event SET blob = ?1 WHERE id = ?2", blob, id.value);
  });
  auto from_detail = [&](rsvp::Answer a, std::string note, bool notify,
                         std::optional<model::Bounds> bounds = std::nullopt,
                         std::optional<std::pair<model::Instant, model::Instant>> new_time =
                             std::nullopt) {
    return send({vorel::model::MessageId{0}, std::nullopt, a, std::move(note), notify, new_time,
                 Request::Event{id, bounds}});
  };

  // A single event ignores the occurrence's bounds.
  const model::Bounds at{
      model::Bounds::Instants{model::Instant{2209366800, 0}, model::Instant{2209370400, 0}}};
  auto done = from_detail(rsvp::Answer::Tentative, "Running late", true, at);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->told, "Answered maybe. Vorel emailed Olga.");
  EXPECT_TRUE(done->queued);
  EXPECT_EQ(done->account, vorel::model::AccountId{1});
  EXPECT_EQ(done->changed_calendar, calendar_);
  ASSERT_EQ(asked_->answers.size(), 1u);
  EXPECT_FALSE(asked_->answers[0].second.notify);
  EXPECT_TRUE(std::holds_alternative<rsvp::Series>(asked_->answers[0].second.scope));
  EXPECT_EQ(stored_response(), Response::Tentative);
  // Quoted-printable, for the title's replacement character: read without its soft breaks.
  const std::string raw =
      text::replace_all(text::replace_all(queued_mail(), "=\r\n", ""), "=3D", "=");
  EXPECT_NE(raw.find("METHOD:REPLY"), std::string::npos) << raw;
  EXPECT_NE(raw.find("PARTSTAT=TENTATIVE"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Running late"), std::string::npos) << raw;
  EXPECT_NE(raw.find("SUMMARY:Design r=EF=BF=BDview"), std::string::npos) << raw;

  auto proposed =
      from_detail(rsvp::Answer::Decline, "", true, std::nullopt,
                  std::pair(model::Instant{2209453200, 0}, model::Instant{2209456800, 0}));
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error().text(), "Propose a new time from the invitation's card in mail.");

  // A calendar of no account has nobody to answer as.
  write([](store::Connection& c) { return c.execute("UPDATE calendar SET account_id = NULL"); });
  auto nobody = from_detail(rsvp::Answer::Accept, "", true);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(),
            "This calendar belongs to no account, so Vorel has nowhere to answer from.");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
}

// One occurrence answered from the calendar is named by the bounds shown: found where the series
// places it, a moved one by its override's new bounds; bounds no occurrence has answer nothing.
TEST_F(AnswerThroughProvider, TheOccurrenceShownIsFoundWhereTheSeriesPlacesIt) {
  // Daily at 10:00Z from 1 Jan 2040, the 4th moved to 15:00.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
      "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20391201T000000Z\r\n"
      "DTSTART:20400101T100000Z\r\nDTEND:20400101T110000Z\r\nRRULE:FREQ=DAILY;COUNT=7\r\n"
      "SUMMARY:Standup\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20391201T000000Z\r\n"
      "RECURRENCE-ID:20400104T100000Z\r\n"
      "DTSTART:20400104T150000Z\r\nDTEND:20400104T160000Z\r\nSUMMARY:Standup\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  std::vector<model::EventData> events;
  for (auto& i : invitation::find("Content-Type: text/calendar; charset=UTF-8\r\n\r\n" + text,
                                  {"me@example.com"}))
    events.push_back(i.event);
  ASSERT_EQ(events.size(), 2u);
  const std::string blob = root_->blobs().put(text).value();
  const auto master = write([&](store::Connection& c) -> Result<model::EventId> {
    store::calendar::RemoteCalendar remote;
    remote.remote_id = "cal";
    remote.name = "Work";
    remote.access = model::Access::Owner;
    VOREL_ASSIGN(calendar_, store::calendar::upsert_calendar(c, vorel::model::AccountId{1},
                                                             CalendarSource::CalDav, remote));
    VOREL_TRY(store::calendar::apply_item(c, calendar_, "review.ics", "e1", events, blob,
                                          series::Horizon::now()));
    VOREL_ASSIGN(int64_t id, c.query_one<int64_t>("SELECT id FROM event WHERE recurrence_id = ''"));
    return model::EventId{id};
  });
  const auto hour_from = [](int64_t start) {
    return model::Bounds{
        model::Bounds::Instants{model::Instant{start, 0}, model::Instant{start + 3600, 0}}};
  };
  struct Case {
    std::string name;
    model::Bounds shown;
    std::string want;          // the words, or the error
    std::string reply_for;     // the RECURRENCE-ID line of the reply; empty when none is sent
    std::string target_state;  // what the provider was asked to answer
  };
  const std::string none = "not found: Vorel has no occurrence of this meeting at that time.";
  const Case cases[] = {
      {"an occurrence of the rule", hour_from(2209197600),
       "Accepted for Tue 3 Jan 2040. Vorel emailed Olga.", "RECURRENCE-ID:20400103T100000Z",
       "unstored"},
      {"the moved occurrence, at its new time", hour_from(2209302000),
       "Accepted for Wed 4 Jan 2040. Vorel emailed Olga.", "RECURRENCE-ID:20400104T100000Z",
       "overridden"},
      {"half an hour off", hour_from(2209199400), none, "", ""},
      {"where the moved occurrence used to be", hour_from(2209284000), none, "", ""},
      {"a whole day", model::Bounds{model::Bounds::Days{25567 + 2, 25567 + 3}}, none, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t queued = count("SELECT count(*) FROM outbox");
    const int64_t recorded = count("SELECT count(*) FROM invitation_answer");
    const int64_t rows = count("SELECT count(*) FROM event");
    const std::size_t asked = asked_->answers.size();
    auto done = send({vorel::model::MessageId{0}, std::nullopt, rsvp::Answer::Accept, "", true,
                      std::nullopt, Request::Event{master, c.shown}});
    if (c.reply_for.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.want);
      EXPECT_EQ(count("SELECT count(*) FROM outbox"), queued);
      EXPECT_EQ(count("SELECT count(*) FROM invitation_answer"), recorded);
      EXPECT_EQ(count("SELECT count(*) FROM event"), rows);
      EXPECT_EQ(asked_->answers.size(), asked);
      continue;
    }
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->told, c.want);
    const std::string reply = root_->blobs()
                                  .get(root_->store()
                                           .read([](store::Connection& conn) {
                                             return conn.query_one<std::string>(
                                                 "SELECT blob FROM outbox ORDER BY id DESC");
                                           })
                                           .value())
                                  .value();
    EXPECT_NE(reply.find(c.reply_for + "\r\n"), std::string::npos) << reply;
    ASSERT_EQ(asked_->answers.size(), asked + 1);
    const rsvp::Target& target = asked_->answers.back().first;
    EXPECT_EQ(std::holds_alternative<rsvp::Overridden>(target.occurrence) ? "overridden"
              : std::holds_alternative<rsvp::Unstored>(target.occurrence) ? "unstored"
                                                                          : "whole",
              c.target_state);
  }
}

TEST(AnswerFromDetail, OnlyTheUsersOwnAnswerableCalendarsOfferIt) {
  auto event = [](std::optional<std::string> organizer, bool me_invited) {
    model::EventData e;
    if (organizer) e.organizer = model::Person{*organizer, ""};
    model::Attendee a;
    a.person.address = "me@example.com";
    a.is_me = me_invited;
    e.attendees.push_back(a);
    return e;
  };
  auto calendar = [](CalendarSource source, model::Access access, std::string remote_id) {
    model::Calendar c;
    c.source = source;
    c.access = access;
    c.remote_id = std::move(remote_id);
    return c;
  };
  using A = model::Access;
  struct Case {
    std::string name;
    model::Calendar calendar;
    model::EventData event;
    bool want;
  };
  const auto olga = std::optional<std::string>("olga@example.net");
  const std::vector<Case> cases = {
      {"caldav", calendar(CalendarSource::CalDav, A::Owner, "x"), event(olga, true), true},
      {"graph", calendar(CalendarSource::Graph, A::Owner, "x"), event(olga, true), true},
      {"own google", calendar(CalendarSource::Google, A::Owner, "ME@example.com"),
       event(olga, true), true},
      {"no organizer", calendar(CalendarSource::CalDav, A::Owner, "x"), event({}, true), false},
      {"the user organizes", calendar(CalendarSource::CalDav, A::Owner, "x"),
       event(" Me@Example.com", true), false},
      {"shared", calendar(CalendarSource::CalDav, A::Write, "x"), event(olga, true), false},
      {"someone else's google", calendar(CalendarSource::Google, A::Owner, "bo@example.com"),
       event(olga, true), false},
      {"not a guest", calendar(CalendarSource::CalDav, A::Owner, "x"), event(olga, false), false},
      {"feed", calendar(CalendarSource::Webcal, A::Owner, "x"), event(olga, true), false},
      {"local", calendar(CalendarSource::Local, A::Owner, "x"), event(olga, true), false},
      {"the desktop's own", calendar(CalendarSource::System, A::Owner, "x"), event(olga, true),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_answer("me@example.com", c.calendar, c.event), c.want) << c.name;
}

// The rows an answer acts on: a series answered whole, one of its occurrences with or without an
// override, and a calendar holding only an override.
TEST(AnswerTarget, TheRowsOfTheSeriesNameWhatIsAnswered) {
  const model::Zone utc = *tz::zone("UTC");
  auto row = [](int64_t id, bool master, std::optional<model::Moment> rid, bool repeats) {
    store::event_rows::SeriesRow r;
    r.id = model::EventId{id};
    r.remote_id = "s.ics";
    r.master = master;
    r.data.uid = "s";
    r.data.recurrence_id = rid;
    if (repeats) r.data.recurrence.emplace();
    return r;
  };
  auto at = [&](uint8_t day) {
    return model::Moment{model::Local{
        *model::WallTime::from_fields(*model::Date::from_ymd(2026, 11, day), 9, 0, 0), utc}};
  };
  const model::Moment monday = at(2);
  const model::Moment tuesday = at(3);
  struct Case {
    std::string name;
    std::vector<store::event_rows::SeriesRow> rows;
    int64_t event;
    rsvp::Scope scope;
    std::string want;  // "stored id:state" or the error
  };
  const std::vector<Case> cases = {
      {"series whole",
       {row(1, true, {}, true), row(2, false, monday, false)},
       2,
       rsvp::Series{},
       "1:whole"},
      {"an overridden occurrence",
       {row(1, true, {}, true), row(2, false, monday, false)},
       1,
       rsvp::Occurrence{monday},
       "1:overridden 2"},
      {"an occurrence without an override",
       {row(1, true, {}, true)},
       1,
       rsvp::Occurrence{tuesday},
       "1:unstored"},
      {"only an override, answered whole",
       {row(2, false, monday, false)},
       2,
       rsvp::Series{},
       "2:whole"},
      {"only an override, another id",
       {row(2, false, monday, false)},
       3,
       rsvp::Series{},
       "not found: event 3"},
      {"only an override, its occurrence",
       {row(2, false, monday, false)},
       2,
       rsvp::Occurrence{monday},
       "2:whole"},
      {"only an override, another occurrence",
       {row(2, false, monday, false)},
       2,
       rsvp::Occurrence{tuesday},
       "not found: Vorel has no occurrence of this meeting at that time."},
      {"one occurrence of a single event",
       {row(1, true, {}, false)},
       1,
       rsvp::Occurrence{monday},
       "This event doesn't repeat, so it has no single occurrence to answer."},
  };
  for (const auto& c : cases) {
    auto got = target(c.rows, model::EventId{c.event}, c.scope, utc, "me@example.com");
    std::string seen;
    if (!got) {
      seen = got.error().text();
    } else {
      seen = std::to_string(got->stored.id.value) + ":";
      if (std::holds_alternative<rsvp::Whole>(got->occurrence)) seen += "whole";
      if (std::holds_alternative<rsvp::Unstored>(got->occurrence)) seen += "unstored";
      if (const auto* o = std::get_if<rsvp::Overridden>(&got->occurrence))
        seen += "overridden " + std::to_string(o->row.id.value);
    }
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorel::calendar::respond
