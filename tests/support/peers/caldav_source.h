// A CalDAV source for tests: an account "ann" (password "pw" in an in-memory keychain) whose
// CalDAV address is typed, requests on a small pool, and waits on a virtual clock that a helper
// passes at once while noting each one.
#pragma once

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "platform/secrets/store.h"

namespace vorel::testing {

inline model::Account caldav_account(std::string address = "ann@example.com",
                                     std::string imap_host = "imap.example.com") {
  model::Account a;
  a.address = std::move(address);
  a.username = "ann";
  a.imap_host = std::move(imap_host);
  a.secret_ref = "caldav-ann";
  return a;
}

class CalDavSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keychain_->set(secrets::kService, "caldav-ann", password_).has_value());
  }

  Result<calendar::sources::caldav::CalDav> make(std::optional<std::string> typed,
                                                 model::Account account = {}) {
    if (account.secret_ref.empty()) account = caldav_account();
    return calendar::sources::caldav::CalDav::make(account, typed, *keychain_, pool_, clock_);
  }
  // The source, failing the test when it cannot be made.
  calendar::sources::caldav::CalDav source(std::string typed, model::Account account = {}) {
    auto made = make(std::move(typed), std::move(account));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    made->client().timeout_seconds = 20;
    return std::move(*made);
  }

  // Runs a task on its own thread; every wait it starts on the clock is noted and passed at once.
  template <class T>
  T on_virtual_time(asio::awaitable<T> task) {
    using namespace std::chrono_literals;
    asio::io_context io;
    std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&] { io.run(); });
    while (done.wait_for(0s) != std::future_status::ready) {
      if (auto due = clock_->next_due()) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due));
        clock_->advance(*due);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    runner.join();
    return done.get();
  }

  std::string password_ = "pw";
  std::unique_ptr<platform::secrets::Store> keychain_ = platform::secrets::memory_store();
  asio::thread_pool pool_{2};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::vector<std::chrono::seconds> waits_;
};

}  // namespace vorel::testing
