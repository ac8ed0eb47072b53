// Threads of the core runtime.
#include "core/base/runtime/runtime.h"
#include "core/base/runtime/first_step.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorel::runtime {

namespace {

// The sync's store steps and parsers run on many threads at once, and the allocator gives each
// thread that allocates while the others do an area of its own, which keeps what was freed in it:
// with one per thread, a first sync's memory grew by a quarter. A few areas are enough for the
// core's threads.
constexpr int kMallocArenas = 4;

std::atomic<std::size_t> started_threads = 0;

// OpenSSL frees its global state at exit by default, and with it the key that finds each thread's
// own (random generators, error queues). The process ends with threads that used it still alive
// or exiting (the pools of released runtimes stop on a thread nobody waits for, the helpers
// never stop): their state would be freed twice, or never. Left in place at exit, each thread
// frees its own when it ends. This runs before main, so before anything starts OpenSSL.
[[maybe_unused]] const bool openssl_kept_at_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Lets an executor of a Runtime's io_context find that Runtime's blocking pool.
class BlockingPoolOf : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolOf;
  static inline asio::execution_context::id id;

  explicit BlockingPoolOf(asio::execution_context& owner) : service(owner) {}
  void shutdown() override {}

  asio::io_context* io = nullptr;  // null in an io_context no Runtime owns
  asio::thread_pool* pool = nullptr;
};

// The task whose step runs on this blocking-pool thread, if any.
thread_local const void* task_on_this_pool_thread = nullptr;

// The executor of first_on_blocking_pool. Copies share `first`, which also names the task:
// whichever copy runs a function first sends it to the pool, and what the task's own step there
// schedules next (the step after a blocking job it ran in place, say) follows on the same thread
// once that step is done, without a wake-up. Anything else runs on the I/O executor, whose
// properties these are, so the task is back on the I/O threads once it waits for I/O (a strand
// that a completion reaches while the pool step still runs hands it on here as its own next step,
// so it stays on the pool thread: harmless, as it is the task's work either way).
template <class Io>
class FirstOnPool {
 public:
  using Pool = decltype(asio::require(std::declval<asio::thread_pool&>().get_executor(),
                                      asio::execution::blocking.never));

  FirstOnPool(Io io, Pool pool, std::shared_ptr<std::atomic<bool>> first)
      : io_(std::move(io)), pool_(std::move(pool)), first_(std::move(first)) {}

  template <class F>
  void execute(F&& f) const {
    const void* task = first_.get();
    if (first_->exchange(false, std::memory_order_acq_rel)) {
      asio::execution::execute(pool_, OnPool<std::decay_t<F>>{std::forward<F>(f), task});
    } else if (task_on_this_pool_thread == task) {
      // A continuation stays in this thread's own queue: it runs once this step returns.
      asio::execution::execute(asio::require(pool_, asio::execution::relationship.continuation),
                               OnPool<std::decay_t<F>>{std::forward<F>(f), task});
    } else {
      asio::execution::execute(io_, std::forward<F>(f));
    }
  }

  template <class P>
    requires asio::can_require<const Io&, P>::value
  auto require(const P& p) const {
    using Next = std::decay_t<decltype(asio::require(io_, p))>;
    return FirstOnPool<Next>(asio::require(io_, p), pool_, first_);
  }

  template <class P>
    requires asio::can_query<const Io&, P>::value
  decltype(auto) query(const P& p) const {
    return asio::query(io_, p);
  }

  friend bool operator==(const FirstOnPool& a, const FirstOnPool& b) noexcept {
    return a.io_ == b.io_ && a.first_ == b.first_;
  }
  friend bool operator!=(const FirstOnPool& a, const FirstOnPool& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class FirstOnPool;

  // A step of the task on a pool thread, marked as such while it runs.
  template <class F>
  struct OnPool {
    F f;
    const void* task;
    void operator()() {
      struct Mark {
        const void* outer;
        ~Mark() { task_on_this_pool_thread = outer; }
      } mark{std::exchange(task_on_this_pool_thread, task)};
      f();
    }
  };

  Io io_;
  Pool pool_;
  std::shared_ptr<std::atomic<bool>> first_;
};

}  // namespace

asio::any_io_executor first_on_blocking_pool(const asio::any_io_executor& io) {
  auto& context = asio::query(io, asio::execution::context);
  if (!asio::has_service<BlockingPoolOf>(context)) return io;
  const auto& of = asio::use_service<BlockingPoolOf>(context);
  if (of.io == nullptr || of.pool == nullptr) return io;
  return FirstOnPool<asio::io_context::executor_type>(
      of.io->get_executor(),
      asio::require(of.pool->get_executor(), asio::execution::blocking.never),
      std::make_shared<std::atomic<bool>>(true));
}

Runtime::Runtime(int io_threads, int blocking_threads) : work_(asio::make_work_guard(io_)) {
  static const bool arenas_capped = [] { return mallopt(M_ARENA_MAX, kMallocArenas) == 1; }();
  (void)arenas_capped;
  auto& of = asio::make_service<BlockingPoolOf>(io_);
  of.io = &io_;
  of.pool = &blocking_;
  for (int i = 0; i < blocking_threads; ++i) {
    started_threads.fetch_add(1);
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vorel-core");
      blocking_.attach();
    });
  }
  for (int i = 0; i < io_threads; ++i) {
    started_threads.fetch_add(1);
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vorel-core");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  // A thread that attaches after the stop finds the pool stopped and returns at once.
  blocking_.stop();
  for (auto& t : threads_) t.join();
}

namespace detail {

// Threads kept for the process that run for_each_on's items and Background jobs. Never destroyed:
// a job may still be queued when the process ends, and its threads only ever wait for work.
class Helpers {
 public:
  explicit Helpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      started_threads.fetch_add(1);
      std::thread([this] {
        pthread_setname_np(pthread_self(), "vorel-helper");
        work();
      }).detach();
    }
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

void post_helper(std::function<void()> job) {
  // Enough for the sync's parsers and file writers at once; a caller never waits for a free one.
  static Helpers* const helpers =
      new Helpers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16));
  helpers->post(std::move(job));
}

}  // namespace detail

std::size_t threads_started() { return started_threads.load(); }

Result<void> for_each_on(std::size_t threads, std::size_t count,
                         const std::function<Result<void>(std::size_t)>& work) {
  // Shared with the helpers' queued jobs, which may start after the call has returned; by then
  // they find it closed and leave `work` alone.
  struct Batch {
    const std::function<Result<void>(std::size_t)>& work;
    std::size_t count;
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::mutex lock;
    std::condition_variable idle;
    std::size_t active = 0;
    bool closed = false;
    std::optional<Error> first;

    void run() {
      for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
        auto done = work(i);
        if (done) continue;
        std::lock_guard guard(lock);
        if (!first) first = std::move(done).error();
        failed = true;
      }
    }
  };
  auto batch = std::make_shared<Batch>(work, count);
  const std::size_t helpers = std::min(threads, count);
  for (std::size_t t = 1; t < helpers; ++t) {
    detail::post_helper([batch] {
      {
        std::lock_guard guard(batch->lock);
        if (batch->closed) return;
        ++batch->active;
      }
      batch->run();
      std::lock_guard guard(batch->lock);
      if (--batch->active == 0) batch->idle.notify_all();
    });
  }
  batch->run();
  std::unique_lock guard(batch->lock);
  batch->closed = true;
  batch->idle.wait(guard, [&] { return batch->active == 0; });
  if (batch->first) return std::unexpected(std::move(*batch->first));
  return {};
}

}  // namespace vorel::runtime
