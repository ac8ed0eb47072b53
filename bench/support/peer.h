// What the benches that talk to a loopback peer share: wall-clock seconds, a fatal stop, the
// repository's root, and one peer of tests/peers run as a child in a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorel::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);

// Prints "{program}: {why}" and ends the program with status 1.
[[noreturn]] void die(std::string_view why);

// The folder above the working folder that holds scripts/setup, else the working folder.
std::filesystem::path repo_root();

// A peer script of tests/peers, started with python3 on a folder of its own, which it writes
// its port into. Stopped, and its folder removed, when this goes.
struct Peer {
  pid_t pid = -1;
  std::filesystem::path dir;
  int port = 0;

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // Makes the peer's folder under /tmp now, so that files can go into it before start().
  void prepare(std::string_view tag);
  // Starts tests/peers/{script} under `root` and waits up to 30 s for its port; dies when the
  // peer does not start.
  void start(const std::filesystem::path& root, std::string_view script);
};

}  // namespace vorel::bench
