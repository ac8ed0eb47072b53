// The background mail engine's public face: its start, the operations the bridge and the agent
// server call, and the events it sends. Behind it run one worker per account running sync rounds
// and one IDLE watcher per IMAP or Gmail account, on the core runtime's I/O threads, each on a
// strand of its own; store work runs on the blocking pool. The workers' state is declared in
// internal.h, for the engine's own files and its tests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/compose.h"
#include "core/base/model/ids.h"
#include "core/base/runtime/clock.h"
#include "core/content/actions/actions.h"
#include "core/data/root/vorel.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/calendar/filing/filing.h"
#include "core/protocols/context/context.h"

namespace vorel::engine {

// --- Events ------------------------------------------------------------------------------------

namespace event {
struct ListsChanged {
  // When not empty, the change touched these threads alone, and lists may be brought up to date
  // for them instead of read again; empty, any list may have changed.
  std::vector<model::ThreadId> threads;
  bool operator==(const ListsChanged&) const = default;
};
struct SyncStarted {
  model::AccountId account_id;
  bool operator==(const SyncStarted&) const = default;
};
struct SyncFinished {
  model::AccountId account_id;
  bool operator==(const SyncFinished&) const = default;
};
struct SyncFailed {
  model::AccountId account_id;
  std::string message;
  bool operator==(const SyncFailed&) const = default;
};
struct NewMail {
  model::AccountId account_id;
  model::ThreadId thread_id;
  std::string from;
  std::string subject;
  bool vip = false;
  bool operator==(const NewMail&) const = default;
};
struct ActionFailed {
  std::string message;
  bool operator==(const ActionFailed&) const = default;
};
struct Sent {
  model::AccountId account_id;
  std::string subject;
  bool operator==(const Sent&) const = default;
};
struct Woke {
  model::AccountId account_id;
  model::ThreadId thread_id;
  std::string subject;
  bool operator==(const Woke&) const = default;
};
struct NoReply {
  model::AccountId account_id;
  model::ThreadId thread_id;
  std::string subject;
  bool operator==(const NoReply&) const = default;
};
struct AgentRequest {
  int64_t agent_id = 0;
  std::string name;
  bool operator==(const AgentRequest&) const = default;
};
struct AgentDraft {
  int64_t draft_id = 0;
  std::string subject;
  bool operator==(const AgentDraft&) const = default;
};
struct AgentActivity {
  bool operator==(const AgentActivity&) const = default;
};
// The agent server stopped, or never started; the reason is the error's text.
struct AgentServerStopped {
  std::string reason;
  bool operator==(const AgentServerStopped&) const = default;
};
struct SendFailed {
  std::string message;
  bool operator==(const SendFailed&) const = default;
};
struct CalendarChanged {
  std::vector<int64_t> calendar_ids;
  bool operator==(const CalendarChanged&) const = default;
};
struct CalendarSynced {
  int64_t calendar_id = 0;
  std::optional<std::string> error;
  bool operator==(const CalendarSynced&) const = default;
};
struct ResponsesFiled {
  std::string text;
  store::ops::OpId token = 0;
  bool operator==(const ResponsesFiled&) const = default;
};
}  // namespace event

// The engine's events in its own order.
using Event = std::variant<event::ListsChanged, event::SyncStarted, event::SyncFinished,
                           event::SyncFailed, event::NewMail, event::ActionFailed, event::Sent,
                           event::Woke, event::NoReply, event::AgentRequest, event::AgentDraft,
                           event::AgentActivity, event::SendFailed, event::CalendarChanged,
                           event::CalendarSynced, event::ResponsesFiled, event::AgentServerStopped>;

// Called directly, on whichever thread raises the event; it must be thread-safe and quick.
using Listener = std::function<void(const Event&)>;

// The workers' state (internal.h).
struct Wake;

// The calendars' background sync as the engine sees it: started with the engine, asked for a
// sync of every calendar with each "sync now". The calendar code implements it.
class CalendarScheduler {
 public:
  virtual ~CalendarScheduler() = default;
  virtual void sync_all() = 0;
};

// The core context and tunables with the program's own defaults; tests shorten them and give a
// context of their own, with a virtual clock.
struct Options {
  // Required: the clock, the secret store and the token cache every worker uses.
  std::shared_ptr<const context::Context> context;
  std::chrono::seconds full_interval{600};
  std::chrono::seconds idle_limit{1500};
  std::chrono::milliseconds progress_interval{700};
  std::chrono::seconds blob_collection_delay{120};
  // Files the account's newly arrived answers to invitations (core root, account, UTC now),
  // run once per round on the blocking pool. The calendar's invitations code provides it; a
  // round without one files nothing.
  std::function<Result<std::optional<calendar::filing::Filed>>(root::Vorel, model::AccountId,
                                                               int64_t)>
      file_responses;
  // Starts the calendar scheduler on the core runtime (core root, the engine's listener, the
  // runtime). Without one the engine runs mail only.
  std::function<std::shared_ptr<CalendarScheduler>(root::Vorel, Listener, asio::any_io_executor)>
      start_calendars;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Reads the accounts and starts a worker (and for IMAP and Gmail an IDLE watcher) for each,
  // then the three re-scans and the delayed blob clean-up. Fails, with nothing started, when the
  // accounts cannot be read.
  static Result<std::shared_ptr<Engine>> start(root::Vorel vorel, Listener listener,
                                               asio::any_io_executor io, asio::thread_pool& pool,
                                               Options options = {});

  // Gives the account's worker one wake-up; an account without a worker is ignored.
  void wake(model::AccountId account);
  // Wakes each distinct account of the queued operations once, in ascending id order.
  void wake_all(std::span<const actions::Queued> queued);
  // Asks every worker for a full round now.
  void sync_now();

  // --- Operations for the bridge and the agent server (operations.cpp). Each writes in one
  // transaction on the caller's thread, then sends its events, then wakes the workers concerned.
  Result<std::vector<store::ops::OpId>> perform(std::span<const model::ThreadId> threads,
                                                const actions::Action& action,
                                                const actions::Context& context);
  Result<void> undo(std::span<const store::ops::OpId> tokens);
  Result<void> empty(std::span<const model::MailboxId> mailboxes);
  Result<std::vector<store::ops::OpId>> mark_all_read(std::string_view query);
  Result<int64_t> save_draft(const model::Compose& draft);
  Result<void> discard_draft(int64_t draft_id);
  // Builds the draft and queues it to go out at `send_at` (unix seconds), but never sooner than
  // 10 s from now, the time in which cancel_send can stop it; with `remind_at`, a reminder fires
  // then unless someone has answered. Returns the outbox id, the send token.
  Result<int64_t> send(const model::Compose& draft, std::optional<int64_t> send_at,
                       std::optional<int64_t> remind_at);
  // The draft back in editing when the send was stopped in time; none when it had gone out.
  Result<std::optional<model::Compose>> cancel_send(int64_t outbox_id);
  void add_account(const model::Account& account);
  Result<void> remove_account(model::AccountId account);
  void focus_mailbox(std::optional<model::MailboxId> mailbox);
  void settings_changed(model::AccountId account);
  void collect_blobs_later();

  // --- Worker internals, for the engine's own files and its tests; a round's steps are
  // declared in internal.h.

  // Registers the account's wake-up handle and starts its tasks. An IMAP or Gmail account without
  // an IMAP host gets none.
  void spawn(const model::Account& account);
  // Sends an event to the listener.
  void emit(const Event& e) const;

  const root::Vorel& vorel() const { return vorel_; }
  asio::thread_pool& pool() const { return *pool_; }
  runtime::Clock& clock() const { return *options_.context->clock; }
  const context::Context& context() const { return *options_.context; }
  const Options& options() const { return options_; }
  // The calendar scheduler started with the engine; none when it runs mail only.
  std::shared_ptr<CalendarScheduler> calendar_scheduler() const { return calendars_; }
  // The wake-up handle of the account's worker, if it has one.
  std::shared_ptr<Wake> wake_of(model::AccountId account) const;

  Engine(root::Vorel vorel, Listener listener, asio::any_io_executor io, asio::thread_pool& pool,
         Options options);

 private:
  asio::awaitable<void> work(model::Account account, std::shared_ptr<Wake> wake);
  asio::awaitable<void> watch_idle(model::Account account, std::shared_ptr<Wake> wake);

  root::Vorel vorel_;
  std::shared_ptr<const Listener> listener_;
  asio::any_io_executor io_;
  asio::thread_pool* pool_;
  Options options_;
  std::shared_ptr<CalendarScheduler> calendars_;  // set once by start, before any worker runs
  mutable std::mutex wakes_mutex_;
  std::map<model::AccountId, std::shared_ptr<Wake>> wakes_;
};

}  // namespace vorel::engine
