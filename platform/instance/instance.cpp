// The lock on the data folder and the hand-over socket. A launch's arguments go over the socket
// as texts each ended by a NUL byte, then the end of the stream; the owner answers "ok" once it
// has taken them. Only a process of the same user is listened to.
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace vorel::platform::instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A launch with more than this is no launch of ours.
constexpr size_t kMaxMessage = 64 * 1024;
// How long one launch may take to say what it has, so a stuck one cannot hold up the others.
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr std::string_view kTaken = "ok";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that stands where the data folder, or a folder above it, should be, said for a person:
// the system's "Not a directory" names no cure. None when nothing on the way is a file.
std::optional<std::string> file_in_the_way(const fs::path& folder) {
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    const auto status = fs::status(at, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
      return at.string() +
             " is a file, not a folder. Move or rename that file, then open Vorel "
             "again.";
    }
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// FNV-1a: stable across runs and builds, which std::hash is not promised to be.
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits for `events` on `fd` until the deadline; false on time out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd one{fd, events, 0};
    const int ready = ::poll(&one, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything up to the end of the stream, at most `limit` bytes; none on time out or error.
std::optional<std::string> read_all(int fd, size_t limit, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Whether the other end of `fd` runs as this user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

enum class Handed { taken, nobody, unanswered };

// Hands the arguments to the process listening at `path`: `nobody` when none listens there.
Handed hand_over(const fs::path& path, const std::vector<std::string>& arguments,
                 Clock::time_point deadline) {
  sockaddr_un address;
  if (!fill_address(path, address)) return Handed::nobody;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Handed::nobody;
  const auto done = [fd](Handed how) {
    ::close(fd);
    return how;
  };
  // A Unix socket connects at once or not at all: a full queue answers EAGAIN.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return done(Handed::nobody);
  if (!same_user(fd)) return done(Handed::nobody);
  std::string message;
  for (const auto& argument : arguments) {
    message += argument;
    message.push_back('\0');
  }
  if (!write_all(fd, message, deadline) || ::shutdown(fd, SHUT_WR) != 0)
    return done(Handed::unanswered);
  const auto answer = read_all(fd, 16, deadline);
  return done(answer == kTaken ? Handed::taken : Handed::unanswered);
}

}  // namespace

fs::path socket_path(const fs::path& socket_folder, const fs::path& data_folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(data_folder, ec);
  if (ec) real = data_folder.lexically_normal();
  char name[40];
  std::snprintf(name, sizeof name, "instance-%016llx.sock",
                static_cast<unsigned long long>(fnv1a(real.native())));
  return socket_folder / name;
}

std::expected<Claim, std::string> claim(const fs::path& data_folder, const fs::path& socket_folder,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds patience) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) {
    if (auto why = file_in_the_way(data_folder)) return std::unexpected(*why);
    return std::unexpected(data_folder.string() + ": " + ec.message());
  }
  // The folder itself is locked, so the lock needs no file of its own in it; every spelling of the
  // folder opens the same one. Not handed to child processes.
  const int folder = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (auto why = errno == ENOTDIR ? file_in_the_way(data_folder) : std::nullopt)
      return std::unexpected(*why);
    return std::unexpected(failure(data_folder.string()));
  }
  const fs::path path =
      socket_folder.empty() ? fs::path() : socket_path(socket_folder, data_folder);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = failure(data_folder.string());
      ::close(folder);
      return std::unexpected(why);
    }
    // Another process has the folder: it takes this launch, or it is starting or leaving.
    const Handed handed = path.empty() ? Handed::nobody : hand_over(path, arguments, deadline);
    if (handed == Handed::taken) {
      ::close(folder);
      return HandedOver{};
    }
    if (handed == Handed::unanswered || Clock::now() >= deadline) {
      ::close(folder);
      return std::unexpected("Vorel is already running on " + data_folder.string() +
                             " and did not answer. Quit it, then open Vorel again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::unique_ptr<Owner> owner(new Owner());
  owner->folder_ = folder;
  if (path.empty()) {
    owner->why_not_ = "no folder for the hand-over socket";
    return Claim(std::move(owner));
  }
  sockaddr_un address;
  if (!fill_address(path, address)) {
    owner->why_not_ = path.string() + ": the path is too long for a socket";
    return Claim(std::move(owner));
  }
  const int listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen < 0) {
    owner->why_not_ = failure("socket");
    return Claim(std::move(owner));
  }
  // With the folder locked, a socket left there is a dead owner's.
  ::unlink(path.c_str());
  if (::bind(listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listen, 16) != 0) {
    owner->why_not_ = failure(path.string());
    ::close(listen);
    ::unlink(path.c_str());
    return Claim(std::move(owner));
  }
  owner->listen_ = listen;
  owner->socket_ = path;
  return Claim(std::move(owner));
}

Owner::~Owner() {
  stop();
  if (listen_ >= 0) {
    close_fd(listen_);
    ::unlink(socket_.c_str());
  }
  close_fd(folder_);
}

void Owner::serve(std::function<void(std::vector<std::string>)> received) {
  if (listen_ < 0 || thread_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, received = std::move(received)] { run(received); });
}

void Owner::stop() {
  if (!thread_.joinable()) return;
  const char end = 0;
  while (::write(wake_[1], &end, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void Owner::run(const std::function<void(std::vector<std::string>)>& received) {
  for (;;) {
    pollfd wait[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wait[1].revents != 0) return;
    if ((wait[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    take_one(client, received);
    ::close(client);
  }
}

void Owner::take_one(int client, const std::function<void(std::vector<std::string>)>& received) {
  if (!same_user(client)) return;
  const auto deadline = Clock::now() + kReadLimit;
  const auto message = read_all(client, kMaxMessage, deadline);
  if (!message) return;
  std::vector<std::string> arguments;
  std::string_view rest = *message;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    // Every text is ended; anything else was cut short.
    if (end == std::string_view::npos) return;
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  received(std::move(arguments));
  write_all(client, kTaken, deadline);
}

}  // namespace vorel::platform::instance
