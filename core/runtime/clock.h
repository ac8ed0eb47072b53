// The system clock as the core reads it: unix seconds, with a clock set before 1970 counting as
// 0. Store functions take the current time as an argument so that callers can run on virtual
// time; this is what real callers pass.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorel::runtime {

inline int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace vorel::runtime
