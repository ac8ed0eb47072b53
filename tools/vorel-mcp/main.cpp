// vorel-mcp: what an agent starts to reach Vorel. It joins its standard input and output to
// Vorel's agent socket, byte for byte: every line the agent writes goes to Vorel, every line
// Vorel writes goes to the agent, and the connection closes when the agent goes away.
//   vorel-mcp [socket path]
// Without a path it uses "vorel.sock" in the user's Vorel runtime folder. When Vorel is not
// there to take the connection it says so on standard error and exits with 1, at once when no
// server listens and within VOREL_MCP_CONNECT_TIMEOUT_MS (5000 by default) when one listens but
// takes no connection.
// A local connect succeeds as soon as the server's queue holds it, and a frozen app still has its
// socket, so it watches Vorel's liveness: while a call of the agent waits for its answer, every
// VOREL_MCP_PING_INTERVAL_MS (5000 by default) it sends a ping on a connection of its own, which
// the server answers beside any call still working, and a ping left unanswered for the connect
// limit is said on standard error before it exits with 1. While nothing waits it pings only every
// VOREL_MCP_IDLE_PING_INTERVAL_MS (twelve intervals, a minute, by default). So a stopped or frozen
// app is told within a bounded time, while a long call of a live app runs as long as it takes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/container/container.h"

namespace {

// Writes all of data; false when the other side is gone.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Milliseconds from the environment variable, or fallback when it is unset or not a number of
// milliseconds below an hour.
int millis_from(const char* variable, int fallback) {
  if (const char* given = std::getenv(variable)) {
    char* end = nullptr;
    const long ms = std::strtol(given, &end, 10);
    if (end != given && *end == '\0' && ms > 0 && ms < 3'600'000) return static_cast<int>(ms);
  }
  return fallback;
}

// Connects without ever blocking past the deadline: a server that stopped accepting while its
// socket still listens leaves a connecting client waiting for good. Returns the connected socket
// (blocking again), or -1 with errno set (ETIMEDOUT once the deadline has passed).
int connect_within(const sockaddr_un& address, int timeout_ms) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    return static_cast<int>(ms > 0 ? ms : 0);
  };
  for (;;) {
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      pollfd p{sock, POLLOUT, 0};
      if (::poll(&p, 1, left()) <= 0) {
        ::close(sock);
        errno = ETIMEDOUT;
        return -1;
      }
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) break;
      ::close(sock);
      errno = error;
      return -1;
    }
    // The server's queue of connections not yet taken is full: it listens but does not accept.
    if (errno == EAGAIN && left() > 0) {
      ::poll(nullptr, 0, std::min(50, left()));
      continue;
    }
    const int error = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(sock);
    errno = error;
    return -1;
  }
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
  return sock;
}

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 3'600'000));
}

// The liveness check: a ping of our own on a connection apart from the agent's, where it waits
// behind no call. Any byte back means Vorel is alive; the answer itself is not looked at.
class Probe {
 public:
  explicit Probe(const sockaddr_un& address) : address_(address) {}
  ~Probe() { close(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Sends a ping; the deadline runs from now. A server that takes no connection (its queue is
  // full) is as silent as one that does not answer; none listening at all (the server stopped
  // while this connection goes on) tells nothing, so no deadline runs then.
  void start(int limit_ms) {
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 &&
        errno != EAGAIN && errno != EINPROGRESS) {
      close();
      return;
    }
    deadline_ = Clock::now() + std::chrono::milliseconds(limit_ms);
    static constexpr std::string_view kPing =
        R"({"jsonrpc":"2.0","id":"vorel-mcp","method":"ping"})"
        "\n";
    // Only connected when the connect above succeeded; a failed send leaves the deadline.
    (void)!::send(fd_, kPing.data(), kPing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Reads what came back: true when Vorel said anything.
  bool answered() {
    char buffer[512];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    close();
    return n > 0;
  }
  void settle() {
    close();
    deadline_.reset();
  }
  int fd() const { return fd_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  sockaddr_un address_;
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
};

// What Vorel answers of one line an agent wrote: a JSON object with an "id" member of its own is
// a request, answered with one line, and one without is a notification, left unanswered; any
// other line (a batch, a scalar, text that is not JSON, nesting past Vorel's bound, a line past
// its length) is answered with one error line. Only the object's own members count: an "id"
// nested inside its params is not its id.
class LineShape final : public nlohmann::json::json_sax_t {
 public:
  bool answered() const { return !object_ || id_ || deep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& name) override {
    if (depth_ == 1 && name == "id") id_ = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool open(bool object) {
    if (depth_ == 0) object_ = object;
    // Vorel refuses deeper nesting with an error line; nothing further changes the count.
    if (++depth_ > kMaxDepth) {
      deep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  static constexpr int kMaxDepth = 64;
  int depth_ = 0;
  bool object_ = false;
  bool id_ = false;
  bool deep_ = false;
};

// Counts the lines among those an agent writes that Vorel answers, each with one line (see
// LineShape); blank lines go unanswered. Lines may come in pieces; each is held up to Vorel's
// bound on a line, past which Vorel answers it once with an error.
class CallCounter {
 public:
  // The answered lines that end in data.
  int feed(const char* data, size_t size) {
    int calls = 0;
    for (size_t i = 0; i < size; ++i) {
      const size_t end = std::find(data + i, data + size, '\n') - data;
      if (!over_) {
        line_.append(data + i, std::min(end - i, kMaxLine + 1 - line_.size()));
        if (line_.size() > kMaxLine) {
          over_ = true;
          line_.clear();
          line_.shrink_to_fit();
        }
      }
      i = end;
      if (end == size) break;
      calls += answered() ? 1 : 0;
      line_.clear();
      over_ = false;
    }
    return calls;
  }

 private:
  bool answered() const {
    if (over_) return true;
    if (line_.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return false;
    LineShape shape;
    const bool whole = nlohmann::json::sax_parse(line_, &shape);
    return !whole || shape.answered();
  }

  static constexpr size_t kMaxLine = size_t{1} << 20;
  std::string line_;
  bool over_ = false;  // the line ran past the bound
};

// Whether Vorel is still there. An idle session needs no answer, so pings go out while a call of
// the agent waits for its answer, and only seldom otherwise.
class Liveness {
 public:
  Liveness(const sockaddr_un& address, int interval_ms, int idle_ms, int limit_ms)
      : probe_(address), interval_(interval_ms), idle_(idle_ms), limit_ms_(limit_ms) {
    next_ = Clock::now() + idle_;
  }

  // The agent wrote these bytes to Vorel.
  void asked(const char* data, size_t size) {
    const int calls = calls_.feed(data, size);
    if (calls == 0) return;
    // The first call to wait brings the next ping as near as an interval.
    if (waiting_ == 0 && !probe_.deadline()) next_ = std::min(next_, Clock::now() + interval_);
    waiting_ += calls;
  }
  // Vorel wrote these bytes to the agent: it is alive, and each line answers a call.
  void heard(const char* data, size_t size) {
    waiting_ = std::max<int64_t>(0, waiting_ - std::count(data, data + size, '\n'));
    settle();
  }
  // A ping's connection has something to read.
  void probed() {
    if (probe_.answered()) settle();
  }
  // Sends a ping when one is due; false once one went unanswered past the limit.
  bool check() {
    const auto now = Clock::now();
    if (probe_.deadline()) return now < *probe_.deadline();
    if (now >= next_) {
      probe_.start(limit_ms_);
      // No server listening starts no deadline: the next try waits its turn.
      next_ = now + (waiting_ > 0 ? interval_ : idle_);
    }
    return true;
  }
  // How long poll may wait before check() has something to do.
  int wait_ms() const { return millis_until(probe_.deadline() ? *probe_.deadline() : next_); }
  int probe_fd() const { return probe_.fd(); }

 private:
  void settle() {
    probe_.settle();
    next_ = Clock::now() + (waiting_ > 0 ? interval_ : idle_);
  }

  Probe probe_;
  CallCounter calls_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds idle_;
  int limit_ms_;
  int64_t waiting_ = 0;  // calls sent and not yet answered
  Clock::time_point next_;
};

// Sends what it can of pending to the socket without waiting; false when Vorel is gone.
bool flush(int sock, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::send(sock, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = argc > 1 ? argv[1] : vorel::platform::container::socket_path().string();
  if (path.empty()) {
    std::fprintf(stderr, "vorel-mcp: no runtime folder to find Vorel's socket in\n");
    return 1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "vorel-mcp: socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int timeout_ms = millis_from("VOREL_MCP_CONNECT_TIMEOUT_MS", 5000);
  const int interval_ms = millis_from("VOREL_MCP_PING_INTERVAL_MS", 5000);
  const int idle_ms =
      millis_from("VOREL_MCP_IDLE_PING_INTERVAL_MS", std::min(12 * interval_ms, 3'599'999));
  const int sock = connect_within(address, timeout_ms);
  if (sock < 0 && errno == ETIMEDOUT) {
    std::fprintf(stderr,
                 "vorel-mcp: Vorel's agent server at %s took no connection within %d ms; it has "
                 "stopped or is overloaded. Restart Vorel, then try again.\n",
                 path.c_str(), timeout_ms);
    return 1;
  }
  if (sock < 0) {
    std::fprintf(stderr, "vorel-mcp: Vorel is not running, or its agent server is off (%s: %s)\n",
                 path.c_str(), std::strerror(errno));
    return 1;
  }
  // The agent's bytes wait here, not in a blocking write: a frozen app that stopped reading
  // must not keep the liveness check from running.
  std::string to_vorel;
  bool input_open = true;
  bool shut = false;  // our writing half is closed
  Liveness liveness(address, interval_ms, idle_ms, timeout_ms);
  char buffer[65536];
  for (;;) {
    if (!liveness.check()) {
      std::fprintf(stderr,
                   "vorel-mcp: Vorel's agent server at %s is not answering (nothing within %d "
                   "ms); it has stopped or is frozen. Restart Vorel, then try again.\n",
                   path.c_str(), timeout_ms);
      return 1;
    }
    if (!input_open && to_vorel.empty() && !shut) {
      // The agent is done writing; Vorel's last answers still come back.
      ::shutdown(sock, SHUT_WR);
      shut = true;
    }
    pollfd fds[3] = {
        {input_open && to_vorel.empty() ? STDIN_FILENO : -1, POLLIN, 0},
        {sock, static_cast<short>(POLLIN | (to_vorel.empty() ? 0 : POLLOUT)), 0},
        {liveness.probe_fd(), POLLIN, 0},
    };
    const int ready = ::poll(fds, 3, liveness.wait_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 1;
    if (fds[2].revents != 0) liveness.probed();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) input_open = false;
      if (n > 0) {
        to_vorel.assign(buffer, static_cast<size_t>(n));
        liveness.asked(buffer, static_cast<size_t>(n));
      }
    }
    if (!to_vorel.empty() && !flush(sock, to_vorel)) return 0;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(sock, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return 0;
      liveness.heard(buffer, static_cast<size_t>(n));
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n))) return 0;
    }
  }
}
