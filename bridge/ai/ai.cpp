// The AI methods of the Core: the settings and the providers' keys, the remote model lists, the
// local models with their downloads, the background worker's switches, and the requests that
// follow a listener (summaries, drafts) or answer once (cached summaries, AI search).
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ai/aitask.h"
#include "bridge/compose/compose.h"
#include "bridge/core.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/compose/body.h"
#include "core/engine/ai/remote.h"
#include "core/engine/ai/search.h"
#include "core/engine/ai/tasks.h"
#include "core/protocols/providers/providers.h"

namespace vorel::bridge {

namespace {

// Threads of the AI service's own pool: local and remote requests, model downloads and model
// lists, each holding one for as long as it runs, apart from the store's blocking pool.
constexpr std::size_t kAiThreads = 6;

// Has no default case, so a compiler that warns about unhandled enumerators points here when a
// provider is added. Until it gets its own case, a new value would leave the switch and come out
// as Anthropic, the answer after it.
ai::Provider to_core(AiProvider p) {
  switch (p) {
    case AiProvider::Local:
      return ai::Provider::Local;
    case AiProvider::OpenAi:
      return ai::Provider::OpenAi;
    case AiProvider::Anthropic:
      break;
  }
  return ai::Provider::Anthropic;
}

// The inverse of to_core for the three providers: a provider read in ai_settings and sent back
// through set_ai_settings arrives unchanged. A provider added to one switch has to be added to the
// other as well.
AiProvider to_bridge(ai::Provider p) {
  switch (p) {
    case ai::Provider::Local:
      return AiProvider::Local;
    case ai::Provider::OpenAi:
      return AiProvider::OpenAi;
    case ai::Provider::Anthropic:
      break;
  }
  return AiProvider::Anthropic;
}

// Same shape as the provider mappings: Writing leaves the switch and is answered after it, and so
// would a phase without a case of its own.
AiPhase to_bridge(ai::Phase p) {
  switch (p) {
    case ai::Phase::Starting:
      return AiPhase::Starting;
    case ai::Phase::Reading:
      return AiPhase::Reading;
    case ai::Phase::Writing:
      break;
  }
  return AiPhase::Writing;
}

// The listener of one request. A listener call that fails ends the request: its work is
// stopped through its token and the listener hears nothing more, not even the outcome. The
// rest of the core goes on.
class Follower {
 public:
  Follower(std::shared_ptr<AiListener> listener, ai::Cancel cancel)
      : listener_(std::move(listener)), cancel_(std::move(cancel)) {}

  // Runs f on the calling thread and lets no exception out, so a failing front end can't unwind
  // into the model code that reports progress or into the request's coroutine. f gets the listener
  // by reference, so the listener must not be null.
  template <class F>
  void call(F f) {
    // After a failure this drops whatever still arrives: late text, a phase, and the outcome that
    // run_summary or run_draft sends at the end.
    if (ended_.load()) return;
    try {
      f(*listener_);
    } catch (const std::exception& e) {
      end(e.what());
    } catch (...) {
      // Catches what doesn't derive from std::exception and so has no text to log; a fixed reason
      // stands in for it.
      end("the listener threw");
    }
  }

 private:
  // Sets the flag before cancelling, so anything the stopping work still reports is already
  // dropped by call(). The other way round, a report could reach the failed listener between the
  // two steps.
  void end(std::string_view why) {
    ended_.store(true);
    spdlog::warn("AI request stopped, its listener failed: {}", why);
    cancel_.cancel();
  }

  std::shared_ptr<AiListener> listener_;
  // The design relies on copies of ai::Cancel standing for one token: the same one is held here,
  // in the Request and in the AiTask, so a failing listener stops the work just as the front end's
  // own cancel does.
  ai::Cancel cancel_;
  // Atomic because progress is delivered on the reporting thread while the outcome is delivered
  // from the request's coroutine, and these need not be the same thread.
  std::atomic<bool> ended_{false};
};

// Each report of the core becomes one listener call, on the reporting thread.
ai::OnProgress progress(std::shared_ptr<Follower> follower) {
  // Whatever isn't a PhaseChange is taken to be Text. std::get runs inside call(), so a further
  // kind of progress added without a branch here would throw there and end the request as if its
  // listener had failed. Capturing p by reference is enough, since call() returns before the
  // report does.
  return [follower = std::move(follower)](const ai::Progress& p) {
    if (const auto* phase = std::get_if<ai::Progress::PhaseChange>(&p.value))
      follower->call([phase = to_bridge(phase->phase)](AiListener& l) { l.on_phase(phase); });
    else
      follower->call(
          [&p](AiListener& l) { l.on_text(std::get<ai::Progress::Text>(p.value).text); });
  };
}

// Carries only the error's text to the listener; the kind of error is lost here.
AiOutcome failed(const Error& error) { return AiOutcome{AiOutcome::Failed{error.text()}}; }

// Folds two layers into one outcome: an error of the call itself becomes Failed, and a successful
// call still has four endings, of which only Summary carries text. NotNeeded and NotSetUp are
// therefore no failures to the listener.
AiOutcome summary_outcome(const Result<ai::tasks::SummaryResult>& made) {
  if (!made) return failed(made.error());
  return std::visit(
      [](const auto& r) -> AiOutcome {
        using T = std::decay_t<decltype(r)>;
        // r is a const reference, so T is decayed first; without that no comparison would match
        // and each result would end in the last branch, Cancelled. That branch also takes any
        // alternative added later without a test of its own.
        if constexpr (std::is_same_v<T, ai::tasks::Summary>)
          return AiOutcome{AiOutcome::Done{r.text, r.model}};
        else if constexpr (std::is_same_v<T, ai::tasks::NotNeeded>)
          return AiOutcome{AiOutcome::NotNeeded{}};
        else if constexpr (std::is_same_v<T, ai::tasks::NotSetUp>)
          return AiOutcome{AiOutcome::NotSetUp{}};
        else
          return AiOutcome{AiOutcome::Cancelled{}};
      },
      *made);
}

// A finished draft is a bare string that doesn't say which model wrote it, unlike a Summary, so
// the caller passes the label in. What is neither text nor NotSetUp counts as Cancelled.
AiOutcome draft_outcome(const Result<ai::tasks::DraftResult>& made, const std::string& label) {
  if (!made) return failed(made.error());
  if (const auto* text = std::get_if<std::string>(&*made))
    return AiOutcome{AiOutcome::Done{*text, label}};
  if (std::holds_alternative<ai::tasks::NotSetUp>(*made)) return AiOutcome{AiOutcome::NotSetUp{}};
  return AiOutcome{AiOutcome::Cancelled{}};
}

// What a request task needs; copied into its coroutine so it outlives the call that started it.
struct Request {
  Request(root::Vorel root, std::shared_ptr<ai::Ai> ai, reader::SourceFn source,
          std::shared_ptr<AiListener> listener, ai::Cancel cancel)
      : root(std::move(root)),
        ai(std::move(ai)),
        source(std::move(source)),
        follower(std::make_shared<Follower>(std::move(listener), cancel)),
        cancel(std::move(cancel)) {}

  root::Vorel root;
  std::shared_ptr<ai::Ai> ai;
  reader::SourceFn source;
  std::shared_ptr<Follower> follower;
  // Has to stay declared after follower: members are initialised in declaration order, and this
  // one moves from the constructor parameter that follower's initialiser copies. Declared earlier,
  // it would leave the follower a moved-from token.
  ai::Cancel cancel;
};

// Takes its arguments by value because it is spawned detached: summarize() has returned long
// before the work ends, and references to its locals would dangle. Progress and outcome go through
// the same follower, so a listener that failed midway isn't called again at the end.
asio::awaitable<void> run_summary(Request r, model::ThreadId thread, bool automatic, bool fresh) {
  auto made = co_await ai::tasks::summarise(r.root, *r.ai, r.source, thread, automatic, fresh,
                                            progress(r.follower), r.cancel);
  r.follower->call([outcome = summary_outcome(made)](AiListener& l) { l.on_finish(outcome); });
}

asio::awaitable<void> run_draft(Request r, model::Compose compose, std::string instruction) {
  // The label is read before the draft starts, so a settings change while the model writes doesn't
  // alter the name shown with the text. If the read fails, the label stays empty and the draft
  // still goes ahead.
  auto s = r.root.store().read([](store::Connection& c) { return ai::settings(c); });
  const std::string label = s ? s->label() : std::string();
  auto made = co_await ai::tasks::draft(r.root, *r.ai, r.source, std::move(compose),
                                        std::move(instruction), progress(r.follower), r.cancel);
  r.follower->call([outcome = draft_outcome(made, label)](AiListener& l) { l.on_finish(outcome); });
}

// What the model's files on disk say. Ready carries `unchecked` where a plain ready would claim
// too much: a whole file whose digest was never found right (put there by hand, or changed since)
// is checked before its first use, and the window tells the user so instead of showing it as a
// verified model.
ModelState from_file(const std::filesystem::path& data_dir, const ai::local::LocalModel& model) {
  // Looks only at the files, so a download in progress would show here as Paused. model_state()
  // therefore asks the running downloads first, and the download task calls this only after taking
  // its entry out.
  const auto file = ai::download::state(data_dir, model);
  if (std::holds_alternative<ai::download::Ready>(file)) {
    ModelState::Ready ready{!ai::download::checked(data_dir, model), std::nullopt, std::nullopt};
    std::error_code ec;
    // The error_code overload doesn't throw if the file disappears between the state check and
    // this call; on_disk then stays empty and the model is still reported Ready.
    const auto size = std::filesystem::file_size(ai::download::path(data_dir, model), ec);
    if (!ec) ready.on_disk = size;
    // A reason for rejection is looked up only for an unchecked file, so a file with a good digest
    // can't carry a problem left from before.
    if (ready.unchecked) ready.problem = ai::download::rejected(data_dir, model);
    return ModelState{std::move(ready)};
  }
  // A part file with no download running reads as paused: with 300 bytes on disk the state is
  // Paused{300}, and download_model() starts its count from the same number.
  if (const auto* part = std::get_if<ai::download::Partial>(&file))
    return ModelState{ModelState::Paused{part->size}};
  return ModelState{ModelState::NotDownloaded{}};
}

}  // namespace

// Defined out of line because it is the class's first virtual function that isn't pure: under the
// usual C++ ABIs this ties the vtable to one object file instead of a copy in each user of the
// header.
AiListener::~AiListener() = default;

// Needs the store, the context and the runtime in place, and a Core already owned by a shared_ptr:
// called from the constructor, weak_from_this() would give an empty pointer and both callbacks
// would do nothing. The service comes before the worker, which is handed it at its start.
void Core::open_ai() {
  ai_ = std::make_shared<ai::Ai>(ai::helper_path(), context_->data_dir, context_->clock,
                                 context_->secrets, kAiThreads);
  // Both callbacks hold the Core weakly. The Core owns the service and the worker, so a strong
  // pointer stored inside them would form a cycle and the Core would not be freed.
  std::weak_ptr<Core> weak = weak_from_this();
  // A file turned down before its use is told to the window at once: its row says what the
  // check found, not "not checked yet".
  ai_->on_turned_down([weak](const std::string& id) {
    if (auto core = weak.lock())
      core->model_event(id, core->model_state(core->catalogue_model(id)));
  });
  background_ = ai::background::Background::start(
      *vorel_, ai_, ai_source(),
      [weak] {
        // Once the Core is going away the lock fails and the worker's news is dropped.
        if (auto core = weak.lock()) core->changed();
      },
      executor(), context_->clock);
}

reader::SourceFn Core::ai_source() const {
  // Copies the store root and the context but keeps only a pointer to the blocking pool, so the
  // runtime must outlive each use. The captures live in the closure and not in the coroutine's
  // frame, so the SourceFn has to stay alive until the awaitable finishes; a Request does that by
  // holding it.
  return [root = *vorel_, pool = &runtime_->blocking(),
          context = context_](model::MessageId id) -> asio::awaitable<Result<std::string>> {
    co_return co_await providers::message_source(root, *pool, id, context);
  };
}

// Looks the id up in the list given through the options, if there is one, and otherwise in the
// built-in catalogue. The result may carry another id than the one asked for, so code that goes on
// with it should use model.id, as download_model() does.
ai::local::LocalModel Core::catalogue_model(std::string_view id) {
  if (!options_.ai_models) return ai::local::model(id);
  const std::vector<ai::local::LocalModel> models = options_.ai_models();
  for (const auto& m : models)
    if (m.id == id) return m;
  // An unknown id falls back to the first model: with a list of "a" and "b", asking for "x" gives
  // "a". Only an empty list leads to the built-in catalogue.
  if (!models.empty()) return models.front();
  return ai::local::model(id);
}

// A running download wins over the files, whose part file would otherwise read as Paused. The lock
// covers only the lookup and is released before the disk is touched, so progress steps don't wait
// for file access.
ModelState Core::model_state(const ai::local::LocalModel& model) {
  {
    std::lock_guard lock(downloads_->mutex);
    auto it = downloads_->running.find(model.id);
    if (it != downloads_->running.end()) return it->second.state;
  }
  return from_file(context_->data_dir, model);
}

void Core::model_event(const std::string& id, const ModelState& state) {
  notify(CoreEvent{CoreEvent::ModelChanged{id, state}});
}

// --- Settings and keys.

std::expected<AiSettingsInfo, CoreError> Core::ai_settings() {
  auto s = vorel_->store().read([](store::Connection& c) { return ai::settings(c); });
  if (!s) return std::unexpected(to_core_error(s.error()));
  AiSettingsInfo info;
  // Stays empty while no provider is chosen, which the front end must tell apart from any of the
  // three.
  if (s->provider) info.provider = to_bridge(*s->provider);
  info.local_model = s->local_model;
  info.openai_url = s->openai.base_url;
  info.openai_model = s->openai.model;
  // Only the fact that a key is saved leaves the core; the key itself isn't put in the record. The
  // same goes for the other provider below.
  info.openai_key_saved = ai::key(*context_->secrets, ai::Provider::OpenAi).has_value();
  info.anthropic_url = s->anthropic.base_url;
  info.anthropic_model = s->anthropic.model;
  info.anthropic_key_saved = ai::key(*context_->secrets, ai::Provider::Anthropic).has_value();
  info.auto_summary = s->auto_summary;
  info.sort_mail = s->sort_mail;
  // Differs from sort_mail, which is the switch as stored: this says whether sorting applies with
  // the current provider, and it is false without one even when the switch is on.
  info.sorts_mail = s->provider.has_value() && s->sorts_mail();
  info.label = s->label();
  return info;
}

// Builds the settings from scratch, so the caller must send the whole record: a field left blank
// overwrites the stored one. The key_saved flags, sorts_mail and label are answers of
// ai_settings() and are ignored here; keys go through set_ai_key().
std::expected<void, CoreError> Core::set_ai_settings(AiSettingsInfo info) {
  ai::Settings s;
  if (info.provider) s.provider = to_core(*info.provider);
  s.local_model = std::move(info.local_model);
  s.openai = {std::move(info.openai_url), std::move(info.openai_model)};
  s.anthropic = {std::move(info.anthropic_url), std::move(info.anthropic_model)};
  s.auto_summary = info.auto_summary;
  s.sort_mail = info.sort_mail;
  auto saved = vorel_->store().write([&](store::Connection& c) { return ai::save_settings(c, s); });
  if (!saved) return std::unexpected(to_core_error(saved.error()));
  // Comes after the write, so the worker acts on the new settings; a failed save has already
  // returned and doesn't wake it.
  background_->catch_up(*vorel_);
  return {};
}

std::expected<void, CoreError> Core::set_ai_key(AiProvider provider, std::string key) {
  auto saved = ai::set_key(*context_->secrets, to_core(provider), key);
  if (!saved) return std::unexpected(to_core_error(saved.error()));
  return {};
}

std::string Core::ai_default_url(AiProvider provider) {
  switch (provider) {
    case AiProvider::Local:
      return {};
    case AiProvider::OpenAi:
      return std::string(ai::remote::kOpenAiBase);
    case AiProvider::Anthropic:
      break;
  }
  return std::string(ai::remote::kAnthropicBase);
}

asio::awaitable<std::expected<std::vector<AiModelInfo>, CoreError>> Core::ai_models(
    AiProvider provider, std::string base_url, std::optional<std::string> key) {
  const ai::Provider p = to_core(provider);
  std::optional<std::string> chosen;
  // A key typed but not yet saved is used first, trimmed, so the user can list models before
  // saving it. " abc " is sent as "abc"; a key of spaces alone counts as none and the saved one is
  // used.
  if (key && !text::trim(*key).empty())
    chosen = std::string(text::trim(*key));
  else
    chosen = ai::key(*context_->secrets, p);
  // Keeps the service and its thread pool alive across the wait, whatever happens to the Core's
  // own pointer meanwhile.
  const std::shared_ptr<ai::Ai> service = ai_;
  auto listed =
      co_await ai::remote::models(service->pool(), p, std::move(base_url), std::move(chosen));
  if (!listed) co_return std::unexpected(to_core_error(listed.error()));
  std::vector<AiModelInfo> out;
  out.reserve(listed->size());
  for (auto& m : *listed) out.push_back(AiModelInfo{std::move(m.id), std::move(m.name)});
  co_return out;
}

// --- Local models and their downloads.

std::vector<LocalModelInfo> Core::local_models() {
  std::vector<ai::local::LocalModel> models;
  if (options_.ai_models) models = options_.ai_models();
  // An empty list from the options counts as no list, matching the fallback in catalogue_model().
  if (models.empty()) models.assign(ai::local::models().begin(), ai::local::models().end());
  std::vector<LocalModelInfo> out;
  for (const auto& m : models) {
    // The catalogue's size, also for a file put there by hand: Ready's `unchecked` is how the
    // window tells that one apart, until its digest has been checked.
    out.push_back(LocalModelInfo{m.id, m.name, m.description, m.size, m.memory, model_state(m)});
  }
  return out;
}

// Starts a download and returns at once; progress and the result arrive as ModelChanged events.
// Asking again while the model is downloading does nothing and sends no event.
void Core::download_model(std::string id) {
  const ai::local::LocalModel model = catalogue_model(id);
  ai::Cancel cancel;
  ModelState started;
  {
    // The check, the look at the part file and the new entry share one lock, so two calls at the
    // same moment can't both start a download of the same file.
    std::lock_guard lock(downloads_->mutex);
    if (downloads_->running.contains(model.id)) return;
    uint64_t done = 0;
    const auto file = ai::download::state(context_->data_dir, model);
    // Counts what an earlier run left, so with 300 bytes on disk the first state is
    // Downloading{300, 0.0} and the bar doesn't fall back to zero.
    if (const auto* part = std::get_if<ai::download::Partial>(&file)) done = part->size;
    started = ModelState{ModelState::Downloading{done, 0.0}};
    // Entered before the task is spawned, so that pause_download() and remove_model() find the
    // token from the start.
    downloads_->running.emplace(model.id, Download{cancel, started});
  }
  // Sent after the lock is released: a listener that asks for the models in reply needs the same
  // mutex in model_state().
  model_event(model.id, started);
  auto downloads = downloads_;
  auto listener = listener_;
  const auto data_dir = context_->data_dir;
  const net::Tls tls{true, context_->ca_file};
  // The task holds what it reports to, not the Core: a Core released meanwhile drops its runtime
  // and with it the task.
  auto send = [listener](const std::string& model_id, const ModelState& state) {
    if (listener) listener->on_event(CoreEvent{CoreEvent::ModelChanged{model_id, state}});
  };
  auto on_step = [downloads, send, id = model.id](const ai::download::Step& step) {
    // Any step that isn't Downloading is shown as Verifying.
    ModelState state{ModelState::Verifying{}};
    if (const auto* d = std::get_if<ai::download::Downloading>(&step))
      state = ModelState{ModelState::Downloading{d->done, d->bytes_per_second}};
    {
      std::lock_guard lock(downloads->mutex);
      auto it = downloads->running.find(id);
      if (it != downloads->running.end()) it->second.state = state;
    }
    // The stored state is updated first and the event goes out without the lock, so a listener
    // that reads the state back finds at least this step.
    send(id, state);
  };
  // Held weakly, so a long download doesn't keep the worker alive; if it has gone by the end, the
  // catch-up is skipped.
  std::weak_ptr<ai::background::Background> background = background_;
  // The lambda is itself a coroutine, and its captures are used after the wait. That holds because
  // co_spawn keeps the function object until the coroutine ends.
  asio::co_spawn(
      executor(),
      [ai = ai_, downloads, send, on_step, data_dir, model, cancel, tls, background,
       root = *vorel_]() -> asio::awaitable<void> {
        auto done =
            co_await ai::download::download(ai->pool(), data_dir, model, on_step, cancel, tls);
        bool removed = false;
        {
          // Reads the removal mark and drops the entry in one step. From here on model_state()
          // answers from the files, which matches the final event sent below.
          std::lock_guard lock(downloads->mutex);
          auto it = downloads->running.find(model.id);
          if (it != downloads->running.end()) {
            removed = it->second.removed;
            downloads->running.erase(it);
          }
        }
        // A removal that met the download at work may have been outrun by its last write or
        // rename; now that it has stopped, what is left goes, and a failure it met was ours.
        if (removed) {
          auto again = ai::download::remove(data_dir, model);
          // Reports what the disk shows after the second deletion instead of assuming that nothing
          // is left.
          send(model.id, again ? from_file(data_dir, model)
                               : ModelState{ModelState::Failed{again.error().text()}});
          co_return;
        }
        // A run that ends without an error is read back from disk: a part file gives Paused, a
        // whole file Ready with its checked or unchecked mark.
        send(model.id, done ? from_file(data_dir, model)
                            : ModelState{ModelState::Failed{done.error().text()}});
        // Sorting waited for the model; now it can catch up.
        if (done && *done)
          if (auto worker = background.lock()) worker->catch_up(root);
      },
      asio::detached);
}

void Core::pause_download(std::string id) {
  std::lock_guard lock(downloads_->mutex);
  auto it = downloads_->running.find(id);
  // Only signals. The entry stays until the task has stopped, and until then download_model() for
  // the same id returns without starting anew. The task sends the resulting state; an id with no
  // download is ignored.
  if (it != downloads_->running.end()) it->second.cancel.cancel();
}

std::expected<void, CoreError> Core::remove_model(std::string id) {
  {
    std::lock_guard lock(downloads_->mutex);
    auto it = downloads_->running.find(id);
    if (it != downloads_->running.end()) {
      // Marked before the cancel and under the lock, so the task finds the mark when it takes its
      // entry out and deletes again whatever its last write left.
      it->second.removed = true;
      it->second.cancel.cancel();
    }
  }
  const ai::local::LocalModel model = catalogue_model(id);
  auto removed = ai::download::remove(context_->data_dir, model);
  if (!removed) return std::unexpected(to_core_error(removed.error()));
  // Reached only when the deletion worked; a failure goes back to the caller without an event.
  model_event(model.id, ModelState{ModelState::NotDownloaded{}});
  return {};
}

// --- The background worker.

uint32_t Core::ai_background_pending() { return static_cast<uint32_t>(background_->pending()); }

void Core::set_ai_background_allowed(bool allowed) { background_->set_allowed(allowed); }

// --- Requests.

std::shared_ptr<AiTask> Core::summarize(int64_t thread_id, bool automatic, bool fresh,
                                        std::shared_ptr<AiListener> listener) {
  // The token is shared by the spawned request and the returned task. The call doesn't wait for
  // the model, so the listener may hear its first phase before the caller has the task in hand.
  ai::Cancel cancel;
  asio::co_spawn(executor(),
                 run_summary(Request{*vorel_, ai_, ai_source(), std::move(listener), cancel},
                             model::ThreadId{thread_id}, automatic, fresh),
                 asio::detached);
  return std::make_shared<AiTask>(cancel);
}

std::shared_ptr<AiTask> Core::draft_message(ComposeData compose, std::string instruction,
                                            std::shared_ptr<AiListener> listener) {
  ai::Cancel cancel;
  // The compose data is converted while the arguments are built, on the caller's thread, so the
  // coroutine gets core types only and an exception from the conversion reaches the caller.
  asio::co_spawn(executor(),
                 run_draft(Request{*vorel_, ai_, ai_source(), std::move(listener), cancel},
                           to_core_compose(std::move(compose)), std::move(instruction)),
                 asio::detached);
  return std::make_shared<AiTask>(cancel);
}

// Signals and returns without waiting. The request still ends through on_finish once its work has
// stopped, unless its listener failed earlier.
void AiTask::cancel() { cancel_.cancel(); }

std::expected<std::optional<SummaryInfo>, CoreError> Core::cached_summary(int64_t thread_id) {
  const model::ThreadId thread{thread_id};
  auto read =
      vorel_->store().read([thread](store::Connection& c) -> Result<std::optional<SummaryInfo>> {
        VOREL_ASSIGN(auto saved, ai::tasks::cached_summary(c, thread));
        // A thread without a saved summary is a success with an empty value; the error path is
        // left to a failing store.
        if (!saved) return std::optional<SummaryInfo>();
        VOREL_ASSIGN(auto newest, ai::tasks::newest_message(c, thread));
        // The last field tells whether the summary is up to date. Made when message 7 was the
        // newest, it is true while 7 still is, and false once message 9 has arrived or when the
        // thread has no newest message.
        return std::optional(
            SummaryInfo{saved->text, saved->model, newest && *newest == saved->last_message});
      });
  if (!read) return std::unexpected(to_core_error(read.error()));
  return *read;
}

std::string Core::written(std::string body, std::optional<int64_t> account_id) {
  // No account and a signature that can't be read both give an empty signature, so this method
  // can't fail.
  const std::string signature = account_id ? this->signature(*account_id).value_or("") : "";
  return compose::written(body, signature);
}

std::string Core::with_written(std::string body, std::optional<int64_t> account_id,
                               std::string text) {
  // Looks the signature up just as written() does, so reading the user's text and putting new text
  // back work with the same one.
  const std::string signature = account_id ? this->signature(*account_id).value_or("") : "";
  return compose::with_written(body, signature, text);
}

asio::awaitable<std::expected<std::optional<std::string>, CoreError>> Core::ai_search_query(
    std::string request, int32_t utc_offset) {
  // An empty optional from the search is passed on as a success without a query, apart from the
  // error case. The current time is taken when the coroutine runs, not when the awaitable is made.
  auto query = co_await ai::search::query(*vorel_, *ai_, std::move(request), now(), utc_offset);
  if (!query) co_return std::unexpected(to_core_error(query.error()));
  co_return std::move(*query);
}

// --- The front end's listeners.

namespace {

// An AiListener of the front end, reached through its callback table. It holds one front-end
// handle and gives it back when dropped.
class FrontEndAiListener final : public AiListener {
  // Turns a refused callback into an exception, which Follower::call catches. For on_text the
  // logged reason reads "the front end failed AiListener.on_text".
  static void check(bool taken, std::string_view method) {
    if (!taken) throw std::runtime_error(fmt::format("the front end failed AiListener.{}", method));
  }

 public:
  explicit FrontEndAiListener(uint64_t handle) : handle_(handle) {}
  ~FrontEndAiListener() override { ai_listener_callbacks().free(handle_); }
  // Not copyable, because two objects with one handle would both give it back.
  FrontEndAiListener(const FrontEndAiListener&) = delete;
  FrontEndAiListener& operator=(const FrontEndAiListener&) = delete;

  // A failing call throws, which ends the request that made it.
  void on_phase(AiPhase phase) override {
    check(call_listener_slot(ai_listener_callbacks().on_phase, handle_, lower(phase),
                             "AiListener.on_phase"),
          "on_phase");
  }
  void on_text(const std::string& text) override {
    check(call_listener_slot(ai_listener_callbacks().on_text, handle_, lower_string(text),
                             "AiListener.on_text"),
          "on_text");
  }
  void on_finish(const AiOutcome& outcome) override {
    // A failure here comes after the work is done, so it is merely logged and the cancel has
    // nothing left to stop.
    check(call_listener_slot(ai_listener_callbacks().on_finish, handle_, lower(outcome),
                             "AiListener.on_finish"),
          "on_finish");
  }

 private:
  uint64_t handle_;
};

}  // namespace

std::shared_ptr<AiListener> lift_ai_listener(uint64_t handle) {
  if (handle == 0) throw ReadError("no AiListener handle (0)");
  // The lowest bit tells whose handle it is: 7 is odd and gets a proxy over the front end's table,
  // 8 is even and is taken from the core's own objects. Zero is even too, so it has to be refused
  // before this test.
  if (handle & 1) return std::make_shared<FrontEndAiListener>(handle);
  return take_as<AiListener>(ObjectKind::AiListener, handle);
}

}  // namespace vorel::bridge

using namespace vorel::bridge;

// The clone is a further handle to the same task, so cancelling through either stops the one
// request. Each handle needs its own bridge_free_aitask.
extern "C" uint64_t bridge_clone_aitask(uint64_t handle, CallStatus* status) {
  return guarded(status, [&] { return clone(ObjectKind::AiTask, handle); });
}

// Gives up one handle. The running request doesn't depend on the task object, since its coroutine
// holds its own copies of all it needs.
extern "C" void bridge_free_aitask(uint64_t handle, CallStatus* status) {
  guarded(status, [&] { release(ObjectKind::AiTask, handle); });
}
