// Removing meetings their organizer cancelled from a CalDAV calendar, against a real server,
// Radicale on loopback (tests/peers/radicale): from the cancellation mail's card, one cancelled
// occurrence leaves the series as an EXDATE with the organizer quieted and every other line as
// the server had it; then the whole meeting goes. No mail is queued and the SMTP sink receives
// nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/calendar/respond/add_to_calendar.h"
#include "core/calendar/respond/remove_cancelled.h"
#include "core/calendar/sources/caldav.h"
#include "core/calendar/sources/caldav_add.h"
#include "core/calendar/sync/sync.h"
#include "core/calendar/tz/tz.h"
#include "core/net/http.h"
#include "core/root/vorel.h"
#include "core/secrets/secrets.h"
#include "core/store/accounts.h"
#include "core/store/calendar.h"
#include "core/store/event_rows.h"
#include "core/store/sql_model.h"
#include "core/text/unicode.h"
#include "tests/support/peers.h"
#include "tests/support/run.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::remove {
namespace {

// Plays a cancellation through the whole chain, from stored mail to calendar server, with an SMTP
// server at hand to show that no mail leaves. For each test the fixture starts both servers,
// uploads this weekly series, opens a new data directory, adds an account with its calendar and
// syncs once, so store and server begin with the same meeting. A test then files a mail with
// add_mail() and removes by its id; the removal reaches the server through source_for() and
// refreshes the store through syncer(). Results are checked in the returned sentence, the stored
// object and the server's own answer.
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
  // The UID ties the mail to the uploaded series. With an empty recurrence_id the RECURRENCE-ID
  // line is left out as a whole, line break included, and the mail then cancels every occurrence.
  // DTSTART stays that of the series in both forms, so only RECURRENCE-ID names the occurrence.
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

// The servers are started for each test and not once for the suite, because the tests change the
// calendar: a meeting removed by one is there again for the next.
class RemoveRadicalePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    sink_ = testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    // The collection has to exist before an object can be put in it. 201 on both calls means that
    // they were newly created, so no calendar was left from an earlier run.
    ASSERT_EQ(call("MKCALENDAR", "/ann/work/", std::nullopt).status, 201);
    ASSERT_EQ(call("PUT", "/ann/work/weekly.ics", std::string(kSeries)).status, 201);
    // Stored before the first sync, since the CalDAV client takes its password from this keychain
    // by the account's reference.
    ASSERT_TRUE(secrets::set_password(*keychain_, "ann-ref", "pw"));
    root_.emplace(root::Vorel::open(dir_ / "data").value());

    account_.address = "ann@example.com";
    account_.username = "ann";
    account_.imap_host = "imap.example.com";
    account_.secret_ref = "ann-ref";
    auto stored = root_->store().write([&](store::Connection& c) -> Result<model::CalendarId> {
      store::accounts::NewAccount n;
      n.address = account_.address;
      n.username = account_.username;
      n.smtp_host = "127.0.0.1";
      n.smtp_port = sink_->plain_port();
      VOREL_ASSIGN(auto made, store::accounts::insert_account(c, n));
      // The id is known only after the insert. The thread row, the calendar and later the CalDAV
      // client and the messages all need it, so it is copied to the fixture's account at once.
      account_.id = made.id;
      // The one thread that add_mail() files its messages under.
      VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (1, ?1)", account_.id));
      store::calendar::RemoteCalendar remote;
      // A CalDAV calendar is known by the address of its collection, the same one the series was
      // uploaded to.
      remote.remote_id = server_ + "/ann/work/";
      remote.name = "Work";
      remote.shown = true;
      remote.access = model::Access::Owner;
      return store::calendar::upsert_calendar(c, account_.id, model::CalendarSource::CalDav,
                                              remote);
    });
    ASSERT_TRUE(stored) << stored.error().text();
    calendar_id_ = *stored;
    // Brings the uploaded series into the store; without it a cancellation would find no copy to
    // remove.
    ASSERT_TRUE(sync_now());
  }

  void add_mail(int64_t id, const std::string& raw) {
    // The mail's text goes to the blob store first, because the message row holds only the name
    // under which it was put. The row's id doubles as its date, so a higher id is also a later
    // mail.
    const std::string blob = root_->blobs().put(raw).value();
    auto r = root_->store().write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, ?2, ?3, 1, ?1, ?4, 'olga@example.net')",
          id, account_.id, fmt::format("r{}", id), blob);
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  Result<sources::caldav::CalDav> caldav() {
    // A new client for each use, built from the fixture's account, keychain and pool.
    return sources::caldav::CalDav::make(account_, server_ + "/", *keychain_, pool_,
                                         runtime::system_clock());
  }

  // The calendar synced from the server, as the scheduler would.
  Result<void> sync_now() {
    VOREL_ASSIGN(auto dav, caldav());
    VOREL_ASSIGN(auto calendar, root_->store().read([&](store::Connection& c) {
      return store::calendar::calendar(c, calendar_id_);
    }));
    VOREL_ASSIGN(auto batch, testing::run_sync(dav.sync(calendar, {})));
    std::vector<std::pair<sources::Change, std::optional<std::string>>> changes;
    for (auto& change : batch.changes) {
      std::optional<std::string> name;
      if (auto* u = std::get_if<sources::Upsert>(&change); u && u->raw) {
        // The raw object is put in the blob store here, before the change is moved into the list
        // below, since after the move it could no longer be read. Changes without a raw object go
        // in with no name.
        VOREL_ASSIGN(name, root_->blobs().put(*u->raw));
      }
      changes.emplace_back(std::move(change), std::move(name));
    }
    // All changes of the batch are applied in one write, after their blobs are stored, so a row
    // does not name a blob that is not there yet.
    VOREL_TRY(root_->store().write([&](store::Connection& c) {
      return sync::apply(c, calendar_id_, changes, series::Horizon::now());
    }));
    return {};
  }

  respond::SourceFor source_for() {
    // The calendar argument is ignored because the fixture has just one. The function holds the
    // fixture by pointer, and a client that cannot be made is passed on as the error of the
    // coroutine.
    return [this](const model::Calendar&) -> asio::awaitable<Result<sources::Source>> {
      auto dav = caldav();
      if (!dav) co_return std::unexpected(dav.error());
      co_return sources::Source(sources::Source::Kind::CalDav,
                                std::make_unique<sources::caldav::CalDav>(std::move(*dav)));
    };
  }
  SyncCalendar syncer() {
    // Runs a full sync before the coroutine ends, so once it has been awaited the store reflects
    // what was changed on the server.
    return [this](model::CalendarId) -> asio::awaitable<Result<void>> { co_return sync_now(); };
  }

  Result<std::string> remove_from(int64_t message) {
    return testing::run_sync(
        remove_cancelled(*root_, vorel::model::MessageId{message}, source_for(), syncer()));
  }

  // The raw object the store keeps for the meeting's series.
  std::string stored_object() {
    // Takes the first event row without a recurrence id, whatever its UID, so it is meant for a
    // store with a single meeting. The result is empty when there is no such row, no blob, or the
    // read fails.
    return root_->store()
        .read([&](store::Connection& c) -> Result<std::string> {
          VOREL_ASSIGN(auto id,
                       c.query_one<int64_t>("SELECT id FROM event WHERE recurrence_id IS NULL OR "
                                            "recurrence_id = '' LIMIT 1"));
          VOREL_ASSIGN(auto blob, store::event_rows::event_blob(c, model::EventId{id}));
          if (!blob) return std::string();
          return root_->blobs().get(*blob);
        })
        .value_or("");
  }

  // Talks to the server directly, past the CalDAV client under test, so its answers are
  // independent evidence. A status such as 404 is a normal result here. Only a failed transfer
  // fails the check, and the empty response returned then does not match the status a test
  // expects.
  net::Response call(std::string method, std::string path, std::optional<std::string> body) {
    net::Request r;
    r.method = std::move(method);
    r.url = server_ + path;
    r.headers = {"Authorization: Basic YW5uOnB3", "Content-Type: text/calendar; charset=utf-8"};
    r.body = std::move(body);
    auto answer = net::perform(r);
    EXPECT_TRUE(answer && answer->code == CURLE_OK) << path;
    return answer ? *answer : net::Response{};
  }

  int64_t count(std::string_view sql) {
    return root_->store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }

  bool sink_received_mail() {
    // The directory may not exist if no mail has come, and is_empty throws on a missing path, so
    // existence is asked first.
    return std::filesystem::exists(sink_->dir() / "mail") &&
           !std::filesystem::is_empty(sink_->dir() / "mail");
  }

  testing::StandIn radicale_;
  std::unique_ptr<testing::SmtpSink> sink_;
  std::string server_;
  // Kept in memory, so the tests leave the keychain of the machine alone.
  std::unique_ptr<platform::secrets::Store> keychain_ = platform::secrets::memory_store();
  asio::thread_pool pool_{2};
  // Declared before root_, so it is destroyed after it: the store closes before its directory is
  // deleted.
  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
  vorel::model::Account account_;
  model::CalendarId calendar_id_{0};
};

TEST_F(RemoveRadicalePeer, ACancelledOccurrenceThenTheWholeMeetingLeaveTheCalendarQuietly) {
  const std::string before = stored_object();
  // Makes sure that the first sync stored the series. The comparison with this text further down
  // would mean nothing if it were empty.
  ASSERT_NE(before.find("RRULE:FREQ=WEEKLY;COUNT=6"), std::string::npos) << before;

  // The series starts on 5 January 2040 and repeats weekly, so 12 January is its second
  // occurrence. Sequence 1 is above the stored 0, which marks the mail as newer than the copy.
  add_mail(10, cancel_mail("20400112T090000Z", 1));
  auto one = remove_from(10);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, "Removed Thu 12 Jan 2040 from your calendar.");
  // What Vorel wrote is the server's object with only the occurrence's lines edited: without the
  // new EXDATE line and the organizer's quieting it is the object as stored before, byte for byte.
  const std::string after = stored_object();
  const std::size_t exdate = after.find("EXDATE:20400112T090000Z");
  ASSERT_NE(exdate, std::string::npos) << after;
  std::string undone = after;
  // Erases from the start of EXDATE up to and including its line break: the position of the
  // newline, plus one, less the start.
  undone.erase(exdate, undone.find('\n', exdate) + 1 - exdate);
  // Checked before the replace below, which does nothing if the parameter is missing and would let
  // the comparison pass without it.
  ASSERT_NE(undone.find(";SCHEDULE-AGENT=CLIENT"), std::string::npos) << after;
  undone = text::replace_all(undone, ";SCHEDULE-AGENT=CLIENT", "");
  EXPECT_EQ(undone, before);
  // The store was right above; this asks the server itself, to show that the edit was uploaded and
  // not just kept locally.
  const net::Response held = call("GET", "/ann/work/weekly.ics", std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("EXDATE:20400112T090000Z"), std::string::npos) << held.body;

  // No recurrence id, so the whole meeting is cancelled, and the sequence rises again past that of
  // the first mail.
  add_mail(11, cancel_mail("", 2));
  auto all = remove_from(11);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, "Removed from your calendar.");
  EXPECT_EQ(call("GET", "/ann/work/weekly.ics", std::nullopt).status, 404);
  // The removal is carried through to the store as well: the event rows are gone, not just the
  // object on the server.
  EXPECT_EQ(count("SELECT count(*) FROM event"), 0);

  // Nothing left to remove: the card offers nothing and the removal says so.
  auto again = remove_from(11);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Your calendar has no copy of this cancelled meeting to remove.");

  // Mail could wait in the outbox or already have been sent, so both places are looked at.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_FALSE(sink_received_mail());
}

// An invitation added to the calendar from its mail becomes the account's added copy under its
// own UID, and the organizer's cancellation removes it again, all without mail.
TEST_F(RemoveRadicalePeer, AnAddedInvitationIsRemovedWhenItsOrganizerCancels) {
  // One event template for invitation and cancellation. The first gap takes the sequence, the
  // second a whole STATUS line with its line break, or nothing.
  const std::string lunch =
      "BEGIN:VEVENT\r\nUID:lunch-radicale@example.net\r\nSEQUENCE:{}\r\n"
      "DTSTAMP:20261208T100000Z\r\nDTSTART:20400110T120000Z\r\nDTEND:20400110T130000Z\r\n"
      "SUMMARY:Lunch\r\n{}ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\nEND:VEVENT\r\n";
  auto mail = [&](std::string_view method, int sequence, std::string_view status) {
    // The method fills two places, the Content-Type header and the METHOD line, which have to
    // agree, hence the numbered arguments. The event is formatted first and set in as the second
    // argument; its template is an ordinary string, so fmt needs it marked as a runtime format.
    return fmt::format(
        "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.com\r\nSubject: Lunch\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/calendar; method={0}; charset=UTF-8\r\n\r\n"
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:{0}\r\n{1}"
        "END:VCALENDAR\r\n",
        method, fmt::format(fmt::runtime(lunch), sequence, status));
  };
  add_mail(20, mail("REQUEST", 0, ""));
  auto added = testing::run_sync(
      add::add(*root_, vorel::model::MessageId{20}, std::nullopt, source_for(), syncer()));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->text, "Added to Work.");
  // The name of the object on the server is derived from the UID, so the test can work out where
  // to look without being told by add().
  const std::string path =
      "/ann/work/" + sources::caldav::add::resource_name("lunch-radicale@example.net");
  const net::Response held = call("GET", path, std::nullopt);
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("UID:lunch-radicale@example.net"), std::string::npos) << held.body;
  // METHOD belongs to the mail's calendar text. CalDAV does not allow it in a stored object, so it
  // must be dropped before the upload.
  EXPECT_EQ(held.body.find("METHOD:"), std::string::npos) << held.body;
  // The store remembers the copy that came from a mail in a row of its own, which has to disappear
  // again together with the meeting.
  EXPECT_EQ(count("SELECT count(*) FROM added_copy"), 1);
  // Added once: the card offers Add no more.
  auto twice = testing::run_sync(
      add::add(*root_, vorel::model::MessageId{20}, std::nullopt, source_for(), syncer()));
  ASSERT_FALSE(twice);

  // The same UID with a higher sequence, so the mail is matched to the added copy and counts as
  // newer than the invitation.
  add_mail(21, mail("CANCEL", 1, "STATUS:CANCELLED\r\n"));
  auto removed = remove_from(21);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, "Removed from your calendar.");
  EXPECT_EQ(call("GET", path, std::nullopt).status, 404);
  // If the row outlived the meeting, the store would still claim a copy that neither it nor the
  // server has.
  EXPECT_EQ(count("SELECT count(*) FROM added_copy"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  // Neither adding nor removing may tell the organizer anything, and this one check at the end
  // covers both steps.
  EXPECT_FALSE(sink_received_mail());
}

}  // namespace
}  // namespace vorel::calendar::remove
