#include "app/state/kit/log_failure.h"

#include <cstdio>
#include <variant>

namespace vorel::app {

void logFailure(std::string_view where, const std::exception& error) noexcept {
  // One write, so that lines from threads in the background never interleave.
  std::fprintf(stderr, "vorel: %.*s failed: %s\n", static_cast<int>(where.size()), where.data(),
               error.what());
}

std::string failureMessage(const client::Failure& failure) {
  return std::visit([](const auto& error) { return std::string(error.what()); }, failure);
}

}  // namespace vorel::app
