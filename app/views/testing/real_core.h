// The window over the real core: an app environment whose core is the shared library's, opened on
// the data folder the app model chooses, in UTC.
#pragma once

#include <memory>
#include <string>

#include "app/state/shell/app_model.h"
#include "bridge-client/core.h"

namespace vorel::views::testing {

inline app::AppEnvironment realCoreEnvironment(platform::MainThread& main,
                                               const platform::Clock& clock,
                                               platform::Defaults& defaults) {
  app::AppEnvironment env;
  env.main = &main;
  env.clock = &clock;
  env.defaults = &defaults;
  env.openCore = [](const std::string& dir, std::shared_ptr<client::CoreListener> listener) {
    return std::shared_ptr<client::CoreApi>(client::Core::open(dir, std::move(listener)));
  };
  env.utcOffset = [] { return 0; };
  return env;
}

}  // namespace vorel::views::testing
