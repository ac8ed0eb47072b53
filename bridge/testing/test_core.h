// A Core opened on a data folder of the test's own, with helpers to put accounts and messages
// into its store and to wait for the Core's asynchronous methods. For bridge/*_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "tests/support/temp_dir.h"

namespace vorel::bridge::fixture {

class QuietListener : public CoreListener {
 public:
  void on_event(const CoreEvent&) override {}
};

class CoreFixture : public ::testing::Test {
 protected:
  // Runs statements in one write and fails the test if they fail.
  void sql(std::string_view statements) {
    auto done = root_.store().write(
        [&](store::Connection& c) { return c.execute_batch(std::string(statements)); });
    ASSERT_TRUE(done) << done.error().text();
  }

  // Stores a message of `thread` (account 1) with its raw source; the List-Unsubscribe column
  // is set when the source has that header.
  void add_message(int64_t id, int64_t thread, std::string_view from_name,
                   std::string_view from_addr, std::string_view to, int64_t flags,
                   std::string_view raw) {
    std::string blob = root_.blobs().put(raw).value();
    const bool listed = raw.find("List-Unsubscribe:") != std::string_view::npos;
    auto done = root_.store().write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute("INSERT OR IGNORE INTO thread (id, account_id) VALUES (?1, 1)", thread));
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, "
          "from_addr, to_addrs, subject, flags, blob, list_unsubscribe) VALUES (?1, 1, ?2, ?3, "
          "?4, ?5, ?6, ?7, 'Lunch', ?8, ?9, CASE WHEN ?10 THEN 'yes' END)",
          id, std::to_string(id), thread, id, std::string(from_name), std::string(from_addr),
          std::string(to), flags, blob, listed));
      return {};
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  // The value of one of the Core's asynchronous methods, run on its runtime.
  // (A promise rather than use_future, which needs T to be default-constructible.)
  template <class T>
  T wait(asio::awaitable<T> call) {
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(
        core_->executor(),
        [&promise, call = std::move(call)]() mutable -> asio::awaitable<void> {
          promise.set_value(co_await std::move(call));
        },
        asio::detached);
    return done.get();
  }

  vorel::testing::TempDir dir_;
  std::shared_ptr<Core> core_ =
      Core::open((dir_ / "data").string(), std::make_shared<QuietListener>()).value();
  // The same folder opened beside the Core, for the test's own reads and writes.
  root::Vorel root_ = root::Vorel::open(dir_ / "data").value();
};

// "me@example.org" as account 1 with a signature, and "work@example.org" as account 2 without.
inline constexpr std::string_view kAccounts =
    "INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host, "
    "imap_port, signature) VALUES "
    "(1, 'imap', 'me@example.org', 'me', 'me:1', 0, '127.0.0.1', 1, 'Ann\nExample Ltd'),"
    "(2, 'imap', 'work@example.org', 'work', 'work:2', 0, '127.0.0.1', 1, '');";

// The message of a declared error, whichever case it is.
inline std::string message_of(const CoreError& e) {
  return std::visit([](const auto& c) { return c.message; }, e.value);
}

}  // namespace vorel::bridge::fixture
