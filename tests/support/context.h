// A core context of a test's own: a clock the test chooses, an in-memory secret store and an
// empty token cache, so that no test sees another's secrets or tokens.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/protocols/context/context.h"
#include "platform/secrets/store.h"

namespace vorel::testing {

inline std::shared_ptr<context::Context> test_context(
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock(),
    std::filesystem::path data_dir = {}) {
  return std::make_shared<context::Context>(context::Context::make(
      std::move(data_dir), std::move(clock), platform::secrets::memory_store()));
}

}  // namespace vorel::testing
