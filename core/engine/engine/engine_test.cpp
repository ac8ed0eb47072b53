// The engine's clock, wake-ups and worker loop on virtual time, without a mail server.
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, for at most a few seconds of real time.
template <class F>
bool holds_soon(F done) {
  // 500 tries of 10 ms make about 5 s. The last check after the loop covers a condition that came
  // true during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(EngineClock, ASignalEndsAWaitAndKeepsOnePermit) {
  asio::io_context io;
  runtime::VirtualClock clock;
  runtime::Signal signal;
  signal.notify();
  signal.notify();  // permits do not add up
  // Nobody advances the virtual clock here, so only the stored permit can end this wait. It also
  // uses the permit up, which the second half of the test depends on.
  EXPECT_TRUE(testing::run_sync(io, clock.wait(10s, &signal)));
  // Nothing stored now: the wait runs until the clock passes its end.
  bool ended = false, woken = true;
  // The second wait is spawned rather than run to its end, so the test can move the clock while it
  // is pending. `woken` starts as true so that the false expected later must have come from the
  // wait.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        woken = co_await clock.wait(10s, &signal);
        ended = true;
      },
      asio::detached);
  // An io_context that has run out of work counts as stopped, and poll would do nothing without a
  // restart.
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);
  // next_due is the time left until the earliest wait ends, not a point on the clock.
  EXPECT_EQ(clock.next_due(), 10s);
  clock.advance(9s);
  io.poll();
  EXPECT_FALSE(ended);
  // 9 s and 1 s add up to exactly the 10 s asked for: reaching the end is enough, it need not be
  // passed.
  clock.advance(1s);
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(woken);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(EngineClock, BackoffDoublesUpTo256Seconds) {
  Backoff b;
  std::vector<long> got;
  // Ten calls go past the cap: the eighth gives 256 and the ninth and tenth stay there.
  for (int i = 0; i < 10; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 256, 256}));
  b.reset();
  EXPECT_EQ(b.next(), 2s);
}

class EngineWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    // The work guard keeps run() from returning while no handler is pending, as before the first
    // account is started.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The runner is joined before the members are destroyed; a std::thread destroyed while still
    // joinable would terminate the program.
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  model::Account add(model::AccountKind kind, std::string host, uint16_t port) {
    store::accounts::NewAccount n;
    n.kind = kind;
    n.address = "someone@example.com";
    n.username = "someone";
    n.imap_host = std::move(host);
    n.imap_port = port;
    return vorel_->store()
        .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
        .value();
  }

  std::shared_ptr<Engine> start() {
    Options options;
    options.context = context_;
    // So long a delay keeps the clean-up from running in these tests. Its wait still counts in
    // clock_->waiting(), which is why the numbers expected there are one higher than the tasks
    // alone.
    options.blob_collection_delay = std::chrono::seconds(1'000'000);
    auto engine = Engine::start(
        *vorel_,
        [this](const Event& e) {
          // The listener is called on whichever thread raises the event, so the list is locked
          // here and in count().
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        io_.get_executor(), pool_, options);
    // The error text is read only if the check fails, so a successful start never asks for an
    // error it lacks. After a failure the caller gets a null pointer and its own ASSERT stops the
    // test.
    EXPECT_TRUE(engine) << engine.error().text();
    return engine.value_or(nullptr);
  }

  template <class T>
  size_t count() {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const Event& e) { return std::holds_alternative<T>(e); });
  }

  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::thread runner_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(EngineWorker, AFailingRoundBacksOffTwoToTwoHundredFiftySixSeconds) {
  // A Microsoft 365 account with no token in the keychain: a worker without an IDLE watcher
  // whose every round fails at its first request.
  add(model::AccountKind::Graph, "", 0);
  auto engine = start();
  ASSERT_TRUE(engine);
  for (long expected : {2, 4, 8, 16, 32, 64, 128, 256, 256}) {
    // The clock may move only once the worker is waiting. Advanced too early, the back-off would
    // start from the later time and not end with the advance below.
    ASSERT_TRUE(holds_soon([&] { return clock_->next_due() == std::chrono::seconds(expected); }))
        << "waiting for the " << expected << " s back-off";
    // The worker raises SyncFailed before it begins its back-off, so the count is settled once
    // that wait is visible.
    size_t failures = count<event::SyncFailed>();
    clock_->advance(std::chrono::seconds(expected));
    ASSERT_TRUE(holds_soon([&] { return count<event::SyncFailed>() == failures + 1; }));
  }
  // A wake-up ends the back-off at once without resetting it.
  auto account = engine->wake_of(model::AccountId{1});
  ASSERT_TRUE(account);
  size_t failures = count<event::SyncFailed>();
  // This makes sure the wake-up meets a worker already in its back-off, with the clock standing
  // still, so that only the signal can start the next round.
  ASSERT_TRUE(holds_soon([&] { return clock_->next_due() == 256s; }));
  engine->wake(model::AccountId{1});
  ASSERT_TRUE(holds_soon([&] { return count<event::SyncFailed>() == failures + 1; }));
  // Had the wake-up reset the back-off, the next wait would be 2 s.
  EXPECT_TRUE(holds_soon([&] { return clock_->next_due() == 256s; }));
}

TEST(EngineStart, AFailedStartLeavesNothingRunning) {
  testing::TempDir dir;
  auto vorel = root::Vorel::open(dir / "data").value();
  // With its table renamed, reading the accounts fails, which is the first thing start does.
  ASSERT_TRUE(vorel.store().write(
      [](store::Connection& c) { return c.execute_batch("ALTER TABLE account RENAME TO gone"); }));
  asio::io_context io;
  asio::thread_pool pool(1);
  bool heard = false;
  bool calendars = false;
  Options options;
  options.context = testing::test_context();
  options.start_calendars = [&](root::Vorel, Listener, asio::any_io_executor) {
    calendars = true;
    return std::shared_ptr<CalendarScheduler>();
  };
  auto engine = Engine::start(
      vorel, [&](const Event&) { heard = true; }, io.get_executor(), pool, options);
  ASSERT_FALSE(engine);
  EXPECT_FALSE(calendars);
  EXPECT_EQ(engine.error().kind(), Error::Kind::Database);
  // poll returns the number of handlers it ran, so zero shows that nothing was queued on the
  // runtime.
  EXPECT_EQ(io.poll(), 0u);  // no worker, watcher or clean-up was spawned
  // Joining the pool lets any scan that was posted finish first, so the listener check below
  // cannot pass merely by being early.
  pool.join();
  EXPECT_FALSE(heard);
}

TEST(EngineStart, CalendarsStartWithTheEngineAndSyncWithSyncNow) {
  struct Calendars : CalendarScheduler {
    std::atomic<int> syncs = 0;
    void sync_all() override { ++syncs; }
  };
  testing::TempDir dir;
  auto vorel = root::Vorel::open(dir / "data").value();
  // This context is never run; the calendar calls tested here are made directly on the test's
  // thread.
  asio::io_context io;
  asio::thread_pool pool(1);
  auto calendars = std::make_shared<Calendars>();
  int started = 0;
  Options options;
  options.context = testing::test_context();
  options.start_calendars = [&](root::Vorel, Listener listener, asio::any_io_executor) {
    ++started;
    EXPECT_TRUE(listener);
    return calendars;
  };
  auto engine = Engine::start(
      vorel, [](const Event&) {}, io.get_executor(), pool, options);
  ASSERT_TRUE(engine);
  EXPECT_EQ(started, 1);
  // Starting the scheduler does not by itself ask for a sync; only sync_now does.
  EXPECT_EQ(calendars->syncs, 0);
  (*engine)->sync_now();
  EXPECT_EQ(calendars->syncs, 1);
  io.stop();
  pool.join();
}

TEST_F(EngineWorker, AnAccountWithoutAServerGetsNoWorker) {
  auto bare = add(model::AccountKind::Imap, "", 993);
  auto engine = start();
  ASSERT_TRUE(engine);
  // spawn returns before it registers a handle, so a null handle shows that neither worker nor
  // watcher was started.
  EXPECT_EQ(engine->wake_of(bare.id), nullptr);
  engine->wake(bare.id);  // ignored
}

TEST_F(EngineWorker, ARemovedAccountEndsItsWorker) {
  auto account = add(model::AccountKind::Graph, "", 0);
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(holds_soon([&] { return count<event::SyncFailed>() == 1; }));
  ASSERT_TRUE(vorel_->store().write(
      [&](store::Connection& c) { return store::accounts::delete_account(c, account.id); }));
  // The clock does not move in this test, so only this wake-up can end the back-off. The worker
  // then reads the account, finds it gone and removes its own handle, which the next check looks
  // for.
  engine->wake(account.id);
  EXPECT_TRUE(holds_soon([&] { return engine->wake_of(account.id) == nullptr; }));
  // The account is read before each round, so the deleted one gets no second round and no second
  // failure.
  EXPECT_EQ(count<event::SyncFailed>(), 1u);
}

// A TCP listener on loopback that counts connections and closes each at once.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
    // tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The count goes up before the socket is closed, so a client that has seen the hang-up
        // finds its connection already counted.
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept return an error on Linux, which ends the loop;
    // without that this join would wait for ever.
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

TEST_F(EngineWorker, TheIdleWatcherFollowsItsAccountAndEndsWithIt) {
  CountingListener old_server, new_server;
  auto account = add(model::AccountKind::Imap, "127.0.0.1", old_server.port());
  ASSERT_TRUE(secrets::set_password(*context_->secrets, account.secret_ref, "pw"));
  auto engine = start();
  ASSERT_TRUE(engine);
  // Worker and watcher both fail against a server that hangs up, and back off.
  ASSERT_TRUE(holds_soon([&] { return old_server.accepted() >= 2 && clock_->waiting() == 3; }));

  // The account moves: the watcher's next attempt goes to the new server only.
  ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute("UPDATE account SET imap_port = ?2 WHERE id = ?1", account.id.value,
                        int64_t{new_server.port()}));
    return {};
  }));
  int before = old_server.accepted();
  // Both tasks are in their first back-off of 2 s, so this one step releases them together, and
  // each reads the moved account before it connects.
  clock_->advance(2s);
  ASSERT_TRUE(holds_soon([&] { return new_server.accepted() >= 2; }));
  EXPECT_EQ(old_server.accepted(), before);

  // Removed: worker and watcher both end, leaving only the clean-up's wait.
  ASSERT_TRUE(vorel_->store().write(
      [&](store::Connection& c) { return store::accounts::delete_account(c, account.id); }));
  engine->wake(account.id);
  // The wake-up reaches only the worker. The watcher ignores it and must wait out its second
  // back-off of 4 s, which these 10 s cover.
  clock_->advance(10s);
  EXPECT_TRUE(holds_soon([&] { return clock_->waiting() == 1; }));
  int after = new_server.accepted();
  clock_->advance(600s);
  // A sleep in real time gives a stray connection the chance to arrive; the virtual clock alone
  // would prove nothing about the socket.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(new_server.accepted(), after);
}

// A token endpoint on loopback that holds its answer until told to give it (or 10 s pass), so a
// test can look at the caller while the refresh is under way.
class HeldTokenEndpoint {
 public:
  HeldTokenEndpoint() : port_(listen()) {
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The form is small; the request is whole once its body has arrived.
      for (;;) {
        auto end = request.find("\r\n\r\n");
        auto length = request.find("Content-Length: ");
        // The 4 is the blank line after the headers and the 16 the length of "Content-Length: ".
        // With the blank line found at 150 and a body of 40 bytes, reading stops once 194 bytes
        // are in.
        if (end != std::string::npos && length != std::string::npos &&
            request.size() >= end + 4 + std::stoul(request.substr(length + 16)))
          break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        // The predicate makes the order irrelevant: if answer() came first, the wait returns at
        // once.
        changed_.wait_for(lock, 10s, [this] { return released_; });
      }
      const std::string body = R"({"access_token":"tok","expires_in":3600})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~HeldTokenEndpoint() {
    // Releasing the answer first keeps the join below from waiting out the 10 s hold.
    answer();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  bool asked() {
    // False means that no request came within 10 s, so a connect that never asks fails the test
    // instead of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return asked_; });
  }
  void answer() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  uint16_t listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Must stay declared before port_: members are initialised in this order, and listen(), which
  // gives port_ its value, also sets fd_. The other way round, the -1 would overwrite the open
  // socket.
  int fd_ = -1;
  uint16_t port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
  std::thread thread_;
};

// The runtime here has a single thread. While a Gmail connection waits for its access token,
// that thread must be free for other work: a refresh (or a keychain lookup) on it would stall
// every account's worker.
TEST_F(EngineWorker, ConnectingFetchesItsSecretOffTheRuntimeThread) {
  HeldTokenEndpoint endpoint;
  context_->clients.token_endpoints[oauth::Provider::Google] = endpoint.url();
  CountingListener imap;  // hangs up on every connection
  auto account = add(model::AccountKind::Gmail, "127.0.0.1", imap.port());
  ASSERT_TRUE(secrets::set_password(*context_->secrets, account.secret_ref, "refresh"));
  Options options;
  options.context = context_;
  // The engine is built but not started, so no worker of its own uses the runtime thread or adds
  // to the connections counted at the end.
  auto engine = std::make_shared<Engine>(
      *vorel_, [](const Event&) {}, io_.get_executor(), pool_, options);

  // Shared: the handlers may outlive a test that failed early.
  using Connected = Result<std::unique_ptr<sync::Provider>>;
  auto connected = std::make_shared<std::promise<Connected>>();
  auto ran = std::make_shared<std::promise<void>>();
  // The steps live in the spawned task, which may outlive the test.
  auto connect = [steps = Steps(*engine), account]() mutable { return steps.connect(account); };
  asio::co_spawn(io_, std::move(connect), [connected](std::exception_ptr, Connected link) {
    connected->set_value(std::move(link));
  });
  // From here on the token request is held open, so the connection attempt is known to be under
  // way when the runtime thread is tested.
  ASSERT_TRUE(endpoint.asked());
  // This handler can run only on the one runtime thread, so its completion while the token is held
  // shows that the thread is not blocked.
  asio::post(io_, [ran] { ran->set_value(); });
  const bool free = ran->get_future().wait_for(10s) == std::future_status::ready;
  // The answer is given before the result is checked, so the connection can finish whichever way
  // the check goes.
  endpoint.answer();
  EXPECT_TRUE(free) << "the runtime thread waited for the token endpoint";

  // The token came; the server then hung up.
  auto link = connected->get_future().get();
  ASSERT_FALSE(link);
  EXPECT_EQ(imap.accepted(), 1);
}

TEST_F(EngineWorker, WakeAllWakesEachAccountOnce) {
  auto a = add(model::AccountKind::Graph, "", 0);
  auto b = add(model::AccountKind::Graph, "", 0);
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(holds_soon([&] { return clock_->waiting() >= 3; }));  // two back-offs, one clean-up
  size_t failures = count<event::SyncFailed>();
  // Three operations for two accounts, with b named twice and out of order. Both workers are in
  // their back-off and the clock stands still, so the two further failures come from the wake-ups.
  std::vector<actions::Queued> queued{{b.id, 10}, {a.id, 11}, {b.id, 12}};
  engine->wake_all(queued);
  EXPECT_TRUE(holds_soon([&] { return count<event::SyncFailed>() == failures + 2; }));
}

}  // namespace
}  // namespace vorel::engine
