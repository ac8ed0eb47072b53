// A scripted loopback web server for tests of HTTP clients: each request is read whole (head and
// Content-Length body) and recorded, and a script decides the answer: bytes to send, whether to
// hold the connection open afterwards (a stalled or lying server), and how many filler bytes to
// pour after them (a flood). One connection per request; the answer ends by closing it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorel::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (case ignored); empty when there is none.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

struct ScriptedReply {
  std::string bytes;
  // Keeps the connection open after `bytes` until the server stops.
  bool hold = false;
  // Filler bytes sent after `bytes`, until the client stops reading.
  std::size_t flood = 0;

  // A whole answer; its Content-Length tells the truth unless `length` is given.
  static ScriptedReply answer(const std::string& status, const std::string& body = "",
                              const std::string& extra_headers = "", long length = -1) {
    return {"HTTP/1.1 " + status + "\r\nContent-Length: " +
            std::to_string(length < 0 ? static_cast<long>(body.size()) : length) +
            "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body};
  }
};

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedReply(const SeenRequest&, int index)>;

  explicit ScriptedHttpServer(Script script, const char* address = "127.0.0.1")
      : script_(std::move(script)), address_(address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static bool read_request(int c, SeenRequest& out) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t s1 = first.find(' ');
    const size_t s2 = first.find(' ', s1 + 1);
    out.method = first.substr(0, s1);
    out.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t length = 0;
    while (line_end != std::string::npos && line_end < head.size()) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers.emplace_back(line.substr(0, colon), value);
        if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0)
          length = std::stoul(value);
      }
      line_end = next;
    }
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static void send_all(int c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void serve() {
    std::vector<int> held;
    for (int index = 0;; ++index) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) close(c);
        break;
      }
      SeenRequest request;
      if (!read_request(c, request)) {
        close(c);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      const ScriptedReply reply = script_(request, index);
      send_all(c, reply.bytes);
      if (reply.flood) {
        const std::string filler(64 * 1024, 'x');
        for (size_t poured = 0; poured < reply.flood && !stop_; poured += filler.size()) {
          const ssize_t n = ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
        }
      }
      if (reply.hold) {
        held.push_back(c);
        continue;
      }
      close(c);
    }
    for (int c : held) close(c);
  }

  Script script_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vorel::testing
