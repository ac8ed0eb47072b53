// A browser sign-in the core has begun for the front end: the address to open in the browser,
// and the one finish that waits for the browser to come back and adds (or re-authorises) the
// account, or for a calendar consent turns calendar on for it. Dropping it unfinished closes its
// loopback listener.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/records.h"
#include "core/data/root/vorel.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/engine/engine/engine.h"
#include "core/protocols/context/context.h"
#include "core/protocols/oauth/signin.h"

namespace vorel::bridge {

class SignIn {
 public:
#include "bridge/signin_methods.inc"

  // What a sign-in needs once the browser is back. `keep` holds the Core whose runtime the
  // executor and the blocking pool belong to; `engine` is the one running when it began.
  struct Parts {
    oauth::Pending pending;
    root::Vorel vorel;
    std::shared_ptr<const context::Context> context;
    std::shared_ptr<engine::Engine> engine;
    asio::any_io_executor executor;
    asio::thread_pool* blocking = nullptr;
    std::shared_ptr<void> keep;
    // For a calendar consent: the account it was begun for, and the providers that turning
    // calendar on lists its calendars at.
    std::optional<model::Account> consent;
    std::shared_ptr<calendar::sync::Sources> calendar_sources;
  };
  explicit SignIn(Parts parts);

  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // The core runtime's I/O executor, on which finish runs.
  asio::any_io_executor executor() { return executor_; }

 private:
  std::mutex mutex_;
  std::optional<oauth::Pending> pending_;  // taken by the first finish
  const std::string url_;
  const oauth::Provider provider_;
  const root::Vorel vorel_;
  const std::shared_ptr<const context::Context> context_;
  const std::shared_ptr<engine::Engine> engine_;
  const asio::any_io_executor executor_;
  asio::thread_pool* const blocking_;
  const std::shared_ptr<void> keep_;
  const std::optional<model::Account> consent_;
  const std::shared_ptr<calendar::sync::Sources> calendar_sources_;

  // The consent's end: keeps the grant, turns calendar on and asks for the shown calendars' syncs.
  asio::awaitable<std::expected<AccountInfo, CoreError>> grant_calendar(oauth::SignedIn signed_in);
};

}  // namespace vorel::bridge
