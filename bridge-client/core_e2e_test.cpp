// The front end's Core driven over the real libvorel_core.so: handles and asynchronous calls at
// the C boundary, events through the listener, and (under tests/peers/servers/keyring) a whole
// account against Dovecot and the SMTP sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge-client/core.h"
#include "bridge/wire/abi.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/relay.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorel::testing::Relay;

// Polls until `done` holds, for at most `limit` of real time.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class RecordingListener : public CoreListener {
 public:
  struct Heard {
    CoreEvent event;
    std::string thread;
  };

  void onEvent(CoreEvent event) override {
    if (inside) inside(event);
    std::lock_guard lock(mutex_);
    heard_.push_back({std::move(event), threadName()});
    arrived_.notify_all();
  }

  // The first event of case E heard so far that `match` accepts, waiting for it up to `limit`.
  template <class E>
  std::optional<Heard> waitFor(std::function<bool(const E&)> match, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Heard> found;
    arrived_.wait_for(lock, limit, [&] {
      for (const Heard& h : heard_)
        if (const E* e = std::get_if<E>(&h.event.value); e && match(*e)) {
          found = h;
          return true;
        }
      return false;
    });
    return found;
  }

  template <class E>
  size_t count() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Heard& h : heard_) n += std::holds_alternative<E>(h.event.value);
    return n;
  }

  // Runs inside onEvent, before the event is recorded; set before events can arrive.
  std::function<void(const CoreEvent&)> inside;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Heard> heard_;
};

template <class Case, class T>
bool fails(const Outcome<T>& outcome) {
  return !outcome && std::holds_alternative<CoreError>(outcome.error()) &&
         std::holds_alternative<Case>(std::get<CoreError>(outcome.error()).value);
}

// Every asynchronous call completes exactly once, off the calling thread, and once everything is
// released the core holds no more handles than before and the front end's maps are back too.
TEST(ClientCoreAsync, ThousandCallsFromEightThreadsCompleteOnceAndGiveEveryHandleBack) {
  testing::TempDir dir;
  const uint64_t liveBefore = bridge_debug_live_handles();
  const size_t listenersBefore = coreListenerMap().size();
  const size_t waitingBefore = continuationMap().size();

  auto listener = std::make_shared<RecordingListener>();
  std::shared_ptr<Core> core = Core::open((dir / "data").string(), listener);
  ASSERT_NE(core->handle(), 0u);
  EXPECT_EQ(core->handle() % 2, 0u);
  EXPECT_EQ(coreListenerMap().size(), listenersBefore + 1);

  constexpr int kThreads = 8, kPerThread = 125, kCalls = kThreads * kPerThread;
  std::vector<std::atomic<int>> completions(kCalls);
  std::atomic<int> done = 0, offCaller = 0, expected = 0;
  std::mutex mutex;
  std::condition_variable allDone;
  auto finish = [&](int i, bool asExpected, std::thread::id caller) {
    completions[i].fetch_add(1);
    if (asExpected) expected.fetch_add(1);
    if (std::this_thread::get_id() != caller) offCaller.fetch_add(1);
    std::lock_guard lock(mutex);
    if (done.fetch_add(1) + 1 == kCalls) allDone.notify_all();
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::thread::id me = std::this_thread::get_id();
      for (int k = 0; k < kPerThread; ++k) {
        const int i = t * kPerThread + k;
        const int64_t unknown = 1'000'000'000 + i;
        switch (i % 3) {
          case 0:
            // An unknown thread opens as an empty conversation.
            core->openThread(unknown, "", 0, [&, i, me, unknown](Outcome<ThreadView> r) {
              finish(i, r && r->threadId == unknown && r->messageCount == 0, me);
            });
            break;
          case 1:
            core->attachment(unknown, 0, [&, i, me](Outcome<AttachmentData> r) {
              finish(i, fails<CoreError::NotFound>(r), me);
            });
            break;
          default:
            // An unknown thread has no newest message to answer.
            core->replyCompose(unknown, ReplyMode::reply, 0, [&, i, me](Outcome<ComposeData> r) {
              finish(i, fails<CoreError::Failed>(r), me);
            });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(allDone.wait_for(lock, 120s, [&] { return done.load() == kCalls; }))
        << done.load() << " of " << kCalls << " calls completed";
  }
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(completions[i].load(), 1) << "call " << i;
  EXPECT_EQ(expected.load(), kCalls);
  EXPECT_EQ(offCaller.load(), kCalls);

  // Only the core object itself is left once every future is freed.
  EXPECT_TRUE(eventually([&] { return bridge_debug_live_handles() == liveBefore + 1; }))
      << bridge_debug_live_handles() << " handles live, " << liveBefore << " before";
  EXPECT_TRUE(eventually([&] { return continuationMap().size() == waitingBefore; }));

  core.reset();
  EXPECT_TRUE(eventually([&] { return bridge_debug_live_handles() == liveBefore; }));
  // The core gives the listener's handle back once its runtime has let go of it.
  EXPECT_TRUE(eventually([&] { return coreListenerMap().size() == listenersBefore; }));
}

// A freed core handle is unknown to the core: a second free is reported, not ignored.
TEST(ClientCoreAsync, HandleFreedTwiceIsReported) {
  testing::TempDir dir;
  std::shared_ptr<Core> core =
      Core::open((dir / "data").string(), std::make_shared<RecordingListener>());
  const uint64_t handle = core->cloneHandle();
  CallStatus status{};
  bridge_free_core(handle, &status);
  EXPECT_EQ(status.code, 0);
  const uint64_t kept = core->handle();
  core.reset();
  status = CallStatus{};
  bridge_free_core(kept, &status);
  EXPECT_EQ(status.code, 2);
  if (status.error.data) bridge_buffer_free(status.error, nullptr);
}

// In a process of its own, so that no other test has lowered a listener first: the core gets
// handle 1 for the first listener, and the next lowered one is 3.
TEST(ClientCoreHandlesDeathTest, FirstLoweredListenerIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (coreListenerMap().size() != 0) std::_Exit(2);
        testing::TempDir dir;
        auto listener = std::make_shared<RecordingListener>();
        auto core = Core::open((dir / "data").string(), listener);
        if (coreListenerMap().get(1) != listener) std::_Exit(3);
        if (lowerListener(std::make_shared<RecordingListener>()) != 3) std::_Exit(4);
        // Leave at once: the live core would otherwise count as a leak.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Events reach the listener with their fields, and the listener may call the Core back from
// inside onEvent: the core holds none of its locks there.
TEST(ClientCoreEvents, ListenerHearsListsChangedAndCallsBack) {
  testing::TempDir dir;
  auto listener = std::make_shared<RecordingListener>();
  std::weak_ptr<Core> weak;
  std::vector<std::string> vipsInside;
  listener->inside = [&](const CoreEvent& event) {
    if (!std::holds_alternative<CoreEvent::ListsChanged>(event.value)) return;
    if (auto core = weak.lock()) vipsInside = core->vips();
  };
  std::shared_ptr<Core> core = Core::open((dir / "data").string(), listener);
  weak = core;

  core->setVips({"boss@example.com"}, true);
  // A synchronous method's event arrives on the caller's thread, before the method returns.
  auto heard = listener->waitFor<CoreEvent::ListsChanged>([](auto&) { return true; }, 0s);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->thread, threadName());
  EXPECT_EQ(vipsInside, std::vector<std::string>{"boss@example.com"});
  EXPECT_TRUE(core->isVip("boss@example.com"));
}

std::string message(int i) {
  char date[64];
  const time_t when = 1'765'000'000 - i * 60;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&when));
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) +
         "@example.org>\r\nTo: carol@example.com\r\nSubject: Seeded " + std::to_string(i) +
         "\r\nDate: " + date + "\r\nMessage-ID: <seed" + std::to_string(i) +
         "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n";
}

std::vector<fs::path> sinkMessages(const testing::SmtpSink& sink) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sink.dir() / "mail", ec))
    if (entry.path().extension() == ".eml") out.push_back(entry.path());
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A whole account through the front end's Core: added against Dovecot behind the form's fixed
// port 993, synced, listed, archived and brought back, and a message sent and one taken back.
// The account's password goes to the Secret Service, so this runs inside
// tests/peers/servers/keyring.
class ClientKeyringPeers : public ::testing::Test {
 protected:
  static constexpr int kSeeded = 10000;
  static constexpr const char* kUser = "carol@example.com";

  void SetUp() override {
    if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
      VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    sink_ = testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    std::string why;
    relay_ = Relay::start(993, dovecot_->imaps_port(), why);
    if (!relay_) VOREL_PEER_MISSING(why);
    // The core checks the server against the system's trust store, which OpenSSL lets a
    // process replace; it reads the variable when the first connection is made.
    ::setenv("SSL_CERT_FILE", dovecot_->ca_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::unique_ptr<testing::Dovecot> dovecot_;
  std::unique_ptr<testing::SmtpSink> sink_;
  std::unique_ptr<Relay> relay_;
  testing::TempDir dir_;
};

template <class T>
T await(std::function<void(std::function<void(Outcome<T>)>)> call) {
  std::promise<Outcome<T>> promise;
  auto future = promise.get_future();
  call([&](Outcome<T> r) { promise.set_value(std::move(r)); });
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no completion");
  Outcome<T> r = future.get();
  if (!r) {
    std::visit([](const auto& e) { throw std::runtime_error(e.what()); }, r.error());
  }
  return std::move(*r);
}

TEST_F(ClientKeyringPeers, AccountSyncsListsArchivesUndoesAndSends) {
  std::vector<std::string> seed;
  for (int i = 0; i < kSeeded; ++i) seed.push_back(message(i));
  ASSERT_TRUE(dovecot_->deliver_inbox(kUser, seed).has_value());

  auto listener = std::make_shared<RecordingListener>();
  std::weak_ptr<Core> weak;
  std::atomic<int> accountsInside = -1;
  listener->inside = [&](const CoreEvent& event) {
    if (!std::holds_alternative<CoreEvent::SyncFinished>(event.value)) return;
    if (auto core = weak.lock()) accountsInside = static_cast<int>(core->accounts().size());
  };
  std::shared_ptr<Core> core = Core::open((dir_ / "data").string(), listener);
  weak = core;

  const AccountInfo account = await<AccountInfo>([&](auto done) {
    core->addImapAccount(kUser, "looking-glass", "localhost", "localhost", done);
  });
  EXPECT_EQ(account.address, kUser);

  // Sending goes to the sink's plain listener with its own login.
  AccountSettingsInfo settings = core->accountSettings(account.id);
  EXPECT_EQ(settings.imapPort, 993);
  settings.smtpPort = sink_->plain_port();
  settings.smtpSecurity = ConnectionSecurity::plain;
  settings.smtpLogin = SmtpLogin::separate;
  settings.smtpUsername = "smtp-alice";
  await<AccountInfo>([&](auto done) {
    core->saveAccountSettings(account.id, settings, std::nullopt, "looking-glass", done);
  });

  core->start();
  auto finished = listener->waitFor<CoreEvent::SyncFinished>(
      [&](const auto& e) { return e.accountId == account.id; }, 120s);
  ASSERT_TRUE(finished.has_value()) << "no sync round finished";
  EXPECT_EQ(finished->thread, "vorel-core");
  EXPECT_NE(finished->thread, threadName());
  EXPECT_TRUE(listener->waitFor<CoreEvent::SyncStarted>(
      [&](const auto& e) { return e.accountId == account.id; }, 0s));
  EXPECT_EQ(accountsInside.load(), 1);  // called back from inside onEvent

  const ListSort byDate{SortKey::date, false};
  ASSERT_EQ(core->listCount("in:inbox", byDate), static_cast<uint32_t>(kSeeded));
  // Page by page the rows cover the folder once, newest first.
  std::vector<ThreadRow> rows;
  for (uint32_t offset = 0; offset < kSeeded + 50; offset += 50) {
    const auto page = core->queryPage("in:inbox", byDate, offset, 50);
    ASSERT_EQ(page.size(), std::min<size_t>(50, kSeeded > offset ? kSeeded - offset : 0));
    rows.insert(rows.end(), page.begin(), page.end());
  }
  std::set<int64_t> threads;
  for (size_t i = 0; i < rows.size(); ++i) {
    threads.insert(rows[i].threadId);
    if (i > 0) {
      ASSERT_GE(rows[i - 1].date, rows[i].date) << "row " << i;
    }
  }
  EXPECT_EQ(threads.size(), static_cast<size_t>(kSeeded));
  const std::vector<ThreadRow> first(rows.begin(), rows.begin() + 1);

  // Archive the newest thread; the server has it in Archive after a sync round.
  const auto tokens = core->perform(ThreadAction{ThreadAction::Archive{}}, {first.front().threadId},
                                    ListContext{ListContext::Inbox{}});
  ASSERT_FALSE(tokens.empty());
  core->syncNow();
  EXPECT_TRUE(eventually([&] { return dovecot_->count(kUser, "Archive").value_or(0) == 1; }, 60s));
  EXPECT_EQ(core->listCount("in:inbox", byDate), static_cast<uint32_t>(kSeeded - 1));
  core->undo(tokens);
  core->syncNow();
  EXPECT_TRUE(eventually([&] { return dovecot_->count(kUser, "Archive").value_or(1) == 0; }, 60s));
  EXPECT_EQ(dovecot_->count(kUser, "INBOX").value_or(0), static_cast<uint32_t>(kSeeded));
  EXPECT_EQ(core->listCount("in:inbox", byDate), static_cast<uint32_t>(kSeeded));

  // One message waits out the undo window and leaves; the other is taken back at 3 seconds.
  ComposeData kept{.accountId = account.id,
                   .to = "dave@example.net",
                   .subject = "Leaves",
                   .body = "Sent after the window"};
  ComposeData taken = kept;
  taken.subject = "Taken back";
  // The window is kept in whole unix seconds, so it ends at the start of a second.
  const time_t sentAt = std::time(nullptr);
  core->send(kept, std::nullopt, std::nullopt);
  const int64_t token = core->send(taken, std::nullopt, std::nullopt);
  std::this_thread::sleep_for(3s);
  const std::optional<ComposeData> back = core->cancelSend(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->subject, "Taken back");
  EXPECT_TRUE(sinkMessages(*sink_).empty());
  ASSERT_TRUE(eventually([&] { return !sinkMessages(*sink_).empty(); }, 60s));
  EXPECT_TRUE(
      listener->waitFor<CoreEvent::Sent>([](const auto& e) { return e.subject == "Leaves"; }, 10s));
  const auto arrived = sinkMessages(*sink_);
  ASSERT_EQ(arrived.size(), 1u);
  struct stat written {};
  ASSERT_EQ(::stat(arrived.front().c_str(), &written), 0);
  EXPECT_GE(written.st_mtime, sentAt + 10);
  const std::string sent = readFile(arrived.front());
  EXPECT_NE(sent.find("Subject: Leaves"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Taken back"), std::string::npos);
}

}  // namespace
}  // namespace vorel::client
