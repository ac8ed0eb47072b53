// A TCP relay between two loopback ports, for tests whose client always dials a fixed port (the
// account form names port 993) while only the test's own server may answer there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorel::testing {

// Forwards each connection to 127.0.0.1:`from` to 127.0.0.1:`to`.
class Relay {
 public:
  // On failure returns null with the reason in `why`, which success leaves untouched. The socket
  // already listens when this returns, so a client may dial at once.
  static std::unique_ptr<Relay> start(uint16_t from, uint16_t to, std::string& why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(from);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      why = "cannot listen on 127.0.0.1:" + std::to_string(from) + ": " + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Relay>(new Relay(fd, to));
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // The accept thread must end first: it alone appends to pipes_, so the loop below then walks a
    // vector that no longer changes.
    accept_.join();
    for (auto& t : pipes_) t.join();
    ::close(listen_);
  }

 private:
  Relay(int fd, uint16_t to) : listen_(fd), to_(to) {
    // Started in the body, once stop_ and pipes_, which run() uses, are initialized.
    accept_ = std::thread([this] { run(); });
  }

  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stop_ even when no client comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(to_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // When the target refuses, only this client is dropped and the relay goes on accepting.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pipes_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Copies both directions on one thread and owns both sockets. End of input or an error on either
  // side closes the pair, so a half-closed connection is not kept.
  void pump(int a, int b) {
    char buffer[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        // A write may take only part: of 16384 bytes read, if 10000 go out, the next pass sends
        // the remaining 6384. Index 1 - i is the opposite side.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buffer + off, n - off);
          if (w <= 0) {
            closed = true;
            break;
          }
          off += w;
        }
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  int listen_;
  uint16_t to_;
  // Set by the destructor's thread, read by the accept and pump threads.
  std::atomic<bool> stop_ = false;
  std::thread accept_;
  std::vector<std::thread> pipes_;
};

}  // namespace vorel::testing
