// The core's call machinery through its C entries: buffers, handles, futures and the front end's
// listener table, as the front end drives them.
#include "bridge/wire/runtime.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/records.h"
#include "bridge/wire/codec.h"
#include "core/base/runtime/runtime.h"

namespace vorel::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies without giving `b` back, so the caller still owns the buffer. A buffer with null data and
// an empty one both come out as empty Bytes; tests that care about the difference check `data`
// themselves.
Bytes bytes_of(ByteBuffer b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes{}; }

// The text of a failed status, with its buffer given back.
std::string failure_text(CallStatus& status) {
  // lift_string consumes the buffer, so the field is cleared next to keep the status from pointing
  // at memory already given back. The code stays as it was: a test that wants a fresh status
  // resets the whole struct.
  std::string text = lift_string(status.error);
  status.error = {};
  return text;
}

TEST(BridgeBuffers, FromBytesCopiesOrRefusesAMalformedSpan) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    std::string name;
    ByteSpan span;
    Bytes copied;
    std::string fault;  // empty: the copy succeeds
  };
  // A null pointer is accepted only with length 0: {0, nullptr} succeeds while {3, nullptr} is
  // refused. A negative length is refused even when there is data.
  const std::vector<Case> cases = {
      {"three bytes", {3, abc}, {'a', 'b', 'c'}, ""},
      {"empty with data", {0, abc}, {}, ""},
      {"empty without data", {0, nullptr}, {}, ""},
      {"negative length", {-1, abc}, {}, "negative length -1"},
      {"length without data", {3, nullptr}, {}, "has no data"},
  };
  for (const auto& c : cases) {
    CallStatus status{};
    ByteBuffer b = bridge_buffer_from_bytes(c.span, &status);
    // The refused spans must hand back a null buffer, so there is nothing to free and the loop
    // moves on once the status text has been taken.
    if (!c.fault.empty()) {
      EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE) << c.name;
      EXPECT_NE(failure_text(status).find(c.fault), std::string::npos) << c.name;
      EXPECT_EQ(b.data, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(status.code, BRIDGE_STATUS_OK) << c.name;
    // Even a copy of zero bytes has non-null data, which keeps an empty result apart from the null
    // buffer of a failure.
    ASSERT_NE(b.data, nullptr) << c.name;
    // A different address shows that the bytes were copied: the span stays the caller's and may go
    // away after the call.
    EXPECT_NE(b.data, c.span.data) << c.name;
    EXPECT_EQ(bytes_of(b), c.copied) << c.name;
    bridge_buffer_free(b, &status);
  }
}

TEST(BridgeBuffers, AllocAndReserveKeepTheBytes) {
  CallStatus status{};
  ByteBuffer b = bridge_buffer_alloc(0, &status);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
  // The size passed to reserve is counted on top of the bytes in use. Here len is 0, so room for
  // 10 is enough; below, with len 1, asking for 1000 must give at least 1001.
  b = bridge_buffer_reserve(b, 10, &status);
  ASSERT_GE(b.capacity, 10u);
  b.data[0] = 'x';
  // The writer sets len itself after filling the memory; reserve carries over only what len
  // covers.
  b.len = 1;
  b = bridge_buffer_reserve(b, 1000, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_OK);
  EXPECT_GE(b.capacity, 1001u);
  EXPECT_EQ(bytes_of(b), Bytes{'x'});
  // A refused reserve still returns a buffer the caller owns, with its bytes intact. That is why
  // the result can be assigned over `b` and is freed below like any other.
  b = bridge_buffer_reserve(b, uint64_t{1} << 40, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_EQ(bytes_of(b), Bytes{'x'});  // the buffer is left as it was
  failure_text(status);
  bridge_buffer_free(b, &status);

  status = {};
  // 2147483648 bytes, one more than a signed 32-bit length can express, so the request is refused
  // before any buffer exists and nothing has to be freed on this path.
  b = bridge_buffer_alloc(uint64_t{INT32_MAX} + 1, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_EQ(b.data, nullptr);
  failure_text(status);
  EXPECT_EQ(bridge_contract_version(), 30u);
}

TEST(BridgeStatus, EscapingFaultsAndDeclaredErrorsFillTheStatus) {
  CallStatus status{};
  // The lambda never returns normally, so its declared return type is what tells guarded which R{}
  // to give back: int64_t{} is the 0 expected below.
  int64_t r =
      guarded(&status, []() -> int64_t { throw ReadError("Invalid ThreadAction enum value: 9"); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_EQ(failure_text(status), "Invalid ThreadAction enum value: 9");

  status = {};
  // A declared error travels as an encoded record, not as text, so the test compares raw bytes
  // (0x78 is the "x") and frees the buffer directly instead of using failure_text.
  set_error(&status, CoreError{CoreError::NotFound{"x"}});
  EXPECT_EQ(status.code, BRIDGE_STATUS_ERROR);
  EXPECT_EQ(bytes_of(status.error), (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 0x78}));
  free_buffer(status.error);
}

// Lets a test block until an object is destroyed, on whichever thread that happens. Take the
// future from `gone` before the pointer is moved away. If a reference leaks, the wait never
// returns, so a leak shows as a hanging test and not as a failed check.
struct Probe {
  std::promise<void> gone;
  ~Probe() { gone.set_value(); }
};

TEST(BridgeHandles, EvenNeverZeroNeverReusedAndCounted) {
  // The count covers the whole process, so tests compare it with the value at their start and not
  // with 0.
  std::size_t live = live_handles();
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  uint64_t a = issue(ObjectKind::SignIn, object);
  uint64_t b = issue(ObjectKind::Core, std::make_shared<int>(2));
  // From here the registry holds the only strong reference, and `watch` shows exactly when it lets
  // go.
  object.reset();
  for (uint64_t h : {a, b}) {
    EXPECT_EQ(h % 2, 0u);
    EXPECT_NE(h, 0u);
  }
  EXPECT_LT(a, b);
  // The clone raises the count of `a` to two without a new number. The release below brings it to
  // one, so the object must still be alive, and the take after it brings it to zero.
  EXPECT_EQ(clone(ObjectKind::SignIn, a), a);
  EXPECT_EQ(*get_as<int>(ObjectKind::SignIn, a), 1);
  release(ObjectKind::SignIn, a);
  EXPECT_FALSE(watch.expired());
  // take_as returns the registry's reference as a temporary that dies at the end of this
  // statement, which is why `watch` has expired on the next line.
  EXPECT_EQ(*take_as<int>(ObjectKind::SignIn, a), 1);  // the last reference
  EXPECT_TRUE(watch.expired());
  release(ObjectKind::Core, b);
  EXPECT_EQ(live_handles(), live);

  // Both earlier handles are gone by now, yet the new number is still larger than `b`: a stale
  // handle can never come to mean a newer object.
  uint64_t c = issue(ObjectKind::SignIn, std::make_shared<int>(3));
  EXPECT_GT(c, b);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string fault;
  };
  // Each refused call names its fault in the ReadError. c + 1 is odd because issued handles are
  // even, so it cannot match an entry, and the take with the wrong kind must throw before it gives
  // up a reference.
  const std::vector<Case> cases = {
      {"released handle", [&] { get(ObjectKind::SignIn, a); }, "unknown SignIn handle"},
      {"never issued", [&] { clone(ObjectKind::Core, 0); }, "unknown Core handle 0"},
      {"odd handle", [&] { release(ObjectKind::Core, c + 1); }, "unknown Core handle"},
      {"another kind", [&] { take(ObjectKind::Core, c); }, "is a SignIn, not a Core"},
  };
  for (const auto& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << k.name;
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(k.fault), std::string::npos)
          << k.name << ": " << e.what();
    }
  }
  EXPECT_EQ(*get_as<int>(ObjectKind::SignIn, c), 3);  // a refused call changes nothing
  release(ObjectKind::SignIn, c);

  CallStatus status{};
  // The same fault through a C entry: no exception crosses the boundary, the return value is
  // uint64_t{} and the text lands in the status.
  EXPECT_EQ(bridge_clone_corelistener(c, &status), 0u);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_NE(failure_text(status).find("unknown CoreListener handle"), std::string::npos);
  EXPECT_EQ(live_handles(), live);
}

// A front-end continuation: records each poll code and who answered it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int8_t> codes;
  std::vector<std::thread::id> threads;

  // The core hands back the 64-bit number given to poll, here the Waiter's address. The Waiter
  // must therefore outlive every poll made with it, and the tests wait for the answer before
  // letting it go out of scope.
  static void callback(uint64_t handle, int8_t code) {
    auto* w = std::bit_cast<Waiter*>(handle);
    std::lock_guard lock(w->mutex);
    w->codes.push_back(code);
    w->threads.push_back(std::this_thread::get_id());
    // Notified under the lock on purpose: wait_for cannot return, and so the test cannot destroy
    // the Waiter, until this call is done with the condition variable.
    w->cv.notify_all();
  }
  uint64_t handle() { return std::bit_cast<uint64_t>(this); }
  // Uses the buffer entry, so it fits only futures of kind Buffer; for other kinds the tests call
  // that kind's poll with handle().
  void poll(uint64_t future) { bridge_future_poll_buffer(future, &Waiter::callback, handle()); }
  std::size_t answered() {
    std::lock_guard lock(mutex);
    return codes.size();
  }
  // Blocks until n answers have arrived and returns the n-th, counting from 1: wait_for(1) gives
  // codes[0]. It has no time limit.
  int8_t wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return codes.size() >= n; });
    return codes[n - 1];
  }
};

// A small core runtime: two threads over one io_context.
class BridgeFutures : public ::testing::Test {
 protected:
  // The work guard already exists when the threads start, so run() does not return for want of
  // work before a test has posted anything.
  BridgeFutures() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BridgeFutures() override {
    // Dropping the guard lets run() return once the remaining work is done, and the joins must
    // come before io_ is destroyed. A test that has already joined must leave threads_ empty, as
    // joining a thread twice throws.
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  static FutureResult text_result(std::string_view text) { return {.value = lower_string(text)}; }

  // A lambda coroutine keeps its captures in the closure, not in the coroutine frame, so they are
  // valid only as long as start_future holds on to `work`. Being a std::function, `work` must also
  // be copyable, hence the shared pointers and shared futures in the captures.
  uint64_t start(std::function<asio::awaitable<FutureResult>()> work,
                 std::shared_ptr<void> keep = nullptr, FutureKind kind = FutureKind::Buffer) {
    return start_future(kind, io_.get_executor(), std::move(work), std::move(keep));
  }

  // A future whose work waits for `gate` on a runtime thread, then yields the text "done".
  uint64_t start_gated(std::shared_future<void> gate, std::shared_ptr<void> keep = nullptr) {
    return start(
        [gate]() -> asio::awaitable<FutureResult> {
          // A plain blocking wait, not a suspension: cancelling cannot interrupt it, and it ties
          // up one of the two runtime threads until the gate opens.
          gate.wait();
          co_return text_result("done");
        },
        std::move(keep));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

TEST_F(BridgeFutures, FinishedBeforePollIsAnsweredInsidePollAndCompletesOnce) {
  // The kept object serves as the signal that the work is over. For the poll below to be answered
  // at once, the result must be in place before `keep` is let go.
  auto keep = std::make_shared<Probe>();
  auto kept_gone = keep->gone.get_future();
  uint64_t f = start([]() -> asio::awaitable<FutureResult> { co_return text_result("abc"); },
                     std::move(keep));
  EXPECT_EQ(f % 2, 0u);
  kept_gone.wait();  // the work has finished, so its kept object has gone

  Waiter w;
  w.poll(f);
  ASSERT_EQ(w.answered(), 1u);  // before poll returned, on this thread
  EXPECT_EQ(w.codes[0], BRIDGE_POLL_READY);
  EXPECT_EQ(w.threads[0], std::this_thread::get_id());

  CallStatus status{};
  EXPECT_EQ(lift_string(bridge_future_complete_buffer(f, &status)), "abc");
  EXPECT_EQ(status.code, BRIDGE_STATUS_OK);
  // The first complete took the value, so a second one reports cancelled with a null buffer. The
  // handle itself stays valid until it is freed; only after that is it unknown.
  ByteBuffer again = bridge_future_complete_buffer(f, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_CANCELLED);
  EXPECT_EQ(again.data, nullptr);
  bridge_future_free_buffer(f);

  status = {};
  bridge_future_complete_buffer(f, &status);  // the handle is dead now
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_NE(failure_text(status).find("unknown future handle"), std::string::npos);
}

TEST_F(BridgeFutures, EachWakeAnswersOnePollThenTheEndAnswersReady) {
  std::promise<void> open;
  uint64_t f = start_gated(open.get_future().share());
  // Each poll gets a Waiter of its own, so that a continuation answered twice shows up in its
  // count at the end. The pointers keep the addresses stable while the vector grows, which matters
  // because the core holds them as numbers.
  std::vector<std::unique_ptr<Waiter>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(std::make_unique<Waiter>());
    polls.back()->poll(f);
    EXPECT_EQ(polls.back()->answered(), 0u);  // nothing yet: the poll waits
    wake_future(f);
    EXPECT_EQ(polls.back()->wait_for(1), BRIDGE_POLL_AGAIN);
    EXPECT_EQ(polls.back()->threads[0], std::this_thread::get_id());  // the waking thread
  }
  // A wake with no poll waiting is kept for the next poll.
  wake_future(f);
  // The poll uses up the remembered wake and is answered inside the call. The next poll, `last`,
  // finds none left and waits for the real end.
  Waiter early;
  early.poll(f);
  ASSERT_EQ(early.answered(), 1u);
  EXPECT_EQ(early.codes[0], BRIDGE_POLL_AGAIN);

  Waiter last;
  last.poll(f);
  open.set_value();
  EXPECT_EQ(last.wait_for(1), BRIDGE_POLL_READY);
  CallStatus status{};
  EXPECT_EQ(lift_string(bridge_future_complete_buffer(f, &status)), "done");
  bridge_future_free_buffer(f);
  for (auto& p : polls) EXPECT_EQ(p->answered(), 1u);  // each continuation exactly once
}

TEST_F(BridgeFutures, CancelAnswersAWaitingPollAndTheResultIsGone) {
  std::promise<void> open;
  auto keep = std::make_shared<Probe>();
  auto kept_gone = keep->gone.get_future();
  uint64_t f = start_gated(open.get_future().share(), std::move(keep));
  Waiter w;
  w.poll(f);
  // Cancelling has no poll code of its own. The waiting poll is told ready, and only complete
  // reveals through the status that the call was cancelled.
  bridge_future_cancel_buffer(f);
  EXPECT_EQ(w.wait_for(1), BRIDGE_POLL_READY);

  // No lock is held while a continuation runs: this one completes from inside itself.
  static CallStatus inside;
  inside = {};
  bridge_future_poll_buffer(
      f, [](uint64_t future, int8_t) { bridge_future_complete_buffer(future, &inside); }, f);
  EXPECT_EQ(inside.code, BRIDGE_STATUS_CANCELLED);

  // Until now the work has been blocked on the gate. It ends after the cancel with the text
  // "done", and the complete below shows that this late value is not delivered.
  open.set_value();
  kept_gone.wait();  // kept until the work ended, though cancelled
  CallStatus status{};
  bridge_future_complete_buffer(f, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_CANCELLED);
  bridge_future_free_buffer(f);
}

TEST_F(BridgeFutures, ErrorsAndFailuresOfTheWorkReachTheStatus) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<FutureResult>()> work;
    int8_t code;
    Bytes error;
  };
  // The co_return after the throw is never reached, but it is what makes that lambda a coroutine.
  // Without it the exception would leave the call to work() itself and not the awaited work.
  const std::vector<Case> cases = {
      {"declared error",
       []() -> asio::awaitable<FutureResult> {
         co_return FutureResult{.code = 1, .error = lower(CoreError{CoreError::NotFound{"x"}})};
       },
       BRIDGE_STATUS_ERROR, Bytes{0, 0, 0, 2, 0, 0, 0, 1, 0x78}},
      {"exception",
       []() -> asio::awaitable<FutureResult> {
         throw std::runtime_error("disk full");
         co_return FutureResult{};
       },
       BRIDGE_STATUS_FAILURE, Bytes{'d', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'}},
      {"failure without text",
       []() -> asio::awaitable<FutureResult> { co_return FutureResult{.code = 2}; },
       BRIDGE_STATUS_FAILURE, Bytes{}},
  };
  for (const auto& c : cases) {
    uint64_t f = start(c.work);
    Waiter w;
    w.poll(f);
    ASSERT_EQ(w.wait_for(1), BRIDGE_POLL_READY) << c.name;
    CallStatus status{};
    ByteBuffer value = bridge_future_complete_buffer(f, &status);
    EXPECT_EQ(value.data, nullptr) << c.name;
    EXPECT_EQ(status.code, c.code) << c.name;
    // Checked apart from the bytes, since bytes_of would hide a null pointer: a failure whose work
    // left `error` unset must still reach the front end as a real, empty buffer.
    EXPECT_NE(status.error.data, nullptr) << c.name;
    EXPECT_EQ(bytes_of(status.error), c.error) << c.name;
    free_buffer(status.error);
    bridge_future_free_buffer(f);
  }

  // An entry that cannot start its work answers with a future that has already failed.
  uint64_t f = failed_future(FutureKind::Buffer, "unknown Core handle 4");
  Waiter w;
  w.poll(f);
  // No work runs for such a future, so the very first poll is answered before it returns.
  ASSERT_EQ(w.answered(), 1u);
  CallStatus status{};
  bridge_future_complete_buffer(f, &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_EQ(failure_text(status), "unknown Core handle 4");
  bridge_future_free_buffer(f);
}

TEST_F(BridgeFutures, FreeWhileRunningDropsTheWorkAndWhatItHolds) {
  auto held = std::make_shared<Probe>();
  auto keep = std::make_shared<Probe>();
  auto held_gone = held->gone.get_future();
  auto kept_gone = keep->gone.get_future();
  std::promise<void> waiting;
  // Taken before the future is started, so the final comparison also proves that the future's own
  // handle has gone.
  std::size_t live = live_handles();
  // `held` is moved into the closure and `keep` into the future, leaving the test no reference to
  // either. Both waits at the end can only return once the runtime has dropped them.
  uint64_t f = start(
      [held = std::move(held), &waiting]() -> asio::awaitable<FutureResult> {
        // An expiry at the end of the clock's range never comes, so cancellation is the only way
        // out of the wait below.
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        waiting.set_value();
        co_await never.async_wait(asio::use_awaitable);
        co_return text_result("never");
      },
      std::move(keep));
  // Makes sure the work has begun before it is freed. The signal is given just ahead of the
  // suspension, so the free may arrive slightly earlier than the wait and must still take effect
  // there.
  waiting.get_future().wait();
  Waiter w;
  w.poll(f);
  bridge_future_free_buffer(f);
  EXPECT_EQ(w.wait_for(1), BRIDGE_POLL_READY);  // the poll is answered once all the same
  kept_gone.wait();
  held_gone.wait();
  EXPECT_EQ(live_handles(), live);
}

TEST_F(BridgeFutures, EveryKindHandsItsValueOver) {
  struct Case {
    FutureKind kind;
    // The value as it sits in FutureResult::handle. Signed values are sign-extended: uint64_t(-3)
    // ends in the byte 0xFD, which read as int8_t is -3 again. Floats contribute their bit
    // pattern, the 32-bit one in the low half.
    uint64_t bits;
    std::function<bool(uint64_t f, CallStatus*)> completes;
  };
  // The values are too big for a narrower or wrongly signed type: 200 does not fit int8_t, 993
  // does not fit 8 bits, 70000 does not fit 16 and 1 << 40 does not fit 32. Void has no value to
  // compare, so only its status counts.
  const std::vector<Case> cases = {
      {FutureKind::U8, 200, [](auto f, auto s) { return bridge_future_complete_u8(f, s) == 200; }},
      {FutureKind::I8, uint64_t(-3),
       [](auto f, auto s) { return bridge_future_complete_i8(f, s) == -3; }},
      {FutureKind::U16, 993,
       [](auto f, auto s) { return bridge_future_complete_u16(f, s) == 993; }},
      {FutureKind::I16, uint64_t(-300),
       [](auto f, auto s) { return bridge_future_complete_i16(f, s) == -300; }},
      {FutureKind::U32, 70000,
       [](auto f, auto s) { return bridge_future_complete_u32(f, s) == 70000u; }},
      {FutureKind::I32, uint64_t(-70000),
       [](auto f, auto s) { return bridge_future_complete_i32(f, s) == -70000; }},
      {FutureKind::U64, 1ull << 40,
       [](auto f, auto s) { return bridge_future_complete_u64(f, s) == 1ull << 40; }},
      {FutureKind::I64, uint64_t(-5),
       [](auto f, auto s) { return bridge_future_complete_i64(f, s) == -5; }},
      {FutureKind::F32, std::bit_cast<uint32_t>(2.5f),
       [](auto f, auto s) { return bridge_future_complete_f32(f, s) == 2.5f; }},
      {FutureKind::F64, std::bit_cast<uint64_t>(2.5),
       [](auto f, auto s) { return bridge_future_complete_f64(f, s) == 2.5; }},
      {FutureKind::Void, 0,
       [](auto f, auto s) {
         bridge_future_complete_void(f, s);
         return true;
       }},
  };
  // This table and `frees` run parallel to `cases`, with one index for all three. A new kind needs
  // its entry at the same position in each.
  const std::vector<void (*)(uint64_t, BridgeContinuation, uint64_t)> polls = {
      bridge_future_poll_u8,  bridge_future_poll_i8,  bridge_future_poll_u16,
      bridge_future_poll_i16, bridge_future_poll_u32, bridge_future_poll_i32,
      bridge_future_poll_u64, bridge_future_poll_i64, bridge_future_poll_f32,
      bridge_future_poll_f64, bridge_future_poll_void};
  const std::vector<void (*)(uint64_t)> frees = {
      bridge_future_free_u8,  bridge_future_free_i8,  bridge_future_free_u16,
      bridge_future_free_i16, bridge_future_free_u32, bridge_future_free_i32,
      bridge_future_free_u64, bridge_future_free_i64, bridge_future_free_f32,
      bridge_future_free_f64, bridge_future_free_void};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    uint64_t bits = cases[i].bits;
    uint64_t f =
        start([bits]() -> asio::awaitable<FutureResult> { co_return FutureResult{.handle = bits}; },
              nullptr, cases[i].kind);
    Waiter w;
    polls[i](f, &Waiter::callback, w.handle());
    ASSERT_EQ(w.wait_for(1), BRIDGE_POLL_READY) << i;
    CallStatus status{};
    EXPECT_TRUE(cases[i].completes(f, &status)) << i;
    EXPECT_EQ(status.code, BRIDGE_STATUS_OK) << i;
    frees[i](f);
  }

  // A future is reached only through the entries of its own kind.
  uint64_t f = start([]() -> asio::awaitable<FutureResult> { co_return FutureResult{}; });
  CallStatus status{};
  // The refusal leaves the future untouched: it can still be polled and freed through the buffer
  // entries below.
  bridge_future_complete_u64(f, &status);
  EXPECT_NE(failure_text(status).find("is of kind buffer, not u64"), std::string::npos);
  Waiter w;
  w.poll(f);
  // Waits so that the continuation has run before `w` goes out of scope.
  w.wait_for(1);
  bridge_future_free_buffer(f);
}

TEST_F(BridgeFutures, AnObjectResultNobodyTakesIsGivenBack) {
  std::size_t live = live_handles();
  auto object = std::make_shared<Probe>();
  auto gone = object->gone.get_future();
  // The object is moved in, so the registry's reference is the only one and `gone` fires as soon
  // as the handle is released.
  uint64_t sign_in = issue(ObjectKind::SignIn, std::move(object));
  uint64_t f = start(
      [sign_in]() -> asio::awaitable<FutureResult> { co_return FutureResult{.handle = sign_in}; },
      nullptr, FutureKind::U64);
  Waiter w;
  bridge_future_poll_u64(f, &Waiter::callback, w.handle());
  w.wait_for(1);
  // Freed without a complete: the result is ready but untaken, so freeing the future must also
  // release the SignIn handle stored in it.
  bridge_future_free_u64(f);
  gone.wait();
  EXPECT_EQ(live_handles(), live);
}

// The front end's side of 1,000 calls from 8 threads, some cancelled: every call is answered,
// every buffer and handle given back once.
TEST_F(BridgeFutures, ManyCallsFromManyThreadsAllEndAndGiveEverythingBack) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 125;
  std::size_t live = live_handles();
  std::atomic<int> kept{0};
  struct Kept {
    std::atomic<int>* count;
    ~Kept() { --*count; }
  };
  std::atomic<int> values{0}, failures{0}, cancelled{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Numbers every call uniquely from 0 to 999. The number decides its fate: multiples of 7
        // are cancelled, multiples of 5 throw, and multiples of 3 get an extra wake.
        int n = t * kCalls + i;
        ++kept;
        uint64_t f = start(
            [n]() -> asio::awaitable<FutureResult> {
              // Suspends once, so that the cancels, wakes and polls of the calling thread can fall
              // before, during or after the work.
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              if (n % 5 == 0) throw std::runtime_error("failed " + std::to_string(n));
              co_return text_result(std::to_string(n));
            },
            std::make_shared<Kept>(&kept));
        if (n % 7 == 0) bridge_future_cancel_buffer(f);
        // The front end's usual loop: poll, and poll again for as long as the answer is "again".
        // Each round has its own Waiter, and waiting for its answer before the round ends keeps
        // the address valid for the callback.
        for (int8_t code = BRIDGE_POLL_AGAIN; code != BRIDGE_POLL_READY;) {
          Waiter w;
          w.poll(f);
          if (n % 3 == 0) wake_future(f);
          code = w.wait_for(1);
        }
        CallStatus status{};
        ByteBuffer value = bridge_future_complete_buffer(f, &status);
        if (status.code == BRIDGE_STATUS_OK) {
          // lift_string also gives the value's buffer back; failure_text does the same for the
          // error on the other path.
          EXPECT_EQ(lift_string(value), std::to_string(n));
          ++values;
        } else if (status.code == BRIDGE_STATUS_FAILURE) {
          EXPECT_EQ(failure_text(status), "failed " + std::to_string(n));
          ++failures;
        } else {
          EXPECT_EQ(status.code, BRIDGE_STATUS_CANCELLED);
          ++cancelled;
        }
        bridge_future_free_buffer(f);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(values + failures + cancelled, kThreads * kCalls);
  // The multiples of 7 from 0 to 994 are 143. The count is exact because a cancel wins even when
  // the result is already there, and over a failure too: call 35 counts as cancelled. That leaves
  // 171 failures and 686 values.
  EXPECT_EQ(cancelled, 143);  // every seventh call
  EXPECT_EQ(live_handles(), live);
  // A cancelled future's work may still be running after its handle was freed, so `kept` is
  // certain only once the runtime threads have finished.
  guard_.reset();  // let the runtime drain, so that the last kept objects go
  for (auto& t : threads_) t.join();
  // Emptied so that the fixture's destructor does not join the same threads again.
  threads_.clear();
  EXPECT_EQ(kept, 0);
}

// A future on a core runtime: its first step takes the blocking pool; once it waits for I/O it
// runs on the I/O threads, and freeing the future still ends work that waits on a timer there.
TEST(BridgeFuturesOnARuntime, TheWorkStartsOnTheBlockingPoolAndFreeStillEndsIt) {
  runtime::Runtime rt(2, 2);
  // Each flag starts at the opposite of what the test expects, so a step that never ran cannot
  // pass.
  struct Where {
    std::atomic<bool> first_on_pool{false}, first_on_io{true}, later_on_runtime{false};
  } where;
  std::promise<void> waiting;
  auto held = std::make_shared<Probe>();
  auto held_gone = held->gone.get_future();
  std::size_t live = live_handles();
  // The executor passed in is that of the I/O threads, yet the first step is expected on the
  // blocking pool: the move is start_future's doing, not the caller's.
  uint64_t f = start_future(
      FutureKind::Buffer, rt.io().get_executor(),
      [&, held = std::move(held)]() -> asio::awaitable<FutureResult> {
        where.first_on_pool = rt.blocking().get_executor().running_in_this_thread();
        where.first_on_io = rt.io().get_executor().running_in_this_thread();
        // A short real wait forces one suspension and resumption, after which the work may be on
        // another thread.
        asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await soon.async_wait(asio::use_awaitable);
        // Usually the I/O threads; the pool when the timer beat the first step's return.
        where.later_on_runtime = rt.io().get_executor().running_in_this_thread() ||
                                 rt.blocking().get_executor().running_in_this_thread();
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        waiting.set_value();
        co_await never.async_wait(asio::use_awaitable);
        co_return FutureResult{.value = lower_string("never")};
      },
      nullptr);
  // The flags are written before this signal, so they can be read safely after it.
  waiting.get_future().wait();
  EXPECT_TRUE(where.first_on_pool);
  EXPECT_FALSE(where.first_on_io);
  EXPECT_TRUE(where.later_on_runtime);
  Waiter w;
  w.poll(f);
  bridge_future_free_buffer(f);
  EXPECT_EQ(w.wait_for(1), BRIDGE_POLL_READY);
  // The work refers to `where` and `waiting` on this stack. Waiting for its closure to be
  // destroyed ensures it is finished before they go out of scope.
  held_gone.wait();
  EXPECT_EQ(live_handles(), live);
}

// A front-end listener table that records what the core called.
struct FrontEnd {
  // All state is static because the table's functions are plain pointers that receive only a
  // handle, never an object.
  static inline std::mutex mutex;
  static inline std::vector<std::string> calls;
  static inline Bytes last_event;
  static inline int8_t answer = BRIDGE_STATUS_OK;
  // Odd, as front-end handles are, and the same for every clone, so a test can recognise it.
  static inline uint64_t next_clone = 101;

  static void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  static void free(uint64_t h) { record("free " + std::to_string(h)); }
  static uint64_t clone(uint64_t h) {
    record("clone " + std::to_string(h));
    return next_clone;
  }
  static void on_event(uint64_t h, ByteBuffer event, void* ret, CallStatus* status) {
    record("on_event " + std::to_string(h));
    // `ret` must be a real address even though on_event returns nothing, and the status must
    // arrive as OK, because a front end writes to it only when it fails.
    EXPECT_NE(ret, nullptr);
    EXPECT_EQ(status->code, BRIDGE_STATUS_OK);
    // The event's buffer belongs to the front end from here on, so its bytes are copied out before
    // it is given back.
    last_event = bytes_of(event);
    CallStatus ignored{};
    bridge_buffer_free(event, &ignored);
    if (answer == BRIDGE_STATUS_OK) return;
    status->code = answer;
    const char text[] = "cannot read the event";
    // The error text goes into a buffer from the core's own allocator, since the core is the one
    // to give it back. sizeof text - 1 leaves out the terminating zero.
    status->error = bridge_buffer_from_bytes(
        ByteSpan{sizeof text - 1, reinterpret_cast<const uint8_t*>(text)}, &ignored);
  }
  // Also clears the record of earlier calls and the chosen answer, so fetch the table at the start
  // of a test. The table itself is static and outlives any test that registers it.
  static const CoreListenerCallbacks* table() {
    static const CoreListenerCallbacks t{&FrontEnd::free, &FrontEnd::clone, &FrontEnd::on_event};
    calls.clear();
    answer = BRIDGE_STATUS_OK;
    return &t;
  }
};

TEST(BridgeListeners, AFrontEndListenerIsCalledThroughItsTable) {
  bridge_init_callbacks_corelistener(FrontEnd::table());
  {
    // 5 is odd, so this makes a proxy; lifting alone calls nothing in the table, which is why the
    // first recorded call is on_event.
    auto listener = lift_core_listener(5);
    listener->on_event(CoreEvent{CoreEvent::SyncStarted{7}});
    EXPECT_EQ(FrontEnd::last_event, (Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
    // A front end that cannot read an event gets it logged; the core goes on.
    for (int8_t answer : {BRIDGE_STATUS_ERROR, BRIDGE_STATUS_FAILURE}) {
      FrontEnd::answer = answer;
      listener->on_event(CoreEvent{CoreEvent::ListsChanged{}});
    }
    // For a proxy the core issues no handle of its own but asks the front end for a clone of 5.
    // The resulting 101 is the front end's to give back, so the record below holds only the
    // proxy's own "free 5", made when the block ends.
    EXPECT_EQ(lower_core_listener(listener), 101u);
  }
  EXPECT_EQ(FrontEnd::calls, (std::vector<std::string>{"on_event 5", "on_event 5", "on_event 5",
                                                       "clone 5", "free 5"}));
}

TEST(BridgeListeners, ACoreListenerIsReachedByItsEvenHandle) {
  struct Recorder : CoreListener {
    std::vector<CoreEvent> events;
    void on_event(const CoreEvent& e) override { events.push_back(e); }
  };
  std::size_t live = live_handles();
  auto recorder = std::make_shared<Recorder>();
  // The pointer converts to shared_ptr<CoreListener> on the way in. The registry stores it as void
  // and later casts it back to that interface, so it must not be issued as a Recorder.
  uint64_t h = lower_core_listener(recorder);
  EXPECT_EQ(h % 2, 0u);
  CallStatus status{};
  // A call through the C entry uses up one reference, so the front end clones first: the count
  // goes to two here and back to one after the call, and `h` stays usable.
  EXPECT_EQ(bridge_clone_corelistener(h, &status), h);
  bridge_call_corelistener_on_event(h, lower(CoreEvent{CoreEvent::SyncStarted{3}}), &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_OK);
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0], CoreEvent{CoreEvent::SyncStarted{3}});

  // An event that cannot be read is refused, and the clone is consumed all the same.
  EXPECT_EQ(bridge_clone_corelistener(h, &status), h);
  // The entry takes the handle's reference before it reads the event, so a malformed event costs
  // the clone but never reaches the recorder.
  bridge_call_corelistener_on_event(h, make_buffer(Bytes{0, 0, 0, 1, 9}), &status);
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  EXPECT_NE(failure_text(status).find("left over"), std::string::npos);
  EXPECT_EQ(recorder->events.size(), 1u);

  // Lifting an even handle consumes its reference and yields the very object that was lowered. The
  // count drops to zero, so the call below finds the handle unknown and frees the event buffer
  // itself.
  EXPECT_EQ(lift_core_listener(h), recorder);  // the last reference comes back
  EXPECT_EQ(live_handles(), live);
  status = {};
  bridge_call_corelistener_on_event(h, lower(CoreEvent{CoreEvent::ListsChanged{}}), &status);
  EXPECT_NE(failure_text(status).find("unknown CoreListener handle"), std::string::npos);
}

TEST(BridgeListenersDeathTest, CallingTheFrontEndBeforeItsTableIsRegisteredStops) {
  // The statement runs in a child process, so unregistering the table there leaves this process as
  // it was. Registering null undoes any earlier registration; lifting 3 still works, as the proxy
  // only stores the number, and the stop comes from on_event asking for the table.
  EXPECT_DEATH(
      {
        bridge_init_callbacks_corelistener(nullptr);
        lift_core_listener(3)->on_event(CoreEvent{CoreEvent::ListsChanged{}});
      },
      "CoreListener was called before its callback table was registered");
}

}  // namespace
}  // namespace vorel::bridge
