// The driver of an asynchronous call. Each poll registers a fresh continuation before asking
// the core, since the core may answer inside poll; the answer is taken by whichever of the
// poller and the callback comes second, so an early code is never lost and a code that
// arrives inside poll loops instead of recursing.
#include "bridge-client/async.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge-client/call.h"
#include "bridge-client/handles.h"

namespace vorel::client {

// One call in flight; it is also what continuationMap holds for each of its polls.
class Continuation {
 public:
  enum State : int { polling, waiting, arrived };

  const FutureEntries* entries = nullptr;
  FutureKind kind = FutureKind::buffer;
  std::function<uint64_t()> start;
  std::function<void(ByteBuffer, uint64_t)> lift;
  std::function<void(std::optional<Failure>)> finish;
  uint64_t future = 0;
  int8_t code = 0;
  std::atomic<int> state{polling};
};

namespace {

// Threads that take tasks in turn. A sleeping thread waits on a futex word rather than a
// condition variable: a condition variable's waiter takes its mutex back on waking, marked as
// contended, so each hand-off costs one more system call on the way out.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // After the push: a thread that counted itself asleep before this either sees the task when
    // it looks again, or finds the word moved on and does not sleep.
    posted_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) > 0)
      ::syscall(SYS_futex, &posted_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::function<void()> take() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return nullptr;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  [[noreturn]] void work() {
    for (;;) {
      if (auto task = take()) {
        task();
        continue;
      }
      const uint32_t seen = posted_.load(std::memory_order_seq_cst);
      sleeping_.fetch_add(1, std::memory_order_seq_cst);
      if (auto task = take()) {
        sleeping_.fetch_sub(1, std::memory_order_seq_cst);
        task();
        continue;
      }
      // Returns at once when a post has moved the word on since `seen`.
      ::syscall(SYS_futex, &posted_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<uint32_t> posted_{0};
  std::atomic<int> sleeping_{0};
};

// The process's pool lives as long as the process: calls may still be in flight at exit.
Pool& pool() {
  static Pool* p = new Pool(4);
  return *p;
}

std::atomic<const FutureEntries*> currentEntries{nullptr};

void poll(Continuation& c, uint64_t handle) {
  auto* fn = c.kind == FutureKind::buffer ? c.entries->pollBuffer : c.entries->pollU64;
  fn(c.future, &continuationCallback, handle);
}

void freeFuture(Continuation& c) {
  (c.kind == FutureKind::buffer ? c.entries->freeBuffer : c.entries->freeU64)(c.future);
}

void complete(const std::shared_ptr<Continuation>& c) {
  CallStatus status{};
  ByteBuffer value{};
  uint64_t handle = 0;
  if (c->kind == FutureKind::buffer) {
    value = c->entries->completeBuffer(c->future, &status);
  } else {
    handle = c->entries->completeU64(c->future, &status);
  }
  std::optional<Failure> failure;
  auto capture = [&](auto&& step) {
    try {
      step();
    } catch (const CoreError& e) {
      failure.emplace(e);
    } catch (const BridgeInternalError& e) {
      failure.emplace(e);
    }
  };
  // A failing status becomes the failure without a throw: errors are ordinary results here.
  switch (status.code) {
    case BRIDGE_STATUS_OK:
      capture([&] { c->lift(value, handle); });
      break;
    case BRIDGE_STATUS_ERROR:
      capture([&] { failure.emplace(lift<CoreError>(status.error)); });
      break;
    default:
      failure.emplace(statusFault(status));
  }
  freeFuture(*c);
  auto finish = std::move(c->finish);
  c->start = nullptr;
  c->lift = nullptr;
  finish(std::move(failure));
}

// Polls until the future is ready, then completes it. Returns as soon as a poll has to wait:
// the callback then posts the rest.
void pollUntilReady(const std::shared_ptr<Continuation>& c) {
  for (;;) {
    c->state.store(Continuation::polling, std::memory_order_relaxed);
    const uint64_t handle = continuationMap().insert(c);
    poll(*c, handle);
    int expected = Continuation::polling;
    if (c->state.compare_exchange_strong(expected, Continuation::waiting,
                                         std::memory_order_acq_rel)) {
      return;
    }
    if (c->code == BRIDGE_POLL_READY) break;
  }
  complete(c);
}

void resume(const std::shared_ptr<Continuation>& c) {
  if (c->code == BRIDGE_POLL_READY) return complete(c);
  pollUntilReady(c);
}

}  // namespace

const FutureEntries& coreFutureEntries() {
  static const FutureEntries entries{bridge_future_poll_buffer,  bridge_future_complete_buffer,
                                     bridge_future_free_buffer,  bridge_future_poll_u64,
                                     bridge_future_complete_u64, bridge_future_free_u64};
  return entries;
}

const FutureEntries* setFutureEntries(const FutureEntries* entries) {
  return currentEntries.exchange(entries);
}

void postToBridgePool(std::function<void()> task) { pool().post(std::move(task)); }

void continuationCallback(uint64_t continuation, int8_t poll) {
  std::optional<std::shared_ptr<Continuation>> found = continuationMap().tryRemove(continuation);
  if (!found) {
    std::printf("Vorel bridge: the continuation callback got an invalid handle %" PRIu64 "\n",
                continuation);
    std::fflush(stdout);
    return;
  }
  std::shared_ptr<Continuation> c = std::move(*found);
  c->code = poll;
  // Whoever comes second carries on: the poller if the code beat it, else this callback.
  if (c->state.exchange(Continuation::arrived, std::memory_order_acq_rel) ==
      Continuation::waiting) {
    postToBridgePool([c] { resume(c); });
  }
}

namespace detail {

void runAsync(std::function<uint64_t()> start, FutureKind kind,
              std::function<void(ByteBuffer, uint64_t)> lift,
              std::function<void(std::optional<Failure>)> finish) {
  auto c = std::make_shared<Continuation>();
  const FutureEntries* entries = currentEntries.load();
  c->entries = entries ? entries : &coreFutureEntries();
  c->kind = kind;
  c->start = std::move(start);
  c->lift = std::move(lift);
  c->finish = std::move(finish);
  postToBridgePool([c] {
    ensureContract();
    c->future = c->start();
    pollUntilReady(c);
  });
}

}  // namespace detail
}  // namespace vorel::client
