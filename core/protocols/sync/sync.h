// What every mail provider's sync shares, whatever it speaks: the scope of a round, the progress
// events and report of a sync session, the body download's limit, storing one body, and reading
// a message's source from the store.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/root/vorel.h"

namespace vorel::sync {

// The mailboxes a light round syncs; no scope means every mailbox of the account.
struct Scope {
  std::vector<model::MailboxId> mailboxes;
};

// Progress of a session, handed to the caller's callback in the session's task.
struct SyncEvent {
  struct Listed {
    size_t mailboxes = 0;
  };
  struct MailboxDone {
    std::string name;
    size_t new_count = 0;
    size_t removed = 0;
    size_t changed = 0;
  };
  struct Progress {
    std::string name;
    size_t done = 0;
    size_t total = 0;
  };
  struct Bodies {
    size_t stored = 0;
  };
  std::variant<Listed, MailboxDone, Progress, Bodies> event;
};
using ProgressFn = std::function<void(SyncEvent)>;

struct SessionReport {
  std::vector<model::MessageId> new_ids;  // in the order stored
  size_t mailboxes = 0;
  size_t new_count = 0;
  size_t removed = 0;
  size_t changed = 0;
  size_t bodies = 0;
};

// Largest message the background download takes, counted in the bytes the server sends (a
// larger one is fetched when opened).
inline constexpr uint32_t kMaxBodySize = 10'485'760;

// Stores raw bytes as the message's body: the blob, then the body summary on the message row.
asio::awaitable<Result<void>> store_body(const root::Vorel& vorel, asio::thread_pool& pool,
                                         model::MessageId id, std::string raw);

// The raw message as the store has it: its blob, or the generator's text for synthetic mail;
// none when its body has not been downloaded. Blocks: for the blocking pool.
Result<std::optional<std::string>> read_stored_source(const root::Vorel& vorel,
                                                      model::MessageId id);
// The raw message as the store has it, else the account to download it from, found in one read
// of the store; NotFound "message N" for an id the store does not hold. Blocks.
Result<std::variant<std::string, model::Account>> read_source_or_account(const root::Vorel& vorel,
                                                                         model::MessageId id);
// read_stored_source on the blocking pool.
asio::awaitable<Result<std::optional<std::string>>> stored_source(const root::Vorel& vorel,
                                                                  asio::thread_pool& pool,
                                                                  model::MessageId id);

}  // namespace vorel::sync
