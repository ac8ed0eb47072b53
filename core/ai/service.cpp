// Generation dispatch by provider.
#include "core/ai/service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/ai/download.h"
#include "core/ai/remote.h"

namespace vorel::ai {

// The store may be null, which generate() treats as having no saved key. The pool is borrowed, so
// it has to outlive this object.
Ai::Ai(std::string helper_path, std::filesystem::path data_dir,
       std::shared_ptr<runtime::Clock> clock, std::shared_ptr<secrets::Store> secrets,
       asio::thread_pool& pool)
    : local_(std::move(helper_path), std::move(clock)),
      data_dir_(std::move(data_dir)),
      secrets_(std::move(secrets)),
      pool_(pool) {}

// Arguments are taken by value so they live in the coroutine frame across suspensions; the Ai
// object itself isn't copied and must outlast the awaited call.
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
    // The error_code overloads don't throw, so a path that can't be examined ends in the same
    // message as a missing file.
    if (ec || !std::filesystem::exists(path, ec))
      co_return std::unexpected(Error::other(
          fmt::format("{} isn't downloaded yet. Download it in Settings › AI.", model.name)));
    co_return co_await local_.generate(pool_, model, path.string(), std::move(request),
                                       std::move(progress), std::move(cancel));
  }
  // Without a key the request still goes to remote::generate, which receives the empty optional.
  auto saved = secrets_ ? key(*secrets_, provider) : std::nullopt;
  co_return co_await remote::generate(pool_, provider, std::move(saved), settings.remote(provider),
                                      std::move(request), std::move(progress), std::move(cancel));
}

std::string helper_path() {
  if (const char* env = std::getenv("VOREL_AI_HELPER")) return env;
  std::error_code ec;
  // The link names the running executable, so /opt/vorel/bin/vorel gives /opt/vorel/bin/vorel-ai.
  // If it can't be read, the bare name is returned with no directory.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vorel-ai";
  return (self.parent_path() / "vorel-ai").string();
}

}  // namespace vorel::ai
