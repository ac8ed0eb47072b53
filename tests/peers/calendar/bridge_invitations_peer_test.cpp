// Invitations whose text was never downloaded, through the Core against a real Dovecot: finding a
// time with their people, declining a guest's proposal and removing a cancelled meeting fetch the
// message from the server first, as the reader does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/sources/caldav/caldav_add.h"
#include "core/protocols/net/http.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/bridge_core.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/standin.h"

namespace vorel::bridge {
namespace {

namespace cm = ::vorel::calendar::model;
using fixture::message_of;

// Alice's meeting with Cy and Bo; `method` COUNTER is Bo's proposal of another time for it.
std::string undownloaded_calendar(std::string_view method, std::string_view organizer,
                                  std::string_view start) {
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Peer//EN\r\nMETHOD:{0}\r\n"
      "BEGIN:VEVENT\r\nUID:plan@example.net\r\nSEQUENCE:0\r\nDTSTAMP:20261208T100000Z\r\n"
      "DTSTART:{2}\r\nDTEND:{2}\r\nSUMMARY:Planning\r\nORGANIZER;CN=Olga Organizer:mailto:{1}\r\n"
      "ATTENDEE;CN=Cy:mailto:cy@example.net\r\n"
      "ATTENDEE;CN=Bo Guest:mailto:bo@example.net\r\n"
      "ATTENDEE;CN=Alice:mailto:alice@example.com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      method, organizer, start);
}
std::string undownloaded_mail(std::string_view from, std::string_view method,
                              std::string_view organizer, std::string_view start) {
  return fmt::format(
      "From: {}\r\nTo: alice@example.com\r\nSubject: Planning\r\n"
      "Message-ID: <{}@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method={}; charset=UTF-8\r\n\r\n{}",
      from, method, method, undownloaded_calendar(method, organizer, start));
}

class BridgeInvitationsPeer : public testing::BridgeCoreFixture {
 protected:
  static constexpr uint32_t kUidValidity = 4242;

  void SetUp() override {
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    BridgeCoreFixture::SetUp();
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    auto account =
        store_->write([&](store::Connection& c) { return store::accounts::insert_account(c, n); });
    ASSERT_TRUE(account) << account.error().text();
    account_ = account->id;
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account->secret_ref, "wonderland"));
  }

  // Delivers the mails to Alice's inbox and stores their headers without their text, as a sync
  // that has not fetched bodies yet leaves them: message i + 1 is UID i + 1.
  void deliver(const std::vector<std::pair<std::string, std::string>>& mails) {
    for (const auto& [from, raw] : mails) ASSERT_TRUE(dovecot_->save("alice", "INBOX", raw));
    ASSERT_TRUE(dovecot_->set_uidvalidity("alice", "INBOX", kUidValidity));
    sql(
        fmt::format("INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) "
                    "VALUES (1, {0}, 'INBOX', 'INBOX', 'inbox', {1});"
                    "INSERT INTO thread (id, account_id) VALUES (1, {0});",
                    account_.value, kUidValidity));
    for (size_t i = 0; i < mails.size(); ++i)
      sql(fmt::format(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr) "
          "VALUES ({0}, {1}, 'r{0}', 1, {0}, '{2}');"
          "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (1, {0}, {0});",
          i + 1, account_.value, mails[i].first));
  }

  // Alice's own copy of her meeting in her CalDAV calendar: it says she organizes it.
  void keep_alices_copy() {
    const auto found = calendar::invitation::find(
        "Content-Type: text/calendar; charset=UTF-8\r\n\r\n" +
            undownloaded_calendar("REQUEST", "alice@example.com", "20400106T090000Z"),
        {"alice@example.com"});
    ASSERT_EQ(found.size(), 1u);
    auto copied = store_->write([&](store::Connection& c) -> Result<void> {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = "https://dav.example.org/alice/work/";
      remote.name = "Work";
      remote.shown = true;
      remote.access = cm::Access::Owner;
      VOREL_ASSIGN(auto calendar, store::calendar::upsert_calendar(
                                      c, account_, cm::CalendarSource::CalDav, remote));
      VOREL_TRY(store::calendar::insert_event(c, calendar, "plan.ics", "e1", found[0].event,
                                              std::nullopt));
      return {};
    });
    ASSERT_TRUE(copied) << copied.error().text();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }

  std::unique_ptr<testing::Dovecot> dovecot_;
  model::AccountId account_{0};
};

TEST_F(BridgeInvitationsPeer, FindingATimeFetchesAnInvitationNotDownloadedYet) {
  deliver({{"olga@example.net", undownloaded_mail("Olga Organizer <olga@example.net>", "REQUEST",
                                                  "olga@example.net", "20400106T090000Z")}});
  auto outcome = run(core_->find_time_for_invitation(1, 2));
  ASSERT_TRUE(outcome) << message_of(outcome.error());
  // Alice's calendar is off, so the people need it turned on.
  const auto* off = std::get_if<FindTimeOutcome::CalendarOff>(&outcome->value);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->address, "alice@example.com");
  // The text was kept on the way.
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM message WHERE id = 1 AND blob IS NOT NULL"),
            std::vector<int64_t>{1});

  // With calendar on (its answers recorded), the organizer and the guests, Alice left out.
  sql(fmt::format("UPDATE account SET calendar = 1 WHERE id = {}", account_.value));
  std::ofstream(data_ / "free-busy.json") << R"({"people": {}})";
  outcome = run(core_->find_time_for_invitation(1, 2));
  ASSERT_TRUE(outcome) << message_of(outcome.error());
  const auto* ready = std::get_if<FindTimeOutcome::Ready>(&outcome->value);
  ASSERT_TRUE(ready);
  std::vector<std::string> people;
  for (const auto& p : ready->info.people) people.push_back(p.name);
  EXPECT_EQ(people, (std::vector<std::string>{"You", "Olga Organizer", "Cy", "Bo Guest"}));

  auto none = run(core_->find_time_for_invitation(404, 2));
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(none.error().value));
}

TEST_F(BridgeInvitationsPeer, DecliningAProposalFetchesItAndAnswersTheGuestWhoSentIt) {
  ASSERT_NO_FATAL_FAILURE(keep_alices_copy());
  deliver({{"bo@example.net", undownloaded_mail("Bo Guest <bo@example.net>", "COUNTER",
                                                "alice@example.com", "20400107T090000Z")}});

  // Before start the mail is queued, but nothing can send it yet.
  auto declined = run(core_->decline_proposal(1));
  ASSERT_FALSE(declined);
  EXPECT_EQ(message_of(declined.error()), "the core has not been started");
  EXPECT_EQ(all<std::string>("SELECT recipients FROM outbox WHERE replying_to = 1"),
            std::vector<std::string>{"bo@example.net"});
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM message WHERE id = 1 AND blob IS NOT NULL"),
            std::vector<int64_t>{1});
}

TEST_F(BridgeInvitationsPeer, RemovingACancelledMeetingFetchesTheCancellationFirst) {
  // The cancellation's text is still on the server.
  ASSERT_NO_FATAL_FAILURE(keep_alices_copy());
  deliver({{"alice@example.com", undownloaded_mail("Alice <alice@example.com>", "CANCEL",
                                                   "alice@example.com", "20400106T090000Z")}});

  // The refusal comes from the cancellation as the server holds it, not from an empty text.
  auto removed = run(core_->remove_cancelled(1));
  ASSERT_FALSE(removed);
  EXPECT_EQ(message_of(removed.error()),
            "You organize this meeting. Cancel it from your calendar to tell the guests.");
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM message WHERE id = 1 AND blob IS NOT NULL"),
            std::vector<int64_t>{1});
}

// Olga's lunch with Ann, as mailed: SEQUENCE `sequence` at `place`.
std::string lunch_mail(int sequence, std::string_view place) {
  return fmt::format(
      "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.com\r\nSubject: Lunch\r\n"
      "Message-ID: <lunch-{0}@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VEVENT\r\nUID:lunch-core@example.net\r\nSEQUENCE:{0}\r\n"
      "DTSTAMP:2026120{2}T100000Z\r\nDTSTART:20400110T120000Z\r\nDTEND:20400110T130000Z\r\n"
      "SUMMARY:Lunch\r\nLOCATION:{1}\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      sequence, place, sequence + 1);
}

// Olga's weekly stand-up with Ann, Mondays from 2 January 2040 at `hour`, as version `sequence`
// in the room `room`.
std::string standup_mail(int sequence = 0, int hour = 9, std::string_view room = "Blue") {
  return fmt::format(
      "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.com\r\nSubject: Stand-up\r\n"
      "Message-ID: <standup-{0}@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VEVENT\r\nUID:standup@example.net\r\nSEQUENCE:{0}\r\n"
      "DTSTAMP:2026120{3}T100000Z\r\nDTSTART:20400102T{1:02}0000Z\r\n"
      "DTEND:20400102T{1:02}1500Z\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Stand-up\r\nLOCATION:{2}\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      sequence, hour, room, sequence + 1);
}

// Adding an invitation, updating the copy and answering it from its detail, through the Core
// against a real CalDAV server, Radicale on loopback: nothing is mailed, and each step tells the
// views which calendar changed.
class BridgeCalendarPeer : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    BridgeCoreFixture::SetUp();
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    net::Request r;
    r.method = "MKCALENDAR";
    r.url = server_ + "/ann/work/";
    r.headers = {"Authorization: Basic YW5uOnB3"};
    auto made = net::perform(r);
    ASSERT_TRUE(made && made->status == 201);
    store::accounts::NewAccount n;
    n.address = "ann@example.com";
    n.username = "ann";
    n.imap_host = "127.0.0.1";
    n.imap_port = 1;
    auto account =
        store_->write([&](store::Connection& c) { return store::accounts::insert_account(c, n); });
    ASSERT_TRUE(account) << account.error().text();
    account_ = account->id;
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account->secret_ref, "pw"));
    sql(fmt::format("INSERT INTO thread (id, account_id) VALUES (1, {})", account_.value));
  }

  void store_mail(int64_t id, const std::string& raw) {
    const std::string blob = blobs::Blobs(data_ / "blobs").put(raw).value();
    auto done = store_->write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, ?2, ?3, 1, ?1, ?4, 'olga@example.net')",
          id, account_.value, "r" + std::to_string(id), blob);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }

  // The ids of the CalendarChanged events heard since the last look.
  std::vector<std::vector<int64_t>> changed() {
    std::vector<std::vector<int64_t>> out;
    for (const auto& heard : listener_->take())
      if (const auto* c = std::get_if<CoreEvent::CalendarChanged>(&heard.event.value))
        out.push_back(c->calendar_ids);
    return out;
  }

  std::string held() {
    net::Request r;
    r.url = server_ + "/ann/work/" +
            calendar::sources::caldav::add::resource_name("lunch-core@example.net");
    r.headers = {"Authorization: Basic YW5uOnB3"};
    auto got = net::perform(r);
    return got ? got->body : std::string();
  }

  testing::StandIn radicale_;
  std::string server_;
  model::AccountId account_{0};
};

TEST_F(BridgeCalendarPeer, AnInvitationIsAddedUpdatedAndAnsweredTellingNobody) {
  ASSERT_TRUE(core_->set_caldav_url(account_.value, server_ + "/"));
  auto listed = run(core_->set_calendar_enabled(account_.value, true));
  ASSERT_TRUE(listed) << message_of(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  const CalendarInfo work = listed->front();
  changed();

  store_mail(20, lunch_mail(0, "Cafe"));
  auto choices = run(core_->add_choices(20));
  ASSERT_TRUE(choices) << message_of(choices.error());
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_EQ((*choices)[0].calendar_id, work.id);
  EXPECT_TRUE((*choices)[0].is_default);
  auto added = run(core_->add_to_calendar(20, std::nullopt));
  ASSERT_TRUE(added) << message_of(added.error());
  EXPECT_EQ(*added, fmt::format("Added to {}.", work.name));
  EXPECT_EQ(changed(), (std::vector<std::vector<int64_t>>{{work.id}}));
  EXPECT_NE(held().find("LOCATION:Cafe"), std::string::npos) << held();
  // Added: the card offers it no more.
  choices = run(core_->add_choices(20));
  ASSERT_FALSE(choices);
  EXPECT_EQ(message_of(choices.error()), "This message has no invitation to add.");

  store_mail(21, lunch_mail(1, "Canteen"));
  auto updated = run(core_->update_added_copy(21));
  ASSERT_TRUE(updated) << message_of(updated.error());
  EXPECT_EQ(*updated, fmt::format("Updated in {}.", work.name));
  EXPECT_EQ(changed(), (std::vector<std::vector<int64_t>>{{work.id}}));
  EXPECT_NE(held().find("LOCATION:Canteen"), std::string::npos) << held();

  // Answered from the copy's detail, without a reply: only Ann's line changes on the server.
  const auto ids = all<int64_t>("SELECT id FROM event WHERE uid = 'lunch-core@example.net'");
  ASSERT_EQ(ids.size(), 1u);
  auto answered = run(core_->answer_event(ids[0], std::nullopt, InvitationAnswer::Accept,
                                          AnswerOptions{"\u2003 \n\u00a0", false, false}));
  ASSERT_TRUE(answered) << message_of(answered.error());
  EXPECT_EQ(*answered, "Accepted without telling Olga.");
  EXPECT_EQ(changed(), (std::vector<std::vector<int64_t>>{{work.id}}));
  const std::string object = held();
  EXPECT_NE(object.find("PARTSTAT=ACCEPTED"), std::string::npos) << object;
  EXPECT_NE(object.find("LOCATION:Canteen"), std::string::npos) << object;
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM outbox"), std::vector<int64_t>{0});
  // A note of nothing but white space, Unicode's included, is no note.
  EXPECT_EQ(all<std::string>("SELECT note FROM invitation_answer"), std::vector<std::string>{""});
}

// Ann's answer in each event of the copy on the server, keyed by its recurrence id ("" for the
// series).
std::map<std::string, cm::Response> answers_held(const std::string& object) {
  std::map<std::string, cm::Response> out;
  auto events = calendar::ical::read(object, {"ann@example.com"});
  if (!events) return out;
  for (const auto& e : *events)
    for (const auto& a : e.attendees)
      if (a.is_me)
        out[e.recurrence_id ? store::calendar::moment_text(*e.recurrence_id) : ""] = a.response;
  return out;
}

TEST_F(BridgeCalendarPeer, AnAnswerToOneOccurrenceStaysWithItInTheAddedCopy) {
  ASSERT_TRUE(core_->set_caldav_url(account_.value, server_ + "/"));
  auto listed = run(core_->set_calendar_enabled(account_.value, true));
  ASSERT_TRUE(listed) << message_of(listed.error());
  // Each case may answer the whole series first; the series keeps that answer.
  const struct {
    InvitationAnswer answer;
    cm::Response held;
    bool added_first;
    std::optional<InvitationAnswer> series = std::nullopt;
    cm::Response series_held = cm::Response::NeedsAction;
  } cases[] = {
      {InvitationAnswer::Accept, cm::Response::Accepted, false},
      {InvitationAnswer::Maybe, cm::Response::Tentative, false},
      {InvitationAnswer::Decline, cm::Response::Declined, false},
      {InvitationAnswer::Accept, cm::Response::Accepted, true},
      {InvitationAnswer::Maybe, cm::Response::Tentative, true},
      {InvitationAnswer::Decline, cm::Response::Declined, true},
      {InvitationAnswer::Decline, cm::Response::Declined, false, InvitationAnswer::Maybe,
       cm::Response::Tentative},
      {InvitationAnswer::Accept, cm::Response::Accepted, true, InvitationAnswer::Decline,
       cm::Response::Declined},
  };
  int64_t message = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("answer {} added first {} series {}", static_cast<int>(c.held),
                             c.added_first, static_cast<int>(c.series_held)));
    // Each case starts from no copy and no answer.
    sql("DELETE FROM invitation_answer; DELETE FROM added_copy; DELETE FROM event;");
    net::Request gone;
    gone.method = "DELETE";
    gone.url = server_ + "/ann/work/" +
               calendar::sources::caldav::add::resource_name("standup@example.net");
    gone.headers = {"Authorization: Basic YW5uOnB3"};
    (void)net::perform(gone);
    ++message;
    store_mail(message, standup_mail());
    auto answer = [&] {
      if (c.series) {
        auto whole =
            run(core_->answer_invitation(message, *c.series, AnswerOptions{"", false, false}));
        ASSERT_TRUE(whole) << message_of(whole.error());
      }
      auto answered =
          run(core_->answer_invitation(message, c.answer, AnswerOptions{"", false, true}));
      ASSERT_TRUE(answered) << message_of(answered.error());
    };
    auto add = [&] {
      auto added = run(core_->add_to_calendar(message, std::nullopt));
      ASSERT_TRUE(added) << message_of(added.error());
    };
    if (c.added_first) {
      ASSERT_NO_FATAL_FAILURE(add());
      ASSERT_NO_FATAL_FAILURE(answer());
    } else {
      ASSERT_NO_FATAL_FAILURE(answer());
      ASSERT_NO_FATAL_FAILURE(add());
    }
    net::Request r;
    r.url = gone.url;
    r.headers = gone.headers;
    auto got = net::perform(r);
    ASSERT_TRUE(got && got->status == 200);
    // The series keeps its own answer, or none; only 2 January carries the date's answer.
    EXPECT_EQ(answers_held(got->body), (std::map<std::string, cm::Response>{
                                           {"", c.series_held}, {"20400102T090000 UTC", c.held}}))
        << got->body;
  }
}

// The starts, in UTC, of the instances that begin in January to mid-April 2040 of an iCalendar
// object: as Vorel places its events, and as python3-dateutil expands them
// (tests/tools/ical_instances.py), "YYYYMMDDTHHMMSSZ" each. dateutil's list is none when the
// script could not run.
const cm::Instant kWeeksFrom{2208988800, 0};  // 2040-01-01T00:00:00Z
const cm::Instant kWeeksTo{2218147200, 0};    // 2040-04-16T00:00:00Z

std::vector<std::string> placed_starts(const std::string& object) {
  std::vector<std::string> out;
  auto events = calendar::ical::read(object, {"ann@example.com"});
  if (!events) return {"unreadable: " + events.error().text()};
  std::optional<cm::EventData> master;
  std::vector<cm::EventData> overrides;
  for (auto& e : *events) {
    if (e.recurrence_id)
      overrides.push_back(e);
    else
      master.emplace(e);
  }
  const calendar::series::Horizon window{kWeeksFrom, kWeeksTo, *calendar::tz::zone("UTC")};
  for (const auto& o : calendar::series::place(master, overrides, window)) {
    const auto& start = std::get<cm::Span::Timed>(o.span.value).start;
    const cm::WallTime w = start.instant(window.zone).utc();
    if (start.instant(window.zone) < kWeeksFrom) continue;
    out.push_back(fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", w.date.year, w.date.month,
                              w.date.day, w.hour, w.minute, w.second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> dateutil_starts(const std::filesystem::path& dir,
                                                        const std::string& object) {
  const std::filesystem::path file = dir / "object.ics";
  std::ofstream(file, std::ios::binary) << object;
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "../../tools/ical_instances.py";
  const std::string command = fmt::format("python3 '{}' '{}' 20400101T000000Z 20400416T000000Z",
                                          script.string(), file.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::vector<std::string> out;
  char line[64];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out.push_back(std::move(text));
  }
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// After Olga changes the series, Update keeps a date's answer only on an occurrence the new
// version has: moved an hour, the answered date is a new occurrence the answer was not given to;
// in another room, the date is where it was and keeps its answer.
TEST_F(BridgeCalendarPeer, UpdateKeepsADatesAnswerOnlyWhereTheNewVersionHasIt) {
  ASSERT_TRUE(core_->set_caldav_url(account_.value, server_ + "/"));
  auto listed = run(core_->set_calendar_enabled(account_.value, true));
  ASSERT_TRUE(listed) << message_of(listed.error());
  const struct {
    InvitationAnswer answer;
    int hour;
    std::string_view room;
    std::map<std::string, cm::Response> held;
  } cases[] = {
      {InvitationAnswer::Decline, 10, "Blue", {{"", cm::Response::NeedsAction}}},
      {InvitationAnswer::Maybe, 10, "Red", {{"", cm::Response::NeedsAction}}},
      {InvitationAnswer::Decline,
       9,
       "Red",
       {{"", cm::Response::NeedsAction}, {"20400102T090000 UTC", cm::Response::Declined}}},
  };
  const std::string url =
      server_ + "/ann/work/" + calendar::sources::caldav::add::resource_name("standup@example.net");
  int64_t message = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("hour {} room {}", c.hour, c.room));
    sql("DELETE FROM invitation_answer; DELETE FROM added_copy; DELETE FROM event;");
    net::Request gone;
    gone.method = "DELETE";
    gone.url = url;
    gone.headers = {"Authorization: Basic YW5uOnB3"};
    (void)net::perform(gone);
    store_mail(++message, standup_mail());
    auto answered =
        run(core_->answer_invitation(message, c.answer, AnswerOptions{"", false, true}));
    ASSERT_TRUE(answered) << message_of(answered.error());
    auto added = run(core_->add_to_calendar(message, std::nullopt));
    ASSERT_TRUE(added) << message_of(added.error());
    store_mail(++message, standup_mail(1, c.hour, c.room));
    auto updated = run(core_->update_added_copy(message));
    ASSERT_TRUE(updated) << message_of(updated.error());
    net::Request r;
    r.url = url;
    r.headers = gone.headers;
    auto got = net::perform(r);
    ASSERT_TRUE(got && got->status == 200);
    EXPECT_EQ(answers_held(got->body), c.held) << got->body;
    // Every event the server keeps starts at an occurrence of the new series.
    auto events = calendar::ical::read(got->body, {"ann@example.com"});
    ASSERT_TRUE(events);
    for (const auto& e : *events)
      EXPECT_EQ(static_cast<int>(std::get<cm::Span::Timed>(e.span.value).start.wall.hour), c.hour)
          << got->body;
    // The weeks the object gives: one instance a week, at the new hour, as dateutil expands it.
    const auto oracle = dateutil_starts(dir_.path(), got->body);
    if (!oracle) VOREL_PEER_MISSING("python3-dateutil could not expand the object");
    const std::vector<std::string> placed = placed_starts(got->body);
    EXPECT_EQ(placed, *oracle) << got->body;
    ASSERT_EQ(placed.size(), 15u) << got->body;
    for (const std::string& start : placed)
      EXPECT_EQ(start.substr(9), fmt::format("{:02}0000Z", c.hour)) << got->body;
  }
}

}  // namespace
}  // namespace vorel::bridge
