// The core's handle to its database: one writer connection whose transactions run one at a time
// on a thread of its own, and four read-only readers that serve reads side by side. Opening
// brings the schema up to date through numbered migrations counted in the database's
// user_version.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/base/error/error.h"
#include "core/base/runtime/runtime.h"
#include "core/data/store/db/connection.h"

namespace vorel::store {

// The schema version this program writes: the number of migrations.
inline constexpr int64_t kSchemaVersion = 39;

// Per-connection settings: foreign keys on, synchronous NORMAL, a 5 s busy timeout, a 2 GiB
// memory map and a page cache of cache_kib kibibytes. The store's readers then turn the memory
// map off.
Result<void> configure(Connection& conn, int64_t cache_kib);

// Brings the database on conn to the newest version of `scripts` (script k is migration k), each
// migration in its own transaction. A database at or above that version is left alone. On
// failure the failing migration is rolled back and user_version names the last one applied.
Result<void> migrate(Connection& conn, std::span<const std::string_view> scripts);

namespace detail {

// A connection behind its own lock. A closure that ends by an exception marks it poisoned; the
// mark is never cleared and only steers readers elsewhere.
struct Slot {
  std::mutex mutex;
  Connection conn;
  std::atomic<bool> poisoned = false;
  explicit Slot(Connection c) : conn(std::move(c)) {}
};

struct State {
  std::unique_ptr<Slot> writer;
  // Callers of write waiting for the writer.
  std::atomic<int> writer_waiting = 0;
  std::unique_ptr<Slot> readers[4];
  // A read finding every reader busy waits here for whichever is let go first, rather than in
  // line behind one reader that may be held for long.
  std::mutex freed_mutex;
  std::condition_variable freed;
  // Bulk loads holding the list's sort indexes off, and the lock that orders taking and letting
  // go around the writes that drop and make them.
  std::mutex sort_holds_mutex;
  int sort_holds = 0;
  // The one thread every transaction of the writer runs on. Run on whichever thread called, a
  // transaction freed pages another thread's transaction had allocated, in that thread's malloc
  // arena, while that thread was allocating there for other work: a long sync's writer spent
  // about a second of its held time asleep on arena locks. Last, so it stops first.
  std::unique_ptr<asio::thread_pool> writer_thread;
};

// One reader held for one read; letting it go wakes a read waiting for a reader.
class ReaderLease {
 public:
  ReaderLease(State& s, Slot& slot, std::unique_lock<std::mutex> lock)
      : state_(s), slot_(slot), lock_(std::move(lock)) {}
  ReaderLease(ReaderLease&& other) noexcept
      : state_(other.state_), slot_(other.slot_), lock_(std::move(other.lock_)) {}
  ~ReaderLease();
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Slot& slot() const { return slot_; }

 private:
  State& state_;
  Slot& slot_;
  std::unique_lock<std::mutex> lock_;
};

// The first free reader that is not poisoned, else any free one, else the first one let go.
ReaderLease take_reader(State& s);
// While set, SQLite's work on conn ends with an interrupt once *stop holds; null lets it run.
void stop_when(Connection& conn, const std::atomic<bool>* stop);
Error closure_threw(const std::exception* e);
Error read_stopped();
void rollback_if_open(Connection& conn);
Result<void> commit(Connection& conn);

}  // namespace detail

// Set by a caller that no longer wants the answer of a read it started.
using Stop = std::shared_ptr<const std::atomic<bool>>;

class Store {
 public:
  // Opens or creates the database at path and applies the missing migrations.
  static Result<Store> open(const std::filesystem::path& path);
  // The same with another migration list; for tests of the migration machinery.
  static Result<Store> open_with(const std::filesystem::path& path,
                                 std::span<const std::string_view> scripts);

  // Runs f(Connection&) on a reader and returns exactly its Result. No transaction is opened.
  // A closure that throws gives Other "internal failure: {}".
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    try {
      return read_or_throw(f);
    } catch (const std::exception& e) {
      return R(std::unexpected(detail::closure_threw(&e)));
    } catch (...) {
      return R(std::unexpected(detail::closure_threw(nullptr)));
    }
  }

  // Runs f(Connection&) on the writer inside one transaction, on the writer's thread while the
  // caller waits: committed when f succeeds, rolled back when f fails or throws, so nothing of a
  // failed closure stays. Not re-entrant. A closure that throws gives Other "internal failure: {}".
  template <class F>
  auto write(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    try {
      return write_or_throw(f);
    } catch (const std::exception& e) {
      return R(std::unexpected(detail::closure_threw(&e)));
    } catch (...) {
      return R(std::unexpected(detail::closure_threw(nullptr)));
    }
  }

  // A bulk load of new mail takes the list's sender and subject sort indexes off until the last
  // load holding them lets go, which makes them again: each batch of new mail otherwise rewrites
  // nearly every leaf of those randomly keyed indexes, for a list order nobody reads from them
  // meanwhile (a list sorted by sender sorts its mailbox's entries itself until then). Opening
  // the store makes any that a stop in between left off. Each blocks for its write.
  Result<void> hold_sort_indexes() const;
  Result<void> release_sort_indexes() const;

  // Whether another caller is waiting for the writer at this moment; for a closure that could do
  // more work in its transaction now or leave it for later.
  bool writer_wanted() const { return state_->writer_waiting.load(std::memory_order_relaxed) > 0; }

  // read and write from the blocking pool, for code running on the core runtime (the write's
  // transaction itself runs on the writer's thread). A closure that throws fails the job: Other
  // "background task failed: {}" with the exception's text.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> read_async(asio::thread_pool& pool,
                                                                    F f) const {
    // Named locals, not temporaries inside the co_await: GCC 12 may destroy those too early.
    auto job = [self = *this, f = std::move(f)]() mutable { return self.read_or_throw(f); };
    auto result = co_await runtime::run_blocking(pool, std::move(job));
    co_return result;
  }
  // The same read, given up once *stop holds: a read not yet begun never begins, and one running
  // is interrupted at SQLite's next check. Either fails with Other "the read was stopped" (or the
  // closure's own error for an interrupted statement).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> read_async(asio::thread_pool& pool, F f,
                                                                    Stop stop) const {
    auto job = [self = *this, f = std::move(f), stop = std::move(stop)]() mutable {
      return self.read_or_throw(f, stop.get());
    };
    auto result = co_await runtime::run_blocking(pool, std::move(job));
    co_return result;
  }
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> write_async(asio::thread_pool& pool,
                                                                     F f) const {
    auto job = [self = *this, f = std::move(f)]() mutable { return self.write_or_throw(f); };
    auto result = co_await runtime::run_blocking(pool, std::move(job));
    co_return result;
  }

 private:
  // read and write, but a closure's exception is passed on once the connection is safe again:
  // the reader is marked poisoned, the writer's transaction rolled back.
  template <class F>
  auto read_or_throw(F& f, const std::atomic<bool>* stop = nullptr) const
      -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    if (stopped()) return R(std::unexpected(detail::read_stopped()));
    detail::ReaderLease lease = detail::take_reader(*state_);
    detail::Slot& slot = lease.slot();
    if (stopped()) return R(std::unexpected(detail::read_stopped()));
    if (stop != nullptr) detail::stop_when(slot.conn, stop);
    try {
      R result = f(slot.conn);
      if (stop != nullptr) detail::stop_when(slot.conn, nullptr);
      return result;
    } catch (...) {
      if (stop != nullptr) detail::stop_when(slot.conn, nullptr);
      slot.poisoned = true;
      throw;
    }
  }
  template <class F>
  auto write_or_throw(F& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    state_->writer_waiting.fetch_add(1, std::memory_order_relaxed);
    // The caller waits here as it would for the lock; f runs on the writer's thread and an
    // exception it throws comes back through the future. The job owns the task, which may still
    // be returning after the caller has its result.
    auto task = std::make_shared<std::packaged_task<R()>>([&] { return transact(f); });
    auto result = task->get_future();
    asio::post(*state_->writer_thread, [task] { (*task)(); });
    return result.get();
  }
  // One transaction of f on the writer, once a caller counted in writer_waiting has its turn.
  template <class F>
  auto transact(F& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    detail::Slot& slot = *state_->writer;
    std::lock_guard lock(slot.mutex);
    state_->writer_waiting.fetch_sub(1, std::memory_order_relaxed);
    Connection& conn = slot.conn;
    if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun)
      return R(std::unexpected(std::move(begun).error()));
    std::optional<R> result;
    try {
      result.emplace(f(conn));
    } catch (...) {
      slot.poisoned = true;
      detail::rollback_if_open(conn);
      throw;
    }
    if (!*result) {
      detail::rollback_if_open(conn);
      return std::move(*result);
    }
    if (auto done = detail::commit(conn); !done) return R(std::unexpected(std::move(done).error()));
    return std::move(*result);
  }

  explicit Store(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

}  // namespace vorel::store
