// The local model: the helper program vorel-ai, started on demand as a child process and spoken to
// in JSON lines over its standard input and output, kept with its model loaded between requests
// and stopped after five minutes without use so that its memory goes back to the system.
#pragma once

#include <sys/types.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/base/runtime/clock.h"
#include "core/engine/ai/ai.h"

namespace vorel::ai::local {

inline constexpr int kContextSize = 16384;
inline constexpr std::chrono::seconds kReaperTick{30};
inline constexpr std::chrono::seconds kIdleStop{300};
// How long a helper that was asked to cancel may take to say it is done before it is stopped.
inline constexpr std::chrono::seconds kCancelGrace{5};
// How long a helper may take to load a model before it counts as hung.
inline constexpr std::chrono::seconds kLoadLimit{180};
// The longest line a helper may write; anything longer is not the protocol.
inline constexpr std::size_t kMaxLine = 1 << 20;

// The request's texts in the model's chat template, ending where the model goes on.
std::string prompt(const Request& request);

// Splits a byte stream into lines without their line ends ("\n" or "\r\n").
class LineReader {
 public:
  void push(std::string_view bytes);
  // The next whole line; none when no whole line is buffered.
  std::optional<std::string> next();
  // A line grew past kMaxLine before its end came.
  bool overflowed() const { return overflowed_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool overflowed_ = false;
};

// One running helper process. Dropping it kills the process and waits for it.
class Helper {
 public:
  static Result<std::unique_ptr<Helper>> spawn(const std::string& path);
  ~Helper();
  Helper(const Helper&) = delete;

  // Writes the value as one compact JSON line.
  Result<void> send(const nlohmann::json& value);
  // The next line as JSON. Waits at most `limit` (none: for ever) and, when `wake` is a file
  // descriptor, until it becomes readable: both end the wait with none.
  Result<std::optional<nlohmann::json>> next(int wake = -1,
                                             std::optional<std::chrono::milliseconds> limit = {});

  std::optional<std::string> loaded;
  pid_t pid() const { return pid_; }

 private:
  Helper(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  LineReader lines_;
};

class Local {
 public:
  Local(std::string helper_path, std::shared_ptr<runtime::Clock> clock);
  ~Local();

  // Runs one request on the model file at `path`, one request at a time: requests the user waits
  // for in arrival order, before any whose token yields (Cancel::yielding), and a yielding
  // request that holds the helper when one of the user's comes is cancelled to make way.
  // Blocks the calling thread; generate() runs it on the pool.
  Result<Finish> generate_blocking(const LocalModel& model, const std::string& path,
                                   const Request& request, const OnProgress& progress,
                                   const Cancel& cancel);
  asio::awaitable<Result<Finish>> generate(asio::thread_pool& pool, const LocalModel& model,
                                           std::string path, Request request, OnProgress progress,
                                           Cancel cancel);

  // Starts the task that stops an idle helper, on `executor`; only the first call does anything.
  void start_reaper(asio::any_io_executor executor);
  // A request holds the helper, or a helper is running.
  bool is_running() const;
  // The running helper's process id, for tests; none without one.
  std::optional<pid_t> helper_pid() const;
  void set_load_limit_for_tests(std::chrono::milliseconds limit) { load_limit_ = limit; }

 private:
  struct Shared;
  std::string helper_path_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds load_limit_ = kLoadLimit;
};

}  // namespace vorel::ai::local
