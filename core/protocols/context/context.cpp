// Building the core context; the one place the environment is read for it.
#include "core/protocols/context/context.h"

#include <utility>

namespace vorel::context {

Context Context::make(std::filesystem::path data_dir, std::shared_ptr<runtime::Clock> clock,
                      std::shared_ptr<secrets::Store> secrets) {
  auto tokens = std::make_shared<oauth::TokenCache>([clock] { return clock->steady_now(); });
  oauth::ClientSettings clients = oauth::ClientSettings::read(data_dir);
  return Context{std::move(data_dir), std::move(clock),   std::move(secrets),
                 std::move(tokens),   std::move(clients), std::string()};
}

}  // namespace vorel::context
