// A stand-in server of tests/peers (a Python script) run as a child process with a folder of its
// own: the script writes its port to DIR/port once it listens. The child dies with the test
// process, and with this object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/stop_child.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {

struct StandIn {
  TempDir dir;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string name;  // the script's, for messages

  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() { stop_child(pid, name); }

  // Starts tests/peers/{script} with the folder and then `options` as its arguments: empty when
  // it runs, else why not (for VOREL_PEER_MISSING).
  std::string start(std::string_view script, const std::vector<std::string>& options = {}) {
    name = script;
    const std::string path = peer_script(script).string();
    const std::string folder = dir.path().string();
    const std::string log = (dir / "standin.log").string();
    std::vector<const char*> argv = {"python3", path.c_str(), folder.c_str()};
    for (const std::string& o : options) argv.push_back(o.c_str());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    // The script opens the port file before it writes the number, so an empty file is not yet
    // an answer.
    const auto written_port = [&]() -> std::optional<uint16_t> {
      const std::string text = read_file(dir / "port");
      uint16_t number = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (ec != std::errc() || end == text.data()) return std::nullopt;
      return number;
    };
    std::string ended = "no port after 30 s";
    for (int i = 0; i < 600 && !written_port(); ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        ended = WIFEXITED(status) ? "python3 exited with " + std::to_string(WEXITSTATUS(status))
                                  : "python3 was killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto written = written_port();
    if (!written) return std::string(script) + " did not start (" + ended + "): " + read_file(log);
    port = *written;
    return {};
  }
};

}  // namespace vorel::testing
