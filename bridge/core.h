// The one object the front end holds for the life of the process: the opened data folder, the
// core runtime, the engine once started, and the caches the bridge's methods share. Its methods
// are declared from bridge/wire/bridge.schema (core_methods.inc) and defined in one file per area
// (lists.cpp, actions.cpp, reader.cpp, ...). No lock of the Core is held while the front end's
// listener runs; lock order: engine before events, order before refresh, people before the
// address book.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/records.h"
#include "core/base/error/error.h"
#include "core/base/runtime/runtime.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/search/lists.h"
#include "core/engine/ai/background.h"
#include "core/engine/ai/local/download.h"
#include "core/engine/ai/service.h"
#include "core/engine/engine/engine.h"
#include "core/protocols/context/context.h"
#include "core/protocols/imap/accounts.h"
#include "core/protocols/net/one_click.h"

namespace vorel::calendar::sync {
class Sources;
struct Env;
}  // namespace vorel::calendar::sync
namespace vorel::calendar::scheduler {
class Scheduler;
}  // namespace vorel::calendar::scheduler
namespace vorel::oauth {
class Pending;
}  // namespace vorel::oauth

namespace vorel::bridge {

class AiListener;
class AiTask;
class CoreListener;
class SignIn;
struct Order;   // the cached list order (lists.cpp)
struct People;  // the address-suggestion index (people.cpp)

// The core's errors as the front end receives them: the case from the error's kind, the
// error's whole text as the message.
CoreError to_core_error(const Error& error);

// "Vorel core 0.1.0 is running".
std::string core_greeting();

// "the core has not been started", for every method that needs the engine before start.
CoreError not_started();

// Waits until every released Core's runtime has stopped. A release never waits for it; a test
// program does before it ends, so that no runtime thread is still stopping when the leak check
// runs. False when some are still stopping after `limit`.
bool wait_for_released_cores(std::chrono::seconds limit);

// How open_in builds a Core: the context it runs on and what the tests put in place of the
// program's own. The program's open uses the defaults over a context of the environment.
struct OpenOptions {
  // Required: the data folder, clock, secret store, OAuth clients and web endpoints.
  std::shared_ptr<const context::Context> context;
  // The CA files the account checks trust instead of the system's, and the loopback port that
  // stands in for 993 when an IMAP account is added; empty and 0: the system's and 993.
  std::string imap_ca_file;
  std::string smtp_ca_file;
  uint16_t imaps_port = 0;
  // The catalogue download_model reads, asked at each download; empty: the built-in one.
  std::function<std::vector<ai::local::LocalModel>()> ai_models;
  // Whether the AI service and its background worker run; without them no AI method may be called.
  bool ai = true;
  // Whether the calendar scheduler and the filing of invitation answers start with the engine.
  bool calendars = true;
  // Overrides the engine's wait before unused message files are collected.
  std::optional<std::chrono::seconds> blob_collection_delay;
  // Hears every engine event before the Core handles it.
  engine::Listener engine_events;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
#include "bridge/core_methods.inc"

  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The core runtime's I/O executor, on which the asynchronous methods run.
  asio::any_io_executor executor();

  // open with a context of the caller's: tests give a clock and a secret store of their own.
  static std::expected<std::shared_ptr<Core>, CoreError> open_in(
      std::string data_dir, std::shared_ptr<CoreListener> listener,
      std::shared_ptr<const context::Context> context);
  static std::expected<std::shared_ptr<Core>, CoreError> open_in(
      std::string data_dir, std::shared_ptr<CoreListener> listener, OpenOptions options);

  // The running engine, or Failed "the core has not been started"; every method that needs the
  // engine asks this first.
  std::expected<std::shared_ptr<engine::Engine>, CoreError> running_engine();

  // The calendar scheduler the engine started, or null before start: the calendar methods ask
  // it for a calendar's sync and for its last sync failure.
  std::shared_ptr<calendar::scheduler::Scheduler> calendar_scheduler();

  // Drops the cached list order, then tells the listener ListsChanged on the caller's thread:
  // for the methods that change what lists show without the engine.
  void changed();
  // Sends one event to the listener; the caller holds no lock of the Core.
  void notify(const CoreEvent& event);

 private:
  Core() = default;

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<const context::Context> context_;
  OpenOptions options_;  // its context is context_
  std::optional<root::Vorel> vorel_;
  std::shared_ptr<CoreListener> listener_;

  std::mutex engine_mutex_;
  std::shared_ptr<engine::Engine> engine_;
  std::mutex events_mutex_;
  std::shared_ptr<engine::Listener> events_;

  std::mutex order_mutex_;
  std::shared_ptr<Order> order_;
  std::mutex refresh_mutex_;
  std::optional<int64_t> refresh_;

  std::mutex people_mutex_;
  std::shared_ptr<People> people_;
  std::mutex address_book_mutex_;
  std::vector<std::pair<std::string, std::string>> address_book_;

  // Each area adds the state only it needs below, in a block of its own.

  // --- Lifecycle, events and lists (core.cpp, events.cpp, lists.cpp).
  // The engine's events as the listener hears them, with the work each needs first.
  engine::Listener make_sink();
  void drop_order();
  // Brings the cached list order up to date after a change to `threads` alone, or drops it when
  // that cannot be done (no threads named, a failure).
  void patch_order(const std::vector<model::ThreadId>& threads);
  // Arms the list-refresh timer for unix second `at`; the caller holds order_mutex_.
  void refresh_at(int64_t at);
  // The cached list order of the query, computed when it is missing, stale or of another sort.
  std::expected<std::shared_ptr<const std::vector<search::ListEntry>>, CoreError> order(
      const std::string& query, search::SortKey key, bool reversed);
  int64_t now() const;

  // --- The reader, attachments and unsubscribing, snippets, address suggestions.
 public:
  // Makes the next address suggestion start a rebuild of the index: after a message was queued.
  void people_stale();
  // For tests: the one-click request's trust anchors and whether it may reach loopback.
  void set_one_click_options(net::OneClickOptions options);
  // For tests: waits until no rebuild of the address-suggestion index runs.
  void wait_for_people();

 private:
  // The index, made on first use with the address book as it stands then.
  std::shared_ptr<People> people();
  std::mutex one_click_mutex_;
  net::OneClickOptions one_click_options_;

  // --- Browser sign-in (signin.cpp).
  // The options of the IMAP account checks.
  imap::Options account_check_options();
  // The SignIn of a pending sign-in, holding the engine as it runs now; a calendar consent holds
  // the account it was begun for.
  std::shared_ptr<SignIn> sign_in_of(oauth::Pending pending, std::optional<model::Account> consent);

  // --- Calendars (calendar.cpp, calendar_view.cpp).
 public:
  // For tests: the providers that calendar syncs reach instead of the program's own.
  void set_calendar_sources(std::shared_ptr<calendar::sync::Sources> sources);

 private:
  // What a calendar sync touches: the store, the blocking pool, the providers and the keyring.
  calendar::sync::Env calendar_env();
  // Drops the cached list order, then tells the listener CalendarChanged with `ids`.
  void calendar_changed(std::vector<int64_t> ids);
  // Runs `set` on the calendar in one write, then announces it; an unknown id is NotFound.
  std::expected<void, CoreError> change_calendar(
      int64_t calendar_id,
      const std::function<Result<void>(store::Connection&, calendar::model::CalendarId)>& set);
  std::mutex calendar_sources_mutex_;
  std::shared_ptr<calendar::sync::Sources> calendar_sources_;

  // --- Invitations and finding a time (invitations.cpp).
  // What an answer answers, how, and with which new time: the steps shared by the answering
  // methods around the core's answer.
  struct Answering {
    int64_t message_id = 0;
    InvitationAnswer answer = InvitationAnswer::Accept;
    AnswerOptions options;
    std::optional<std::pair<int64_t, int64_t>> new_time;
    // An event answered from its detail, in place of the message; with the occurrence's bounds.
    std::optional<int64_t> event_id;
    std::optional<calendar::model::Bounds> bounds;
  };
  asio::awaitable<std::expected<std::string, CoreError>> respond(Answering answering);
  // The look-up of busy times for the account and people, as the panel's outcome.
  asio::awaitable<std::expected<FindTimeOutcome, CoreError>> find_time(
      int64_t account_id, std::vector<calendar::model::Person> people, uint32_t days);

  // --- Compose and sending (compose.cpp, sending.cpp).
  // One forward at a time empties and refills a message's folder under "forwards"; shared with
  // the copying job, which may outlive the call that started it.
  std::shared_ptr<std::mutex> forwards_mutex_ = std::make_shared<std::mutex>();

  // --- AI (ai.cpp).
  struct Download {
    ai::Cancel cancel;
    ModelState state;
    bool removed = false;  // remove_model stopped it: nothing may stay on disk
  };
  // The running downloads by model id; shared with their tasks.
  struct Downloads {
    std::mutex mutex;
    std::map<std::string, Download> running;
  };
  // Makes the AI service and starts the background worker; once, from open.
  void open_ai();
  // Where a mail task reads a message's source: the store, else its server.
  reader::SourceFn ai_source() const;
  ai::local::LocalModel catalogue_model(std::string_view id);
  ModelState model_state(const ai::local::LocalModel& model);
  void model_event(const std::string& id, const ModelState& state);

  std::shared_ptr<ai::Ai> ai_;
  std::shared_ptr<ai::background::Background> background_;
  std::shared_ptr<Downloads> downloads_ = std::make_shared<Downloads>();
};

}  // namespace vorel::bridge
