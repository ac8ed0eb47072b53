// The engine's worker internals: the wake-up handle each account worker shares with its IDLE
// watcher and the engine, its back-off, and what a round collects as it goes. Only the engine's own
// files and its tests include this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/base/model/ids.h"
#include "core/base/runtime/clock.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/protocols/sync/provider.h"

namespace vorel::engine {

// An account worker's wake-up handle, shared by the worker, its IDLE watcher and the engine.
struct Wake {
  std::mutex mutex;                      // guards mailboxes
  std::set<model::MailboxId> mailboxes;  // to sync in the next round
  runtime::Signal notify;                // ends the worker's sleep
  std::atomic<bool> inbox = false;       // the next round syncs the inbox
  std::atomic<bool> full = true;         // the next round syncs every mailbox
};

// 2, 4, 8, ... 256 s, then 256 s for every further failure.
class Backoff {
 public:
  std::chrono::seconds next() {
    if (n_ < 8) ++n_;
    return std::chrono::seconds(1u << n_);
  }
  void reset() { n_ = 0; }

 private:
  uint32_t n_ = 0;
};

// What a round collects as it goes.
struct RoundState {
  std::set<model::MailboxId> sync_set;
  std::vector<store::outbox::OutboxItem> sent;
  // Providers whose server does not file sent mail: copies still to be filed in Sent, this round's
  // and any an earlier round did not get to, as the store holds them after the sending step.
  std::vector<store::outbox::SentCopy> copies;
  std::vector<model::MessageId> new_mail;
  bool full = false;
};

// One account's round and its steps (round.cpp and a file for each step), over the engine's
// store, clock and listener. The worker keeps one for its life; tests make one to drive a step
// alone. It must not outlive the engine.
class Steps {
 public:
  explicit Steps(Engine& engine)
      : engine_(&engine), vorel_(engine.vorel()), options_(&engine.options()) {}

  // One sync round of an account (see round.cpp), over the worker's cached connection, which it
  // makes when there is none.
  asio::awaitable<Result<void>> round(const model::Account& account, Wake& wake,
                                      std::unique_ptr<sync::Provider>& link, int64_t started);
  // A new connection to the account's server.
  asio::awaitable<Result<std::unique_ptr<sync::Provider>>> connect(const model::Account& account);
  // The account's first mailbox with this role, or none.
  asio::awaitable<Result<std::optional<model::Mailbox>>> role_mailbox(model::AccountId account,
                                                                      model::MailboxRole role);

  // Steps of a round, each in its own file.
  asio::awaitable<Result<void>> wake_snoozes(const model::Account& account);
  asio::awaitable<Result<void>> fire_reminders(const model::Account& account);
  asio::awaitable<Result<void>> replay_ops(const model::Account& account, sync::Provider& link,
                                           RoundState& state);
  asio::awaitable<Result<void>> send_outbox(const model::Account& account, sync::Provider& link,
                                            RoundState& state);
  asio::awaitable<Result<void>> sync_drafts(const model::Account& account, sync::Provider& link);
  asio::awaitable<Result<void>> file_sent_copies(const model::Account& account,
                                                 sync::Provider& link, RoundState& state);
  asio::awaitable<void> file_responses(const model::Account& account);
  asio::awaitable<Result<void>> announce(const model::Account& account, const RoundState& state,
                                         int64_t started);
  // Indexes the body text a download left for later, then merges the full-text index's segments,
  // a slice at a time after a round, until both are done or the worker is woken.
  asio::awaitable<void> tidy_index(Wake& wake);

 private:
  void emit(const Event& e) const { engine_->emit(e); }
  void wake(model::AccountId account) const { engine_->wake(account); }
  asio::thread_pool& pool() const { return engine_->pool(); }
  runtime::Clock& clock() const { return engine_->clock(); }
  const context::Context& context() const { return engine_->context(); }

  Engine* engine_;
  root::Vorel vorel_;
  const Options* options_;
};

}  // namespace vorel::engine
