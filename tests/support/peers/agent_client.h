// A line client of the agent server's socket: the JSON-RPC lines agents send, each answer waited
// for with a deadline. It needs nothing of the core, so window tests use it on the real core too.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorel::testing {

// Every wait on the server has this deadline.
inline constexpr int kAgentWaitMs = 60'000;

// Reads lines from a descriptor, each wait at most kAgentWaitMs.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n"; none at end of stream or after the deadline.
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kAgentWaitMs) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Whether the other side closes without sending another line.
  bool closes() {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kAgentWaitMs) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  int fd_;
  std::string buffer_;
};

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A connection to the agent socket.
class AgentClient {
 public:
  explicit AgentClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    reader_.emplace(fd_);
  }
  ~AgentClient() { ::close(fd_); }
  AgentClient(const AgentClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view text) { return write_all(fd_, text); }
  std::optional<std::string> line() { return reader_->line(); }
  bool closes() { return reader_->closes(); }
  // Sends one request line and returns the answer line.
  std::string ask(std::string_view request) {
    if (!send(std::string(request) + "\n")) return "<send failed>";
    return line().value_or("<no answer>");
  }
  // The result of a tools/call: (isError, text).
  std::pair<bool, std::string> call(std::string_view tool, const nlohmann::json& arguments) {
    const nlohmann::json request = {{"jsonrpc", "2.0"},
                                    {"id", ++id_},
                                    {"method", "tools/call"},
                                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto answer = nlohmann::json::parse(ask(request.dump()), nullptr, false);
    if (!answer.contains("result")) return {true, "<bad answer> " + answer.dump()};
    const auto& result = answer["result"];
    return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
  }
  std::string initialize(std::string_view name) {
    return ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
               R"("2025-06-18","clientInfo":{"name":")" +
               std::string(name) + R"("}}})");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int id_ = 0;
  std::optional<LineReader> reader_;
};

}  // namespace vorel::testing
