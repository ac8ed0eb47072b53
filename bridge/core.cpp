// The Core object's life: opening the data folder with the core runtime, starting the engine,
// the engine's lock, release, and the core's errors as the front end receives them.
#include "bridge/core.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "bridge/mail/lists.h"
#include "bridge/wire/runtime.h"
#include "core/base/runtime/clock.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/calendar/filing/replies.h"
#include "platform/secrets/store.h"

namespace vorel::bridge {

namespace {

// Threads of the blocking pool: store reads and writes, bodies and blocking libraries.
constexpr int kBlockingThreads = 4;

constexpr std::string_view kSignInPrefix = "sign-in failed: ";

// Runtimes still stopping on threads of their own.
struct Stopping {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

Stopping& stopping() {
  static auto* s = new Stopping;  // never destroyed: a stopping thread may outlive main
  return *s;
}

}  // namespace

bool wait_for_released_cores(std::chrono::seconds limit) {
  auto& s = stopping();
  std::unique_lock lock(s.mutex);
  return s.done.wait_for(lock, limit, [&] { return s.count == 0; });
}

CoreError to_core_error(const Error& error) {
  std::string message = error.text();
  if (error.kind() == Error::Kind::SignInFailed) {
    // A sign-in error built around another's whole text would read "sign-in failed: sign-in
    // failed: ..."; the user sees the prefix once.
    while (message.starts_with(kSignInPrefix) &&
           std::string_view(message).substr(kSignInPrefix.size()).starts_with(kSignInPrefix))
      message.erase(0, kSignInPrefix.size());
  }
  switch (error.case_of()) {
    case Error::Case::Query:
      return CoreError{CoreError::Query{std::move(message)}};
    case Error::Case::NotFound:
      return CoreError{CoreError::NotFound{std::move(message)}};
    case Error::Case::SignIn:
      return CoreError{CoreError::SignIn{std::move(message)}};
    case Error::Case::Failed:
      break;
  }
  return CoreError{CoreError::Failed{std::move(message)}};
}

CoreError not_started() { return CoreError{CoreError::Failed{"the core has not been started"}}; }

std::string core_greeting() { return root::greeting(); }

std::expected<std::shared_ptr<Core>, CoreError> Core::open(std::string data_dir,
                                                           std::shared_ptr<CoreListener> listener) {
  auto context = std::make_shared<const context::Context>(context::Context::make(
      data_dir, runtime::system_clock(), platform::secrets::libsecret_store()));
  return open_in(std::move(data_dir), std::move(listener), std::move(context));
}

std::expected<std::shared_ptr<Core>, CoreError> Core::open_in(
    std::string data_dir, std::shared_ptr<CoreListener> listener,
    std::shared_ptr<const context::Context> context) {
  return open_in(std::move(data_dir), std::move(listener),
                 OpenOptions{.context = std::move(context)});
}

std::expected<std::shared_ptr<Core>, CoreError> Core::open_in(
    std::string data_dir, std::shared_ptr<CoreListener> listener, OpenOptions options) {
  auto vorel = root::Vorel::open(data_dir);
  if (!vorel) return std::unexpected(to_core_error(vorel.error()));
  std::unique_ptr<runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<runtime::Runtime>(2, kBlockingThreads);
  } catch (const std::exception& e) {
    return std::unexpected(CoreError{CoreError::Failed{e.what()}});
  }
  std::shared_ptr<Core> core(new Core());
  core->runtime_ = std::move(runtime);
  core->context_ = options.context;
  core->options_ = std::move(options);
  core->vorel_.emplace(std::move(*vorel));
  core->listener_ = std::move(listener);
  if (core->options_.ai) core->open_ai();
  return core;
}

Core::~Core() {
  // Stopping the runtime joins its threads, which may be running this very destructor or be
  // busy with blocking work; a thread of its own does it, and nobody waits for it.
  if (!runtime_) return;
  {
    std::lock_guard lock(stopping().mutex);
    ++stopping().count;
  }
  std::shared_ptr<engine::Engine> engine;
  {
    std::lock_guard lock(engine_mutex_);
    engine = std::move(engine_);
  }
  std::thread([runtime = std::move(runtime_), ai = std::move(ai_),
               engine = std::move(engine)]() mutable {
    // The AI service's jobs hand their results to the runtime, so they end while it still runs.
    if (ai) ai->stop();
    ai.reset();
    // The engine and its calendar scheduler hold the runtime's executors; they go first.
    engine.reset();
    runtime.reset();
    auto& s = stopping();
    std::lock_guard lock(s.mutex);
    if (--s.count == 0) s.done.notify_all();
  }).detach();
}

asio::any_io_executor Core::executor() { return runtime_->io().get_executor(); }

int64_t Core::now() const { return context_->clock->unix_now(); }

std::expected<void, CoreError> Core::start() {
  std::lock_guard engine_lock(engine_mutex_);
  if (engine_) return {};
  auto sink = std::make_shared<engine::Listener>(make_sink());
  {
    std::lock_guard events_lock(events_mutex_);
    events_ = sink;
  }
  engine::Options options;
  options.context = context_;
  if (options_.blob_collection_delay)
    options.blob_collection_delay = *options_.blob_collection_delay;
  // The calendar scheduler starts with the engine, on the core runtime, with the program's
  // providers (or a test's, through set_calendar_sources). The filing of invitation answers
  // joins here with the calendar work.
  if (options_.calendars) {
    options.start_calendars = [this](root::Vorel root, engine::Listener listener,
                                     asio::any_io_executor io) {
      auto env = calendar_env();
      env.root = std::move(root);
      return std::shared_ptr<engine::CalendarScheduler>(calendar::scheduler::Scheduler::start(
          std::move(env), std::move(listener), context_->clock, std::move(io)));
    };
    options.file_responses = [](root::Vorel root, model::AccountId account, int64_t now) {
      return calendar::filing::file_new(root, account, now);
    };
  }
  auto engine = engine::Engine::start(
      *vorel_,
      [sink, tap = options_.engine_events](const engine::Event& e) {
        if (tap) tap(e);
        (*sink)(e);
      },
      executor(), runtime_->blocking(), std::move(options));
  if (!engine) return std::unexpected(to_core_error(engine.error()));
  engine_ = std::move(*engine);
  if (background_) background_->catch_up(*vorel_);
  return {};
}

std::shared_ptr<calendar::scheduler::Scheduler> Core::calendar_scheduler() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) return nullptr;
  return std::dynamic_pointer_cast<calendar::scheduler::Scheduler>(engine_->calendar_scheduler());
}

std::expected<std::shared_ptr<engine::Engine>, CoreError> Core::running_engine() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) return std::unexpected(not_started());
  return engine_;
}

// Both ask the engine outside its lock: whatever it announces on the way finds the Core free.
void Core::sync_now() {
  if (auto engine = running_engine()) (*engine)->sync_now();
}

void Core::focus_mailbox(std::optional<int64_t> mailbox_id) {
  auto engine = running_engine();
  if (!engine) return;
  std::optional<model::MailboxId> mailbox;
  if (mailbox_id) mailbox = model::MailboxId{*mailbox_id};
  (*engine)->focus_mailbox(mailbox);
}

}  // namespace vorel::bridge
