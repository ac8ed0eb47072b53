#include "bench/support/peer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace vorel::bench {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void die(std::string_view why) {
  std::cerr << program_invocation_short_name << ": " << why << "\n";
  std::exit(1);
}

fs::path repo_root() {
  for (fs::path q = fs::current_path(); !q.empty() && q != q.root_path(); q = q.parent_path())
    if (fs::exists(q / "scripts" / "setup")) return q;
  return fs::current_path();
}

Peer::~Peer() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (!dir.empty()) fs::remove_all(dir);
}

void Peer::prepare(std::string_view tag) {
  if (!dir.empty()) return;
  std::string name = "/tmp/bench-" + std::string(tag) + "-XXXXXX";
  if (!mkdtemp(name.data())) die("no temporary folder");
  dir = name;
}

void Peer::start(const fs::path& root, std::string_view script) {
  prepare(script);
  const std::string program = (root / "tests" / "peers" / "servers" / script).string();
  const std::string folder = dir.string();
  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execl("/usr/bin/python3", "python3", program.c_str(), folder.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::ifstream(dir / "port") >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) die(std::string(script) + " did not start");
}

}  // namespace vorel::bench
