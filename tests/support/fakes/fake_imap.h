// A scripted server on loopback for tests of the IMAP client and what runs over it: a listener
// on 127.0.0.1 whose first connection is handed to a script on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/model/account.h"
#include "core/protocols/imap/client.h"

namespace vorel::testing {

// The server's end of one connection. Reads and writes give up after 10 s, so a broken test
// fails instead of hanging.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { close(fd_); }

  // False once the client has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool line(std::string_view text) { return send(std::string(text) + "\r\n"); }
  // Sends `bytes` one at a time, `gap` apart, until all are out or the client has gone.
  bool trickle(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
      if (!send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  // Sends `bytes` over and over until the client hangs up, or at most `limit` bytes.
  void flood(std::string_view bytes, size_t limit = 256u << 20) {
    std::string block;
    while (block.size() < 65536) block += bytes;
    for (size_t sent = 0; sent < limit && send(block); sent += block.size()) {
    }
  }
  // The next line without its line end, kept in `received`; none once the client has closed.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string l = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (l.ends_with('\r')) l.pop_back();
        received.push_back(l);
        return l;
      }
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads until the client closes the connection.
  void drain() {
    while (read_line()) {
    }
  }
  // Serves tagged commands: each line read is split into its tag and the command after it and
  // handed to `answer`, until the client closes or `answer` returns false.
  void serve(
      const std::function<bool(const std::string& tag, const std::string& command)>& answer) {
    while (auto l = read_line()) {
      auto space = l->find(' ');
      std::string tag = l->substr(0, space);
      std::string command = space == std::string::npos ? "" : l->substr(space + 1);
      if (!answer(tag, command)) break;
    }
  }

  // Makes the close at the end of the script a reset (RST) instead of an orderly end.
  void reset_on_close() {
    linger hard{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  std::vector<std::string> received;

 private:
  int fd_;
  std::string buffer_;
};

// The connection closes when the script returns.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(Peer&)> script)
      : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;  // finish() woke us: nobody connected
      Peer peer(fd);
      fd_ = fd;
      script(peer);
      fd_ = -1;
      received_ = std::move(peer.received);
    });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    finish();
    close(listener_);
  }

  // What the client sent, line by line, once the script has ended.
  const std::vector<std::string>& received() {
    finish();
    return received_;
  }

  // Ends the session from the server's side, for a client that keeps it open.
  void hang_up() {
    if (int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  }

  imap::Endpoint endpoint(
      model::Security security = model::Security::None,
      std::chrono::milliseconds response_timeout = std::chrono::seconds(10)) const {
    imap::Endpoint ep;
    ep.host = "127.0.0.1";
    ep.port = port_;
    ep.security = security;
    ep.verify_certs = false;
    ep.connect_timeout = std::chrono::seconds(10);
    ep.response_timeout = response_timeout;
    return ep;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    shutdown(listener_, SHUT_RDWR);  // ends an accept() still waiting
    thread_.join();
  }

  int listener_;
  uint16_t port_ = 0;
  std::atomic<int> fd_{-1};
  std::thread thread_;
  std::vector<std::string> received_;
};

}  // namespace vorel::testing
