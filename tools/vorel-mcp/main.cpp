// vorel-mcp: what an agent starts to reach Vorel. It joins its standard input and output to
// Vorel's agent socket, byte for byte: every line the agent writes goes to Vorel, every line
// Vorel writes goes to the agent, and the connection closes when the agent goes away.
//   vorel-mcp [socket path]
// Without a path it uses "vorel.sock" in the user's Vorel runtime folder.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "vorel-mcp: Vorel is not running, or its agent server is off (%s: %s)\n",
                 path.c_str(), std::strerror(errno));
    return 1;
  }
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
  char buffer[65536];
  bool input_open = true;
  for (;;) {
    fds[0].fd = input_open ? STDIN_FILENO : -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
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
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(sock, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n))) return 0;
    }
  }
}
