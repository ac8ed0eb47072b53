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

#include "core/engine/engine.h"
#include "core/model/ids.h"
#include "core/runtime/clock.h"
#include "core/store/outbox.h"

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

}  // namespace vorel::engine
