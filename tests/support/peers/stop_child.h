// Stops a peer's child process: asks with SIGTERM and waits a while, then kills it, so a peer that
// misses its signal costs a test some seconds, not the whole run's time limit.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace vorel::testing {

inline void stop_child(pid_t pid, std::string_view what,
                       std::chrono::milliseconds grace = std::chrono::seconds(20)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "%.*s (pid %d) did not stop within %lld ms of SIGTERM; killed\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(pid),
               static_cast<long long>(grace.count()));
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vorel::testing
