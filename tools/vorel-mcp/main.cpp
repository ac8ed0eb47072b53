// vorel-mcp: what an agent starts to reach Vorel. It joins its standard input and output to
// Vorel's agent socket, byte for byte: every line the agent writes goes to Vorel, every line
// Vorel writes goes to the agent, and the connection closes when the agent goes away.
//   vorel-mcp [socket path]
// Without a path it uses "vorel.sock" in the user's Vorel runtime folder. When Vorel is not
// there to take the connection it says so on standard error and exits with 1, at once when no
// server listens and within VOREL_MCP_CONNECT_TIMEOUT_MS (5000 by default) when one listens but
// takes no connection. A local connect succeeds as soon as the server's queue holds it, so the
// same limit also bounds the wait for Vorel's first answer after the agent's first line: a stopped
// or frozen app is reported instead of leaving the agent waiting for good.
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

int connect_timeout_ms() {
  if (const char* given = std::getenv("VOREL_MCP_CONNECT_TIMEOUT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(given, &end, 10);
    if (end != given && *end == '\0' && ms > 0 && ms < 3'600'000) return static_cast<int>(ms);
  }
  return 5000;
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
  const int timeout_ms = connect_timeout_ms();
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
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
  char buffer[65536];
  bool input_open = true;
  // Set from the agent's first bytes until Vorel's first answer.
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  bool answered = false;
  for (;;) {
    fds[0].fd = input_open ? STDIN_FILENO : -1;
    int wait_ms = -1;
    if (answer_by) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *answer_by - std::chrono::steady_clock::now())
                          .count();
      wait_ms = static_cast<int>(std::max<long long>(ms, 0));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (ready == 0 && answer_by) {
      std::fprintf(stderr,
                   "vorel-mcp: Vorel's agent server at %s is not answering (nothing within %d "
                   "ms); it has stopped or is frozen. Restart Vorel, then try again.\n",
                   path.c_str(), timeout_ms);
      return 1;
    }
    if (input_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The agent is done writing; Vorel's last answers still come back.
        input_open = false;
        ::shutdown(sock, SHUT_WR);
      } else if (!write_all(sock, buffer, static_cast<size_t>(n))) {
        return 0;
      } else if (!answered && !answer_by) {
        answer_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(sock, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      answered = true;
      answer_by.reset();
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n))) return 0;
    }
  }
}
