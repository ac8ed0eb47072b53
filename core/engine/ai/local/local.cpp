// The core's side of the local model's helper process.
#include "core/engine/ai/local/local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"

// Answers requests through a child process that is kept between them. generate() hands the work to
// the pool, where generate_blocking() takes the slot in Shared, moves the helper out, loads the
// model if needed, sends the prompt and reads events until the answer ends; then it puts the
// helper back and frees the slot. Helper exchanges JSON lines with the process, and LineReader
// cuts the incoming bytes into lines. The mutex in Shared is held only briefly, while the `held`
// flag keeps a helper with one thread for a whole request. A reaper coroutine takes the same slot
// to stop an idle helper.
extern char** environ;

namespace vorel::ai::local {

using nlohmann::json;

// The last turn is opened but not closed, so that what the model generates becomes its content.
std::string prompt(const Request& request) {
  return fmt::format("<|turn>system\n{}<turn|>\n<|turn>user\n{}<turn|>\n<|turn>model\n",
                     text::trim(request.system), text::trim(request.user));
}

void LineReader::push(std::string_view bytes) {
  // Lines already handed out are dropped only once they fill half the buffer, so an erase never
  // moves more bytes than it frees. With 100 bytes buffered, a start of 60 moves 40 bytes down; a
  // start of 30 is left alone.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineReader::next() {
  const size_t nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) {
    // Counts only the unfinished line, not the lines before it. The flag is never cleared:
    // Helper::next() then fails, and generate_blocking() drops the helper together with its
    // reader.
    if (buffer_.size() - start_ > kMaxLine) overflowed_ = true;
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, nl - start_);
  start_ = nl + 1;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

namespace {

const Error kStopped = Error::other("The local model stopped unexpectedly.");

// Sets the descriptor to -1, so closing it a second time does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The parent keeps in[0] for writing and out[0] for reading; the child gets in[1] and out[1] as
// its standard input and output. Each early return closes the descriptors opened so far.
Result<std::unique_ptr<Helper>> Helper::spawn(const std::string& path) {
  const auto failed = [&](std::string why) {
    return std::unexpected(
        Error::other(fmt::format("The local model's helper ({}) didn't start: {}", path, why)));
  };
  // Socket pairs rather than pipes: a write to a helper that has gone fails with EPIPE under
  // MSG_NOSIGNAL instead of raising SIGPIPE in the whole program.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return failed("no stdin for vorel-ai");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return failed("no stdout for vorel-ai");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pairs are close-on-exec, but the copies made by dup2 are not, so the helper starts with
  // just the copies on 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The child's ends are closed here next. If out[1] stayed open in this process, reading out[0]
  // would never reach end of file after the helper exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  if (err != 0) {
    ::close(in[0]);
    ::close(out[0]);
    return failed(std::strerror(err));
  }
  // A socket pair carries data both ways; this one is only written to from here.
  shutdown(in[0], SHUT_RD);
  return std::unique_ptr<Helper>(new Helper(pid, in[0], out[0]));
}

// SIGKILL can't be caught or ignored, so the helper needs no cooperation to end. waitpid() then
// collects it, as it would otherwise remain a zombie, and is repeated when a signal interrupts it.
Helper::~Helper() {
  close_fd(in_);
  close_fd(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<void> Helper::send(const json& value) {
  // dump() escapes line breaks inside strings, so a prompt of many lines still travels as a single
  // line.
  const std::string line = value.dump() + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // A send may take only part of the line; the loop continues from `sent`.
    const ssize_t n = ::send(in_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

Result<std::optional<json>> Helper::next(int wake, std::optional<std::chrono::milliseconds> limit) {
  // Fixed once for the whole call, so bytes that arrive without completing a line don't extend the
  // wait.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Buffered lines come before any poll: one read may bring several, and polling first could
    // wait for new bytes while an answer is already here.
    if (auto line = lines_.next()) {
      // With exceptions off, bad JSON gives a discarded value, which becomes an error that quotes
      // the line.
      json v = json::parse(*line, nullptr, false);
      if (v.is_discarded())
        return std::unexpected(Error::other("the local model said: " + text::lossy_utf8(*line)));
      return std::optional<json>(std::move(v));
    }
    if (lines_.overflowed())
      return std::unexpected(Error::other("The local model wrote a line too long to read."));
    pollfd fds[2] = {{out_, POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The rest is rounded down to whole milliseconds, so less than one counts as time up.
      if (left.count() <= 0) return std::optional<json>();
      timeout = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (ready == 0) return std::optional<json>();
    // Looked at before the output, so a cancel is noticed even while the helper keeps writing.
    // Unread bytes stay in the socket for the next call.
    if (wake >= 0 && (fds[1].revents & POLLIN)) return std::optional<json>();
    // A hang-up is read too: what the helper wrote before it exited comes out first, and only then
    // does read() return 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[8192];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::from_errno(errno));
      }
      if (n == 0) return std::unexpected(kStopped);
      lines_.push(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
}

// The helper slot: requests the user waits for take it in arrival order, before any yielding
// request; one user request that comes while a yielding one holds it fires that one's token. And
// the time of the last request's end on the clock's steady time.
struct Local::Shared {
  // Guards the fields below and is never held through a request, so is_running() and helper_pid()
  // don't have to wait for an answer to finish.
  mutable std::mutex mutex;
  std::condition_variable turn;
  uint64_t next_ticket = 0;
  std::deque<uint64_t> waiting_user;
  std::deque<uint64_t> waiting_yielding;
  bool held = false;
  std::optional<Cancel> holder_yields;  // the holder's token when it gives way
  // Filled only between requests: the slot's holder moves it out and puts it back, which is why
  // busy() looks at `held` as well.
  std::unique_ptr<Helper> helper;
  std::chrono::steady_clock::time_point last_used;
  bool reaper_started = false;

  // If yielding request 0 holds the slot and yielding request 1 waits, user request 2 cancels 0
  // and then goes before 1 despite its later ticket.
  void lock(const Cancel& cancel) {
    std::unique_lock l(mutex);
    const uint64_t ticket = next_ticket++;
    const bool yields = cancel.yields();
    (yields ? waiting_yielding : waiting_user).push_back(ticket);
    if (!yields && holder_yields) holder_yields->cancel();
    // The predicate is true for at most one waiter, whose ticket is at the front of its queue; the
    // pop below therefore removes its own ticket.
    turn.wait(l, [&] {
      if (held) return false;
      if (!yields) return waiting_user.front() == ticket;
      return waiting_user.empty() && waiting_yielding.front() == ticket;
    });
    (yields ? waiting_yielding : waiting_user).pop_front();
    held = true;
    if (yields) holder_yields = cancel;
  }
  // For the reaper: it never queues, and gives up when anyone holds the slot or waits for it.
  bool try_lock() {
    std::lock_guard l(mutex);
    if (held || !waiting_user.empty() || !waiting_yielding.empty()) return false;
    held = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mutex);
      held = false;
      holder_yields.reset();
    }
    // Wakes every waiter, since waking a single one might pick a thread whose turn it isn't. The
    // mutex is released first so that they can take it.
    turn.notify_all();
  }
  bool busy() const {
    return held || !waiting_user.empty() || !waiting_yielding.empty() || helper != nullptr;
  }
};

Local::Local(std::string helper_path, std::shared_ptr<runtime::Clock> clock)
    : helper_path_(std::move(helper_path)),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()) {
  // Uses the same clock as the reaper, so that the two times can be compared.
  shared_->last_used = clock_->steady_now();
}

Local::~Local() = default;

bool Local::is_running() const {
  std::lock_guard l(shared_->mutex);
  return shared_->busy();
}

std::optional<pid_t> Local::helper_pid() const {
  std::lock_guard l(shared_->mutex);
  if (!shared_->helper) return std::nullopt;
  return shared_->helper->pid();
}

namespace {

// An eventfd that a fired cancel makes readable, so a wait on the helper can watch it.
struct CancelFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Cancel::Watch watch;
  explicit CancelFd(const Cancel& cancel) {
    const int f = fd;
    watch = cancel.watch([f] {
      const uint64_t one = 1;
      (void)!::write(f, &one, sizeof one);
    });
  }
  ~CancelFd() {
    // The watch is let go before the descriptor closes, so its callback isn't left with a number
    // that may already belong to another file.
    watch = {};
    if (fd >= 0) ::close(fd);
  }
};

// On a value that is not an object, find() gives end(), so an odd reply gets the fallback text as
// well.
std::string message_of(const json& event, std::string_view otherwise) {
  auto it = event.find("message");
  if (it != event.end() && it->is_string()) return *it;
  return std::string(otherwise);
}

// An empty name stands for anything that isn't a proper event; the callers treat it as a failure.
std::string event_name(const json& event) {
  if (!event.is_object()) return {};
  auto it = event.find("event");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// After a cancel it keeps reading until the helper says "done". That leaves no events of this
// answer in the stream, so the helper can serve the next request with its model still loaded.
Result<Finish> read_answer(Helper& helper, const OnProgress& progress, const Cancel& cancel,
                           std::string& buffer, TextReports& reports) {
  CancelFd wake(cancel);
  bool cancel_sent = false;
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    if (cancel_sent) limit = kCancelGrace;
    // The eventfd is never read and stays readable once fired, so after the cancel is sent it is
    // no longer watched; otherwise each wait would end at once.
    VOREL_ASSIGN(auto event, helper.next(cancel_sent ? -1 : wake.fd, limit));
    // Without a limit, none can only mean that the cancel fired; with one, that the grace time ran
    // out.
    if (!event) {
      if (cancel_sent)
        return std::unexpected(Error::other("The local model didn't stop when asked."));
      cancel_sent = true;
      VOREL_TRY(helper.send(json{{"op", "cancel"}}));
      continue;
    }
    const std::string name = event_name(*event);
    if (name == "reading") {
      progress(Progress{Progress::PhaseChange{Phase::Reading}});
    } else if (name == "text") {
      // The buffer is still empty at the first text, which is when the phase changes to Writing.
      if (buffer.empty()) progress(Progress{Progress::PhaseChange{Phase::Writing}});
      auto it = event->find("text");
      if (it != event->end() && it->is_string()) buffer += it->get_ref<const std::string&>();
      reports.grown(buffer);
    } else if (name == "done") {
      reports.finished(buffer);
      // An answer that finished before the cancel reached the helper has no true "cancelled" and
      // is returned as done, with its full text.
      auto it = event->find("cancelled");
      if (it != event->end() && it->is_boolean() && it->get<bool>())
        return Finish{Finish::Cancelled{}};
      return Finish{Finish::Done{std::move(buffer)}};
    } else {
      return std::unexpected(Error::other(message_of(*event, "the local model failed")));
    }
  }
}

Result<Finish> run(Helper& helper, const OnProgress& progress, const Cancel& cancel) {
  // Kept here and not in read_answer(), so that the text received so far outlives its error
  // returns.
  std::string buffer;
  TextReports reports(progress);
  auto finish = read_answer(helper, progress, cancel, buffer, reports);
  // A done answer was reported whole before its text moved into the result.
  if (!finish || finish->cancelled()) reports.finished(buffer);
  return finish;
}

}  // namespace

Result<Finish> Local::generate_blocking(const LocalModel& model, const std::string& path,
                                        const Request& request, const OnProgress& progress,
                                        const Cancel& cancel) {
  Shared& s = *shared_;
  s.lock(cancel);
  std::unique_ptr<Helper> helper;
  {
    std::lock_guard l(s.mutex);
    // From here on the helper is used without the mutex; holding the slot is what keeps other
    // requests away from it.
    helper = std::move(s.helper);
  }
  // A lambda, so that an early return inside it still reaches the code below that puts the helper
  // back and frees the slot.
  auto result = [&]() -> Result<Finish> {
    // A running helper with another model isn't restarted; it is sent a new load.
    if (!helper || helper->loaded != path) {
      progress(Progress{Progress::PhaseChange{Phase::Starting}});
      if (!helper) {
        VOREL_ASSIGN(helper, Helper::spawn(helper_path_));
      }
      VOREL_TRY(helper->send(json{{"ctx", kContextSize}, {"model", path}, {"op", "load"}}));
      // A helper that never answers would hold the slot, and with it every local request, for
      // good; past the limit it is stopped like any failed one.
      VOREL_ASSIGN(auto answer, helper->next(-1, load_limit_));
      if (!answer)
        return std::unexpected(Error::other(fmt::format(
            "{} didn't load: the local model gave no answer for {} seconds.", model.name,
            std::chrono::duration_cast<std::chrono::seconds>(load_limit_).count())));
      if (event_name(*answer) != "loaded")
        return std::unexpected(Error::other(
            fmt::format("{} didn't load: {}", model.name, message_of(*answer, "unknown error"))));
      // Set only after the helper confirmed the load, so `loaded` names a model that is ready.
      helper->loaded = path;
    }
    VOREL_TRY(helper->send(json{
        {"grammar", request.grammar ? json(*request.grammar) : json(nullptr)},
        {"max_tokens", request.max_tokens},
        {"op", "generate"},
        {"prompt", prompt(request)},
        {"temperature", request.temperature},
    }));
    return run(*helper, progress, cancel);
  }();
  // A failed helper goes, so that the next request starts a fresh one.
  if (!result) helper.reset();
  {
    std::lock_guard l(s.mutex);
    s.last_used = clock_->steady_now();
    s.helper = std::move(helper);
  }
  // Comes last, so the next holder finds the helper already back in place.
  s.unlock();
  return result;
}

asio::awaitable<Result<Finish>> Local::generate(asio::thread_pool& pool, const LocalModel& model,
                                                std::string path, Request request,
                                                OnProgress progress, Cancel cancel) {
  // The reaper lives on the pool, which lasts as long as the service: the caller's context may be
  // a short one that would never run out of work while the reaper waits on it.
  start_reaper(pool.get_executor());
  // Captures `this` and the model by reference: both must live until the job ends. The other
  // arguments are copied.
  auto job = [this, &model, path, request, progress, cancel] {
    return generate_blocking(model, path, request, progress, cancel);
  };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

void Local::start_reaper(asio::any_io_executor executor) {
  {
    std::lock_guard l(shared_->mutex);
    if (shared_->reaper_started) return;
    shared_->reaper_started = true;
  }
  // Holds only a weak pointer while it waits, so it doesn't keep Shared alive; it ends at the
  // first tick after the last owner is gone.
  auto reap = [](std::weak_ptr<Shared> weak,
                 std::shared_ptr<runtime::Clock> clock) -> asio::awaitable<void> {
    for (;;) {
      co_await clock->wait(kReaperTick, nullptr);
      auto s = weak.lock();
      if (!s) co_return;
      {
        std::lock_guard l(s->mutex);
        // Checked every 30 seconds: if the last use was 290 seconds ago the helper stays, and the
        // next tick, at about 320, stops it.
        if (clock->steady_now() - s->last_used < kIdleStop) continue;
      }
      if (!s->try_lock()) continue;
      std::unique_ptr<Helper> idle;
      {
        std::lock_guard l(s->mutex);
        idle = std::move(s->helper);
      }
      // Destroyed outside the mutex, because it waits for the process to exit, but with the slot
      // still held, so no request starts a second helper meanwhile.
      idle.reset();
      s->unlock();
    }
  };
  asio::co_spawn(executor, reap(shared_, clock_), asio::detached);
}

}  // namespace vorel::ai::local
