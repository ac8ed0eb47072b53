// One Vorel per data folder. The first process to claim a folder holds a lock on it for as long as
// it runs and listens on a socket of the user's own; a later launch on the same folder hands its
// arguments (the links the desktop opened with it) to that process and leaves, so two cores never
// write one store. Plain POSIX: flock(2) on the folder and a Unix socket in a folder of mode 0700.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vorel::platform::instance {

// The hand-over socket of `data_folder` in `socket_folder`: "instance-" and a hash of the data
// folder's real path, so that two spellings of one folder meet at one socket.
std::filesystem::path socket_path(const std::filesystem::path& socket_folder,
                                  const std::filesystem::path& data_folder);

class Owner;

// This launch's arguments were taken by the process that has the folder.
struct HandedOver {};

using Claim = std::variant<std::unique_ptr<Owner>, HandedOver>;

// Claims `data_folder` (made when missing) for this process, or, when another process has it,
// hands `arguments` to that process through its socket in `socket_folder` (a folder of the
// user's alone; empty: there is none). Waits up to `patience` for a process that is starting or
// leaving. Fails, saying why, when the folder cannot be locked, or when another process has it and
// did not take the arguments in time; the folder is never shared.
std::expected<Claim, std::string> claim(
    const std::filesystem::path& data_folder, const std::filesystem::path& socket_folder,
    const std::vector<std::string>& arguments,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

// The claim of the process that has the folder. Its lock lasts as long as it does.
class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Stops serving, removes the socket, then lets the folder go.
  ~Owner();

  // Whether later launches can reach this one (false without a socket folder, or when the
  // socket could not be made: the lock still keeps them out).
  bool listening() const { return listen_ >= 0; }
  // Why there is no socket, when there is none.
  const std::string& why_not_listening() const { return why_not_; }

  // From now on each later launch's arguments go to `received`, called on a thread of the
  // owner's own, one launch at a time; the launch is told it was taken once `received` returns.
  // Before this, launches wait in the socket's queue. Called at most once.
  void serve(std::function<void(std::vector<std::string>)> received);
  // Takes no more launches and waits for the one being read. The lock stays.
  void stop();

 private:
  friend std::expected<Claim, std::string> claim(const std::filesystem::path&,
                                                 const std::filesystem::path&,
                                                 const std::vector<std::string>&,
                                                 std::chrono::milliseconds);
  Owner() = default;
  void run(const std::function<void(std::vector<std::string>)>& received);
  void take_one(int client, const std::function<void(std::vector<std::string>)>& received);

  int folder_ = -1;  // the locked data folder
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the serving thread
  std::filesystem::path socket_;
  std::string why_not_;
  std::thread thread_;
};

}  // namespace vorel::platform::instance
