// A CalDAV calendar on a real server for the tests of answering, adding and removing meetings:
// Radicale on loopback (tests/peers/servers/radicale) with the collection /ann/work/ holding one
// object, and a data folder whose account "ann@example.com" has that collection as its calendar
// "Work", synced once as the scheduler would. With an SMTP sink the account sends through it, so
// that a test can show nothing was mailed.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/db/sql_model.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/net/http.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {

// A request as another client makes it, with ann's password ("pw") sent at once.
inline net::Response as_ann(std::string method, std::string url, std::optional<std::string> body,
                            std::string_view type) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {"Authorization: Basic YW5uOnB3", fmt::format("Content-Type: {}", type)};
  r.body = std::move(body);
  auto answer = net::perform(r);
  EXPECT_TRUE(answer && answer->code == CURLE_OK) << r.url;
  return answer ? *answer : net::Response{};
}

class RadicaleCalendar : public ::testing::Test {
 protected:
  // Starts the server with `object` stored at /ann/work/`name` and opens the data folder; with
  // `sink`, the account's mail goes to it; `server` are the server script's further options.
  // Fails the test when anything does not start.
  void open_calendar(std::string_view name, std::string_view object, const SmtpSink* sink = nullptr,
                     const std::vector<std::string>& server = {}) {
    if (std::string why = radicale_.start("radicale", server); !why.empty())
      VOREL_PEER_MISSING(why);
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    ASSERT_EQ(call("MKCALENDAR", "/ann/work/", std::nullopt).status, 201);
    ASSERT_EQ(call("PUT", fmt::format("/ann/work/{}", name), std::string(object)).status, 201);
    ASSERT_TRUE(secrets::set_password(*keychain_, "ann-ref", "pw"));
    root_.emplace(root::Vorel::open(dir_ / "data").value());

    account_.address = "ann@example.com";
    account_.username = "ann";
    account_.imap_host = "imap.example.com";
    account_.secret_ref = "ann-ref";
    auto stored = root_->store().write([&](store::Connection& c) -> Result<CalendarId> {
      store::accounts::NewAccount n;
      n.address = account_.address;
      n.username = account_.username;
      if (sink) {
        n.smtp_host = "127.0.0.1";
        n.smtp_port = sink->plain_port();
      }
      VOREL_ASSIGN(auto made, store::accounts::insert_account(c, n));
      account_.id = made.id;
      VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (1, ?1)", account_.id));
      store::calendar::RemoteCalendar remote;
      remote.remote_id = server_ + "/ann/work/";
      remote.name = "Work";
      remote.shown = true;
      remote.access = calendar::model::Access::Owner;
      return store::calendar::upsert_calendar(c, account_.id,
                                              calendar::model::CalendarSource::CalDav, remote);
    });
    ASSERT_TRUE(stored) << stored.error().text();
    calendar_id_ = *stored;
    auto synced = sync_now();
    ASSERT_TRUE(synced) << synced.error().text();
  }

  // Stores a mail from `from` as message `id` of thread 1.
  void add_mail(int64_t id, const std::string& raw, std::string_view from = "olga@example.net") {
    const std::string blob = root_->blobs().put(raw).value();
    auto r = root_->store().write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
          "VALUES (?1, ?2, ?3, 1, ?1, ?4, ?5)",
          id, account_.id, fmt::format("r{}", id), blob, std::string(from));
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  Result<calendar::sources::caldav::CalDav> caldav() {
    return calendar::sources::caldav::CalDav::make(account_, server_ + "/", *keychain_, pool_,
                                                   runtime::system_clock());
  }

  // The calendar synced from the server, as the scheduler would.
  Result<calendar::sync::SyncReport> sync_now() {
    VOREL_ASSIGN(auto dav, caldav());
    VOREL_ASSIGN(auto calendar, root_->store().read([&](store::Connection& c) {
      return store::calendar::calendar(c, calendar_id_);
    }));
    VOREL_ASSIGN(auto batch, run_sync(dav.sync(calendar, {})));
    std::vector<std::pair<calendar::sources::Change, std::optional<std::string>>> changes;
    for (auto& change : batch.changes) {
      std::optional<std::string> name;
      if (auto* u = std::get_if<calendar::sources::Upsert>(&change); u && u->raw) {
        VOREL_ASSIGN(name, root_->blobs().put(*u->raw));
      }
      changes.emplace_back(std::move(change), std::move(name));
    }
    return root_->store().write([&](store::Connection& c) {
      return calendar::sync::apply(c, calendar_id_, changes, calendar::series::Horizon::now());
    });
  }

  calendar::respond::SourceFor source_for() {
    return [this](const calendar::model::Calendar&)
               -> asio::awaitable<Result<calendar::sources::Source>> {
      auto dav = caldav();
      if (!dav) co_return std::unexpected(dav.error());
      co_return calendar::sources::Source(
          calendar::sources::Source::Kind::CalDav,
          std::make_unique<calendar::sources::caldav::CalDav>(std::move(*dav)));
    };
  }
  // The messages' texts, read as the bridge reads them.
  calendar::add::Mail mail() { return calendar::add::Mail{*root_, &pool_, context_}; }
  calendar::remove::SyncCalendar syncer() {
    return [this](CalendarId) -> asio::awaitable<Result<void>> {
      auto synced = sync_now();
      if (!synced) co_return std::unexpected(synced.error());
      co_return Result<void>{};
    };
  }

  net::Response call(std::string method, std::string path, std::optional<std::string> body) {
    return as_ann(std::move(method), server_ + path, std::move(body),
                  "text/calendar; charset=utf-8");
  }

  int64_t count(std::string_view sql) {
    return root_->store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }

  // The raw object the store keeps for the meeting `uid`'s series or single event.
  std::string stored_object(std::string_view uid) {
    return root_->store()
        .read([&](store::Connection& c) -> Result<std::string> {
          VOREL_ASSIGN(auto id, c.query_one<int64_t>(
                                    "SELECT id FROM event WHERE uid = ?1 AND (recurrence_id IS "
                                    "NULL OR recurrence_id = '') LIMIT 1",
                                    std::string(uid)));
          VOREL_ASSIGN(auto blob, store::event_rows::event_blob(c, EventId{id}));
          if (!blob) return std::string();
          return root_->blobs().get(*blob);
        })
        .value_or("");
  }

  using CalendarId = calendar::model::CalendarId;
  using EventId = calendar::model::EventId;

  StandIn radicale_;
  std::string server_;
  std::unique_ptr<platform::secrets::Store> keychain_ = platform::secrets::memory_store();
  asio::thread_pool pool_{2};
  std::shared_ptr<const context::Context> context_ = test_context();
  TempDir dir_;
  std::optional<root::Vorel> root_;
  model::Account account_;
  CalendarId calendar_id_{0};
};

}  // namespace vorel::testing
