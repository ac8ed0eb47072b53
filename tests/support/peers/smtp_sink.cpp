// Starting and stopping the SMTP sink: a child process that runs the Python script with its log
// in the sink's folder, and dies with the test program.
#include "tests/support/peers/smtp_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/peers.h"
#include "tests/support/peers/stop_child.h"

namespace vorel::testing {

namespace fs = std::filesystem;

namespace {

const char* const kPython = "/usr/bin/python3";

std::string g_failure;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const std::string& SmtpSink::failure() { return g_failure; }

std::unique_ptr<SmtpSink> SmtpSink::start() {
  const std::string probe = std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    g_failure = "the SMTP sink needs python3-aiosmtpd: /usr/bin/python3 cannot import aiosmtpd";
    return nullptr;
  }
  std::unique_ptr<SmtpSink> sink(new SmtpSink());
  const std::string script = peer_script("smtp-sink").string();
  const std::string folder = sink->dir().string();
  const std::string log = (sink->dir() / "sink.log").string();
  sink->pid_ = fork();
  if (sink->pid_ == 0) {
    // A crashed test run must not leave the sink behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The sink's own log goes to its folder, away from the test output.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(kPython, kPython, script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The sink writes its ports only once all three listeners accept connections.
  const fs::path ports_file = sink->dir() / "ports.json";
  for (int i = 0; i < 600 && !fs::exists(ports_file); ++i) {
    int status = 0;
    if (waitpid(sink->pid_, &status, WNOHANG) == sink->pid_) {
      sink->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(ports_file)) {
    g_failure = "the SMTP sink did not start: " + slurp(log);
    return nullptr;
  }
  auto ports = nlohmann::json::parse(slurp(ports_file));
  sink->plain_ = ports["plain"];
  sink->starttls_ = ports["starttls"];
  sink->tls_ = ports["tls"];
  return sink;
}

SmtpSink::~SmtpSink() { stop_child(pid_, "the SMTP sink"); }

}  // namespace vorel::testing
