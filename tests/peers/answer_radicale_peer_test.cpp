// Answering an invitation whose meeting the user's CalDAV calendar holds, against a real server,
// Radicale on loopback (tests/peers/radicale): the answer is written into the stored object on
// the server and shown in the store at once; without a reply asked for, no mail is queued.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/calendar/model/json.h"
#include "core/calendar/respond/respond.h"
#include "core/calendar/sources/caldav.h"
#include "core/calendar/sync/sync.h"
#include "core/net/http.h"
#include "core/root/vorel.h"
#include "core/secrets/secrets.h"
#include "core/store/accounts.h"
#include "core/store/calendar.h"
#include "core/store/sql_model.h"
#include "core/text/unicode.h"
#include "tests/support/peers.h"
#include "tests/support/run.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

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

class AnswerRadicalePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    ASSERT_EQ(call("MKCALENDAR", "/ann/work/", std::nullopt).status, 201);
    ASSERT_EQ(call("PUT", "/ann/work/review.ics", std::string(kReviewObject)).status, 201);
    ASSERT_TRUE(secrets::set_password(*keychain_, "ann-ref", "pw"));
    root_.emplace(root::Vorel::open(dir_ / "data").value());

    account_.address = "ann@example.com";
    account_.username = "ann";
    account_.imap_host = "imap.example.com";
    account_.secret_ref = "ann-ref";
    const std::string blob = root_->blobs().put(review_mail()).value();
    auto stored = root_->store().write([&](store::Connection& c) -> Result<model::CalendarId> {
      store::accounts::NewAccount n;
      n.address = account_.address;
      n.username = account_.username;
      VOREL_ASSIGN(auto made, store::accounts::insert_account(c, n));
      account_.id = made.id;
      VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (1, ?1)", account_.id));
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (1, ?1, 'r1', 1, 0, ?2, 'olga@example.net')",
          account_.id, blob));
      store::calendar::RemoteCalendar remote;
      remote.remote_id = server_ + "/ann/work/";
      remote.name = "Work";
      remote.shown = true;
      remote.access = model::Access::Owner;
      return store::calendar::upsert_calendar(c, account_.id, model::CalendarSource::CalDav,
                                              remote);
    });
    ASSERT_TRUE(stored) << stored.error().text();
    calendar_id_ = *stored;

    // The calendar synced once, as the scheduler would.
    auto dav = caldav();
    ASSERT_TRUE(dav) << dav.error().text();
    auto calendar = root_->store().read(
        [&](store::Connection& c) { return store::calendar::calendar(c, calendar_id_); });
    ASSERT_TRUE(calendar);
    auto batch = testing::run_sync(dav->sync(*calendar, {}));
    ASSERT_TRUE(batch) << batch.error().text();
    std::vector<std::pair<sources::Change, std::optional<std::string>>> changes;
    for (auto& change : batch->changes) {
      std::optional<std::string> name;
      if (auto* u = std::get_if<sources::Upsert>(&change); u && u->raw)
        name = root_->blobs().put(*u->raw).value();
      changes.emplace_back(std::move(change), std::move(name));
    }
    auto applied = root_->store().write([&](store::Connection& c) {
      return sync::apply(c, calendar_id_, changes, series::Horizon::now());
    });
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_EQ(applied->written, 1u);
  }

  Result<sources::caldav::CalDav> caldav() {
    return sources::caldav::CalDav::make(account_, server_ + "/", *keychain_, pool_,
                                         runtime::system_clock());
  }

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

  testing::StandIn radicale_;
  std::string server_;
  std::unique_ptr<platform::secrets::Store> keychain_ = platform::secrets::memory_store();
  asio::thread_pool pool_{2};
  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
  vorel::model::Account account_;
  model::CalendarId calendar_id_{0};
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
  auto done =
      testing::run_sync(answer_at(*root_, accept, *tz::zone("UTC"), 2000000000, source_for));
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
