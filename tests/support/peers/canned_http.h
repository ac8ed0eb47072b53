// A loopback web server for tests: it answers every connection with one canned reply (or, told to
// stall, reads the request and never answers), counting the requests and noting their paths.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorel::testing {

// Answers connections one at a time on a thread the constructor starts and the destructor wakes
// and joins. The socket listens before the constructor returns, so url() can be used at once and
// an early client waits in the queue. The serving thread updates the request count and the paths
// while the test reads them, hence the atomic and the mutex.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The bind asked for port 0, so the kernel chose a free one; getsockname tells which.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started in the body because serve() uses mutex_ and paths_, which are declared after thread_
    // and so constructed later.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    // Wakes an accept that is blocking; without it the join could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  // A whole answer with its length told truly.
  static std::string reply(const std::string& status, const std::string& type,
                           const std::string& body, const std::string& extraHeaders = "") {
    // Each line in `extraHeaders` must end in CRLF, as the blank line that ends the head follows
    // directly.
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n" + body;
  }

 private:
  void serve() {
    std::vector<int> held;
    while (true) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) close(c);
        break;
      }
      char buf[4096];
      const ssize_t n = read(c, buf, sizeof buf);
      const std::string head(buf, n > 0 ? static_cast<size_t>(n) : 0);
      const auto space = head.find(' ');
      {
        std::lock_guard lock(mutex_);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 are kept:
        // "/a".
        if (space != std::string::npos)
          paths_.push_back(head.substr(space + 1, head.find(' ', space + 1) - space - 1));
      }
      // Counted after the path is stored, so a test that sees the count rise finds the path too.
      ++requests_;
      if (stall_) {
        // Kept open so that the client meets silence, not a closed connection.
        held.push_back(c);
        continue;
      }
      (void)!write(c, reply_.data(), reply_.size());
      close(c);
    }
    for (int c : held) close(c);
  }

  std::string reply_;
  bool stall_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace vorel::testing
