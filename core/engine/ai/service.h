// The one AI service the core holds: every AI feature runs its prompt through Ai::generate, which
// sends it to the local model or to the remote provider that the settings choose.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/base/runtime/clock.h"
#include "core/engine/ai/ai.h"
#include "core/engine/ai/local/local.h"
#include "platform/secrets/store.h"

namespace vorel::ai {

class Ai {
 public:
  // `pool` runs the blocking parts of requests (the helper's pipes, HTTP transfers) and must
  // outlive the service.
  Ai(std::string helper_path, std::filesystem::path data_dir, std::shared_ptr<runtime::Clock> clock,
     std::shared_ptr<secrets::Store> secrets, asio::thread_pool& pool);
  // The same with a pool of its own of `threads` threads: requests, downloads and model lists hold
  // a thread for minutes, and must never take every thread the store's reads and writes need.
  // Dropping the service waits for the requests still running on it.
  Ai(std::string helper_path, std::filesystem::path data_dir, std::shared_ptr<runtime::Clock> clock,
     std::shared_ptr<secrets::Store> secrets, std::size_t threads);
  ~Ai();
  Ai(const Ai&) = delete;
  // Takes no more work on its own pool and waits for the jobs running on it. Called before the
  // runtime that awaits those jobs goes away.
  void stop();

  asio::awaitable<Result<Finish>> generate(Settings settings, Request request, OnProgress progress,
                                           Cancel cancel);
  // Told the id of a local model whose file the check before its use has just turned down, so
  // that the window can say so; called on the thread that awaited the check. Set before the
  // first request.
  void on_turned_down(std::function<void(const std::string& model_id)> told) {
    turned_down_ = std::move(told);
  }

  local::Local& local() { return local_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  std::unique_ptr<asio::thread_pool> own_pool_;
  local::Local local_;
  std::filesystem::path data_dir_;
  std::shared_ptr<secrets::Store> secrets_;
  asio::thread_pool& pool_;
  std::function<void(const std::string&)> turned_down_;
};

// The helper program's path: $VOREL_AI_HELPER, else "vorel-ai" beside the running program, else
// the installed one (../libexec/vorel/vorel-ai from the program) when only that exists, else the
// bare name.
std::string helper_path();

}  // namespace vorel::ai
