// For the tests of compose and sending: a Core over a test's own context (virtual clock,
// in-memory secrets) and its engine started on that context, so that a test decides when the
// undo window has passed. Built as open and start build theirs, without the environment.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "bridge/core.h"
#include "core/engine/engine/engine.h"

namespace vorel::bridge {

struct ComposeTestAccess {
  static std::shared_ptr<Core> open(const std::filesystem::path& dir,
                                    std::shared_ptr<const context::Context> context,
                                    std::shared_ptr<CoreListener> listener) {
    std::shared_ptr<Core> core(new Core());
    core->runtime_ = std::make_unique<runtime::Runtime>();
    core->context_ = std::move(context);
    core->vorel_.emplace(root::Vorel::open(dir).value());
    core->listener_ = std::move(listener);
    return core;
  }

  // The engine on the core's runtime, its events handed to `sink`.
  static Result<void> start(Core& core, engine::Listener sink) {
    engine::Options options;
    options.context = core.context_;
    options.blob_collection_delay = std::chrono::seconds(1'000'000);
    VOREL_ASSIGN(auto engine, engine::Engine::start(*core.vorel_, std::move(sink),
                                                    core.runtime_->io().get_executor(),
                                                    core.runtime_->blocking(), options));
    std::lock_guard lock(core.engine_mutex_);
    core.engine_ = std::move(engine);
    return {};
  }

  static const root::Vorel& vorel(Core& core) { return *core.vorel_; }

  // Runs an asynchronous method on the core's runtime, as the glue does.
  template <class T>
  static std::future<T> spawn(Core& core, asio::awaitable<T> call) {
    return asio::co_spawn(core.runtime_->io(), std::move(call), asio::use_future);
  }
  template <class T>
  static T wait(Core& core, asio::awaitable<T> call) {
    return spawn(core, std::move(call)).get();
  }
};

}  // namespace vorel::bridge
