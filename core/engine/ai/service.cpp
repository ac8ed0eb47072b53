// Generation dispatch by provider.
#include "core/engine/ai/service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/base/runtime/runtime.h"
#include "core/engine/ai/local/download.h"
#include "core/engine/ai/remote.h"

namespace vorel::ai {

// Sends each generation request to the local model or to a remote provider, as the settings passed
// with it say. A local request first needs its model file to be present and checked, and the
// blocking work of that check runs on the service's thread pool; a remote one picks up its saved
// key first. The pool is either borrowed from the caller or owned, and only an owned one is
// stopped and joined here. The helper's path is looked up separately, for whoever constructs the
// service.
Ai::Ai(std::string helper_path, std::filesystem::path data_dir,
       std::shared_ptr<runtime::Clock> clock, std::shared_ptr<secrets::Store> secrets,
       asio::thread_pool& pool)
    : local_(std::move(helper_path), std::move(clock)),
      data_dir_(std::move(data_dir)),
      secrets_(std::move(secrets)),
      pool_(pool) {}

// pool_ refers to *own_pool_, so own_pool_ must be declared before it in the class: members are
// initialised in order of declaration.
Ai::Ai(std::string helper_path, std::filesystem::path data_dir,
       std::shared_ptr<runtime::Clock> clock, std::shared_ptr<secrets::Store> secrets,
       std::size_t threads)
    : own_pool_(std::make_unique<asio::thread_pool>(threads)),
      local_(std::move(helper_path), std::move(clock)),
      data_dir_(std::move(data_dir)),
      secrets_(std::move(secrets)),
      pool_(*own_pool_) {}

Ai::~Ai() { stop(); }

void Ai::stop() {
  // Jobs still running use the members; what only waits (the idle helper's reaper) is dropped.
  if (!own_pool_) return;
  // stop() comes first so that queued jobs are dropped; join() then waits only for those already
  // running.
  own_pool_->stop();
  own_pool_->join();
}

asio::awaitable<Result<Finish>> Ai::generate(Settings settings, Request request,
                                             OnProgress progress, Cancel cancel) {
  if (!settings.provider)
    co_return std::unexpected(Error::other("AI is off. Choose a model in Settings › AI."));
  const Provider provider = *settings.provider;
  if (provider == Provider::Local) {
    const local::LocalModel& model = local::model(settings.local_model);
    const std::filesystem::path path = download::path(data_dir_, model);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A status error and a missing file get the same answer, before any check starts.
    if (ec || !std::filesystem::exists(path, ec))
      co_return std::unexpected(Error::other(
          fmt::format("{} isn't downloaded yet. Download it in Settings › AI.", model.name)));
    // A file put there by hand, or changed since it was checked, runs only once its digest fits.
    if (!download::checked(data_dir_, model)) {
      // Reported while progress is still held here; further down it is moved into the generation.
      progress(Progress{Progress::PhaseChange{Phase::Starting}});
      // Copies the directory and the model, so the job on the pool thread doesn't depend on
      // references.
      auto job = [data_dir = data_dir_, model] { return download::check(data_dir, model); };
      auto fits = co_await runtime::run_blocking(pool_, std::move(job));
      if (!fits) {
        if (turned_down_) turned_down_(model.id);
        co_return std::unexpected(fits.error());
      }
    }
    co_return co_await local_.generate(pool_, model, path.string(), std::move(request),
                                       std::move(progress), std::move(cancel));
  }
  // Without a secrets store the request still goes on, with no key.
  auto saved = secrets_ ? key(*secrets_, provider) : std::nullopt;
  co_return co_await remote::generate(pool_, provider, std::move(saved), settings.remote(provider),
                                      std::move(request), std::move(progress), std::move(cancel));
}

std::string helper_path() {
  // Taken as it is, without looking whether the file exists.
  if (const char* env = std::getenv("VOREL_AI_HELPER")) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vorel-ai";
  const auto beside = self.parent_path() / "vorel-ai";
  // Installed, the program sits in bin/ and its helper, with the libraries it loads, in
  // libexec/vorel/.
  const auto installed = self.parent_path().parent_path() / "libexec" / "vorel" / "vorel-ai";
  // The neighbour wins when both exist, and its path is also the result when neither does.
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
    return installed.string();
  return beside.string();
}

}  // namespace vorel::ai
