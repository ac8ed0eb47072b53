/*
 * Runs callAsync and the bridge pool against a scripted future table held in memory, so each order
 * of poll, wake, completion and free can be forced and then counted. The fixture points a global
 * at its own fake core and installs the table; a call then polls from a pool thread, and the fake
 * either answers inside poll or parks the continuation until a test thread delivers it. The done
 * callback checks the completion and free counts before it fulfils the promise the test waits on.
 * A call keeps using the fake until it finishes, so a test has to wait for its calls before the
 * fixture is torn down.
 */
#include "bridge-client/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge-client/handles.h"

namespace vorel::client {
namespace {

using Bytes = std::vector<uint8_t>;

// A scripted future in place of the core's: each poll either answers inside poll (ready, or
// "poll again") or leaves the continuation for the test to wake from its own thread.
struct Script {
  int againInsidePoll = 0;  // polls answered with 1 inside poll
  int wokenLater = 0;       // then polls left pending, woken with 1 by the test
  int8_t status = 0;        // complete's status code
  Bytes payload;            // the result buffer, or the status's error buffer
  uint64_t handle = 0;      // the u64 kind's result
};

// One entry per poll goes into continuations, in order, so its size is also the number of polls
// made.
struct Future {
  Script script;
  std::vector<uint64_t> continuations;
  int completes = 0, frees = 0;
};

struct Pending {
  BridgeContinuation callback;
  uint64_t handle;
};

// Pool threads, the test's thread and a waker thread all come in here, so the state is read and
// changed under the one mutex.
class FakeCore {
 public:
  uint64_t start(Script script) {
    std::lock_guard lock(mutex);
    // Ids run 2, 4, 6 and so on, while the tests expect odd continuation handles, so a mix-up of
    // the two cannot pass unnoticed.
    const uint64_t id = next += 2;
    futures[id].script = std::move(script);
    return id;
  }

  void poll(uint64_t id, BridgeContinuation callback, uint64_t handle) {
    int8_t code;
    {
      std::lock_guard lock(mutex);
      Future& f = futures.at(id);
      f.continuations.push_back(handle);
      // The script is used up in a fixed order: codes inside poll, then parked polls, then ready.
      // With againInsidePoll 2 and wokenLater 1 the future is polled four times.
      if (f.script.againInsidePoll > 0) {
        --f.script.againInsidePoll;
        code = BRIDGE_POLL_AGAIN;
      } else if (f.script.wokenLater > 0) {
        --f.script.wokenLater;
        // Once the lock is released, a waker may deliver this entry before the poller has marked
        // its call as waiting. The poller then finds the code already arrived and polls again
        // itself.
        pending.push_back({callback, handle});
        changed.notify_all();
        return;
      } else {
        code = BRIDGE_POLL_READY;
      }
    }
    // Runs on the poller's own stack, with the mutex released. The call's state is still polling
    // at this point, so the callback only records the code and pollUntilReady goes on.
    callback(handle, code);
  }

  template <class T>
  T complete(uint64_t id, CallStatus* status, T value) {
    std::lock_guard lock(mutex);
    Future& f = futures.at(id);
    ++f.completes;
    EXPECT_EQ(f.frees, 0) << "completed after free";
    status->code = f.script.status;
    if (f.script.status != 0) {
      // With no payload the error buffer stays as the caller zeroed it, which is how the bad
      // status code case runs.
      if (!f.script.payload.empty()) status->error = bufferFromBytes(f.script.payload);
      return T{};
    }
    return value;
  }

  void free(uint64_t id) {
    std::lock_guard lock(mutex);
    // The entry stays in the map after the free, so tests can still read its counts.
    ++futures.at(id).frees;
  }

  // Wakes one pending poll with "poll again", as a core thread would. False once stopped and
  // nothing is pending.
  bool wakeOne() {
    std::unique_lock lock(mutex);
    // The wait is bounded, so a poll that never arrives gives false after 30 seconds instead of a
    // hang. A poll still pending after the stop is delivered all the same.
    if (!changed.wait_for(lock, std::chrono::seconds(30),
                          [&] { return !pending.empty() || stopped; }) ||
        pending.empty()) {
      return false;
    }
    Pending p = pending.front();
    pending.pop_front();
    // The callback must run unlocked: it posts the rest of the call to the pool, whose next poll
    // needs this mutex.
    lock.unlock();
    p.callback(p.handle, BRIDGE_POLL_AGAIN);
    return true;
  }

  Future snapshot(uint64_t id) {
    std::lock_guard lock(mutex);
    return futures.at(id);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Future> futures;
  std::deque<Pending> pending;
  bool stopped = false;
  uint64_t next = 0;
};

// The table holds plain function pointers, so its lambdas cannot capture the fixture's core and
// reach it through this global.
FakeCore* fake = nullptr;

const FutureEntries kFakeEntries{
    [](uint64_t f, BridgeContinuation c, uint64_t h) { fake->poll(f, c, h); },
    [](uint64_t f, CallStatus* s) -> ByteBuffer {
      const Bytes payload = fake->snapshot(f).script.payload;
      ByteBuffer value{};
      // The buffer is built only for status 0, since complete returns an empty value for other
      // codes and would drop it.
      if (fake->snapshot(f).script.status == 0) value = bufferFromBytes(payload);
      return fake->complete(f, s, value);
    },
    [](uint64_t f) { fake->free(f); },
    [](uint64_t f, BridgeContinuation c, uint64_t h) { fake->poll(f, c, h); },
    [](uint64_t f, CallStatus* s) -> uint64_t {
      // The snapshot is taken as an argument, so its lock is released before complete takes the
      // same non-recursive mutex.
      return fake->complete(f, s, fake->snapshot(f).script.handle);
    },
    [](uint64_t f) { fake->free(f); },
};

class ClientCallAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the table is installed, because an entry may use the pointer as soon as a call
    // can find the table.
    fake = &core;
    setFutureEntries(&kFakeEntries);
  }
  void TearDown() override {
    setFutureEntries(nullptr);
    fake = nullptr;
  }

  struct Call {
    uint64_t future = 0;
    std::future<Outcome<int64_t>> outcome;
    std::thread::id doneThread;
  };

  // Starts a call whose result is an encoded i64.
  std::shared_ptr<Call> start(Script script) {
    auto call = std::make_shared<Call>();
    // Shared because std::function needs a copyable target and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Outcome<int64_t>>>();
    call->outcome = promise->get_future();
    const uint64_t future = core.start(std::move(script));
    // Stored before the call starts, since the done callback reads it from a pool thread, possibly
    // before callAsync returns.
    call->future = future;
    callAsync<int64_t>([future] { return future; }, FutureKind::buffer,
                       [](ByteBuffer b, uint64_t) { return lift<int64_t>(b); },
                       [this, call, promise](Outcome<int64_t> outcome) {
                         // Written before set_value, so the test may read it without a lock once
                         // the future is ready.
                         call->doneThread = std::this_thread::get_id();
                         // Completed and released before the caller hears of it.
                         Future f = core.snapshot(call->future);
                         EXPECT_EQ(f.completes, 1);
                         EXPECT_EQ(f.frees, 1);
                         promise->set_value(std::move(outcome));
                       });
    return call;
  }

  static Outcome<int64_t> wait(Call& call) {
    // A lost wake-up shows up as a failed test after 30 seconds. The error returned then is only a
    // filler to end the wait. The outcome is moved out by get, so wait works once per call.
    if (call.outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the call never finished";
      return std::unexpected(BridgeInternalError(BridgeInternalError::Kind::readPastEnd));
    }
    return call.outcome.get();
  }

  FakeCore core;
};

// The eight bytes the tests expect to lift as 7; the error cases add a ninth to make the lift
// fail.
const Bytes kSeven{0, 0, 0, 0, 0, 0, 0, 7};

TEST_F(ClientCallAsync, AFutureReadyAtFirstPollUsesOneContinuation) {
  auto call = start({.payload = kSeven});
  EXPECT_EQ(wait(*call), 7);
  Future f = core.snapshot(call->future);
  EXPECT_EQ(f.continuations.size(), 1u);
  EXPECT_EQ(f.completes, 1);
  EXPECT_EQ(f.frees, 1);
  EXPECT_NE(call->doneThread, std::this_thread::get_id());
}

TEST_F(ClientCallAsync, EachWakePollsAgainWithANewContinuation) {
  auto call = start({.wokenLater = 3, .payload = kSeven});
  // wakeOne blocks until a poll is parked, so the loop needs no sleeps. Three wakes and the final
  // ready poll make four continuations.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core.wakeOne());
  EXPECT_EQ(wait(*call), 7);
  Future f = core.snapshot(call->future);
  ASSERT_EQ(f.continuations.size(), 4u);
  EXPECT_EQ(std::set<uint64_t>(f.continuations.begin(), f.continuations.end()).size(), 4u);
  for (uint64_t h : f.continuations) EXPECT_EQ(h % 2, 1u);
}

TEST_F(ClientCallAsync, ACodeDeliveredInsidePollPollsAgainAtOnce) {
  // Large enough that a driver which recursed on each code, rather than looped, would nest 100000
  // polls deep.
  auto call = start({.againInsidePoll = 100000, .payload = kSeven});
  EXPECT_EQ(wait(*call), 7);
  EXPECT_EQ(core.snapshot(call->future).continuations.size(), 100001u);
}

TEST_F(ClientCallAsync, ErrorsOfCompleteReachTheCallerAfterTheFutureIsFreed) {
  struct Case {
    const char* name;
    Script script;
    std::variant<CoreError, BridgeInternalError::Kind> failure;
  };
  // Status 1 goes through the lift of CoreError, which may itself fail; 2 and 9 go through
  // statusFault. The last case completes with status 0, and its failure is thrown by the result's
  // lift.
  const Case cases[] = {
      {"declared error",
       {.status = 1, .payload = {0, 0, 0, 2, 0, 0, 0, 4, 'g', 'o', 'n', 'e'}},
       CoreError{CoreError::NotFound{"gone"}}},
      {"unreadable error",
       {.status = 1, .payload = {0, 0, 0, 5}},
       BridgeInternalError::Kind::badEnumTag},
      {"core failure",
       {.status = 2, .payload = {'o', 'o', 'p', 's'}},
       BridgeInternalError::Kind::coreFailure},
      {"bad code", {.status = 9}, BridgeInternalError::Kind::badStatusCode},
      {"result with a byte left over",
       {.payload = {0, 0, 0, 0, 0, 0, 0, 7, 0}},
       BridgeInternalError::Kind::bytesLeftOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = start(c.script);
    Outcome<int64_t> outcome = wait(*call);
    ASSERT_FALSE(outcome.has_value());
    if (auto* expected = std::get_if<CoreError>(&c.failure)) {
      ASSERT_TRUE(std::holds_alternative<CoreError>(outcome.error()));
      EXPECT_EQ(std::get<CoreError>(outcome.error()), *expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<BridgeInternalError>(outcome.error()));
      EXPECT_EQ(kindName(std::get<BridgeInternalError>(outcome.error()).kind()),
                kindName(std::get<BridgeInternalError::Kind>(c.failure)));
    }
  }
}

TEST_F(ClientCallAsync, AHandleResultIsHandedToTheLift) {
  std::promise<Outcome<uint64_t>> promise;
  // The u64 kind takes the other three entries of the table; the lift gets 12 as its handle and a
  // zeroed buffer it ignores.
  const uint64_t future = core.start({.handle = 12});
  callAsync<uint64_t>([future] { return future; }, FutureKind::u64,
                      [](ByteBuffer, uint64_t handle) { return handle; },
                      [&](Outcome<uint64_t> outcome) { promise.set_value(outcome); });
  auto result = promise.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), 12u);
  EXPECT_EQ(core.snapshot(future).frees, 1);
}

TEST_F(ClientCallAsync, ManyCallsFromManyThreadsEachFinishOnce) {
  constexpr int kThreads = 8, kPerThread = 125;
  // Sized up front so each thread writes only its own slots and needs no lock; the joins come
  // before the slots are read.
  std::vector<std::shared_ptr<Call>> calls(kThreads * kPerThread);
  // A core thread that wakes whatever is pending while the calls run.
  std::thread waker([&] {
    while (core.wakeOne()) {
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        // The two remainders mix the paths in a cycle of six. Call 5, for example, gets two codes
        // inside poll and one later wake, so it is polled four times.
        calls[n] = start({.againInsidePoll = n % 3, .wokenLater = n % 2, .payload = kSeven});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> continuations;
  size_t polls = 0;
  for (auto& call : calls) {
    EXPECT_EQ(wait(*call), 7);
    Future f = core.snapshot(call->future);
    EXPECT_EQ(f.completes, 1);
    EXPECT_EQ(f.frees, 1);
    polls += f.continuations.size();
    continuations.insert(f.continuations.begin(), f.continuations.end());
  }
  {
    std::lock_guard lock(core.mutex);
    // Set only after the calls have been waited for, since some of them need the waker to finish.
    // The lock keeps the change from falling between the waker's check and its sleep.
    core.stopped = true;
    core.changed.notify_all();
  }
  waker.join();
  // Every poll of every call had a continuation handle of its own.
  EXPECT_EQ(continuations.size(), polls);
}

// Counts the pool's tasks as they run, and whether any ran on a thread that posted one.
struct PoolTally {
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  std::set<std::thread::id> posters;
  bool onAPoster = false;

  // `outside`: posted by a thread not of the pool, on which the task must then not run.
  void post(bool outside = true) {
    // The id is recorded before the post, so the task finds it even if it runs at once. A pool
    // thread is left out because it may rightly run the task it posted.
    if (outside) {
      std::lock_guard lock(mutex);
      posters.insert(std::this_thread::get_id());
    }
    postToBridgePool([this] {
      std::lock_guard lock(mutex);
      onAPoster |= posters.contains(std::this_thread::get_id());
      ++ran;
      // Notified while the lock is held, so a waiter cannot return and destroy the tally while
      // notify_all is still using it.
      changed.notify_all();
    });
  }
  bool waitFor(int total) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return ran >= total; });
  }
};

TEST(ClientAsyncPool, EveryTaskRunsOnceOffThePostersThreadsHoweverItIsPosted) {
  PoolTally tally;
  // One at a time, so that the pool's threads fall asleep between tasks and each post must wake
  // one: a lost wake-up hangs here.
  constexpr int kOneByOne = 2000;
  for (int i = 1; i <= kOneByOne; ++i) {
    tally.post();
    ASSERT_TRUE(tally.waitFor(i)) << "task " << i << " never ran";
  }
  // From many threads at once, and tasks that post from inside the pool.
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if ((t + i) % 2) {
          tally.post();
        } else {
          // Only the inner task is counted, so either branch adds one to the tally and the total
          // is 2000 + 8 * 500 = 6000.
          postToBridgePool([&] { tally.post(false); });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(tally.waitFor(kOneByOne + kThreads * kPerThread));
  std::lock_guard lock(tally.mutex);
  EXPECT_EQ(tally.ran, kOneByOne + kThreads * kPerThread);
  EXPECT_FALSE(tally.onAPoster);
}

TEST(ClientContinuationCallback, AnUnknownHandleWakesNothing) {
  ::testing::internal::CaptureStdout();
  // No call was registered under this handle, so the callback finds nothing to remove, prints the
  // handle and returns before it touches a call's state.
  continuationCallback(999999999999999, BRIDGE_POLL_READY);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid handle 999999999999999"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorel::client
