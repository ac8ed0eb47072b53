// The engine against a real Dovecot: rounds, the IDLE watcher, new-mail announcements, a timer
// that wakes a worker on virtual time, and the pace of list refreshes during a long sync.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

using namespace std::chrono_literals;

std::string mail(int n) {
  return fmt::format(
      "From: Sender {0} <sender{0}@example.com>\r\nTo: alice@example.com\r\n"
      "Subject: Message {0}\r\nMessage-ID: <e{0}@example.com>\r\n\r\nBody {0}.\r\n",
      n);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Monotonic time that moves 0.4 s each time the engine looks at it, so that a sync which takes
// a moment in real time spans seconds of it; peek() reads it without moving it.
class TickingClock final : public runtime::Clock {
 public:
  int64_t unix_now() const override { return runtime::system_clock()->unix_now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    now_ += 400ms;
    return std::chrono::steady_clock::time_point(now_);
  }
  std::chrono::milliseconds peek() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 protected:
  void schedule(std::chrono::milliseconds d,
                const std::shared_ptr<runtime::Parked>& parked) override {
    parked->timer.expires_after(d);
  }
  void unschedule(const std::shared_ptr<runtime::Parked>&) override {}

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::milliseconds now_{0};
};

class EnginePeer : public ::testing::Test {
 protected:
  void SetUp() override { start_peers(); }
  void start_peers(bool with_smtp = false) {
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    if (with_smtp) {
      sink_ = testing::SmtpSink::start();
      if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
      n.smtp_host = "127.0.0.1";
      n.smtp_port = sink_->plain_port();
    }
    account_ =
        vorel_->store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    ASSERT_TRUE(secrets::set_password(*secrets_, account_.secret_ref, "wonderland"));
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!runner_.joinable()) return;
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  std::shared_ptr<Engine> start(std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
    Options options;
    options.context =
        std::make_shared<context::Context>(context::Context::make({}, clock, secrets_));
    options.blob_collection_delay = std::chrono::seconds(1'000'000);
    auto engine = Engine::start(
        *vorel_,
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
          if (std::holds_alternative<event::ListsChanged>(e) && ticking_)
            refreshed_at_.push_back(ticking_->peek());
        },
        io_.get_executor(), pool_, options);
    EXPECT_TRUE(engine) << engine.error().text();
    return engine.value_or(nullptr);
  }

  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::vector<size_t> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<size_t> out;
    for (const auto& e : events_) out.push_back(e.index());
    return out;
  }
  int64_t scalar(std::string_view sql) {
    return vorel_->store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::unique_ptr<testing::SmtpSink> sink_;
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{4};
  std::thread runner_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::shared_ptr<TickingClock> ticking_;
  std::shared_ptr<secrets::Store> secrets_ = platform::secrets::memory_store();
  std::vector<std::chrono::milliseconds> refreshed_at_;
};

TEST_F(EnginePeer, TheFirstRoundSyncsEverythingAndAnnouncesNewMail) {
  std::vector<std::string> messages;
  for (int i = 1; i <= 7; ++i) messages.push_back(mail(i));
  ASSERT_TRUE(dovecot_->deliver_inbox("alice", messages));
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return all<event::NewMail>().size() == 5; }));

  // SyncStarted comes before SyncFinished, and the announcements after both.
  auto order = kinds();
  auto at = [&](size_t kind) {
    return std::find(order.begin(), order.end(), kind) - order.begin();
  };
  const size_t started = Event(event::SyncStarted{}).index();
  const size_t finished = Event(event::SyncFinished{}).index();
  const size_t announced = Event(event::NewMail{}).index();
  EXPECT_LT(at(started), at(finished));
  EXPECT_LT(at(finished), at(announced));
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 7);
  // At most five of a round's new messages are announced.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(all<event::NewMail>().size(), 5u);
  EXPECT_TRUE(all<event::SyncFailed>().empty());
}

TEST_F(EnginePeer, MailDeliveredWhileIdlingIsAnnouncedWithinSeconds) {
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }));
  // Let the watcher reach IDLE; a delivery before that is found by its first look anyway.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(dovecot_->save("alice", "INBOX", mail(42)));
  ASSERT_TRUE(eventually([&] { return all<event::NewMail>().size() == 1; }, 10s));
  auto news = all<event::NewMail>().front();
  EXPECT_EQ(news.subject, "Message 42");
  EXPECT_EQ(news.from, "Sender 42");
  EXPECT_EQ(news.account_id, account_.id);
}

TEST_F(EnginePeer, ASnoozeDueInFortySecondsWakesItsWorkerThen) {
  auto clock = std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute("INSERT INTO snooze (account_id, thread_id, wake_at) VALUES (?1, 77, ?2)",
                        account_.id.value, clock->unix_now() + 40));
    return {};
  }));
  auto engine = start(clock);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }));
  // The worker sleeps until the snooze, not for the ten minutes until the next full round.
  ASSERT_TRUE(eventually([&] { return clock->next_due() == 40s; }))
      << (clock->next_due() ? clock->next_due()->count() : -1) << " ms, " << clock->waiting()
      << " waiting";
  size_t refreshes = all<event::ListsChanged>().size();
  clock->advance(39s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(all<event::ListsChanged>().size(), refreshes);
  EXPECT_EQ(scalar("SELECT count(*) FROM snooze WHERE state = 'woken'"), 0);
  clock->advance(1s);
  EXPECT_TRUE(
      eventually([&] { return scalar("SELECT count(*) FROM snooze WHERE state = 'woken'") == 1; }));
  EXPECT_TRUE(eventually([&] { return all<event::ListsChanged>().size() > refreshes; }));
}

class EngineSendPeer : public EnginePeer {
 protected:
  void SetUp() override { start_peers(true); }
  size_t delivered() {
    size_t n = 0;
    if (!std::filesystem::exists(sink_->dir() / "mail")) return 0;
    for (const auto& e : std::filesystem::directory_iterator(sink_->dir() / "mail"))
      n += e.path().extension() == ".eml";
    return n;
  }
};

TEST_F(EngineSendPeer, AQueuedMessageGoesOutAfterItsDelayWithOneCopyInSent) {
  auto clock = std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  const std::string raw =
      "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: Lunch\r\n"
      "Message-ID: <lunch@example.com>\r\n\r\nAt noon?\r\n";
  std::string blob = vorel_->blobs().put(raw).value();
  std::vector<std::string> to{"bob@example.com"};
  ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) {
    return store::outbox::queue_outbox(c, account_.id, std::nullopt, blob, "lunch@example.com",
                                       "alice@example.com", to, std::nullopt, 10,
                                       clock->unix_now());
  }));
  auto engine = start(clock);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }));
  // Nothing leaves during the delay in which the send can still be taken back.
  ASSERT_TRUE(eventually([&] { return clock->next_due() == 10s; }));
  EXPECT_EQ(delivered(), 0u);
  clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return all<event::Sent>().size() == 1; }));
  EXPECT_EQ(all<event::Sent>().front().subject, "Lunch");
  EXPECT_EQ(delivered(), 1u);
  // The copy is filed in Sent once, and found there by later rounds.
  ASSERT_TRUE(eventually([&] { return dovecot_->count("alice", "Sent").value_or(0) == 1; }));
  engine->sync_now();
  ASSERT_TRUE(eventually([&] { return all<event::SyncFinished>().size() == 2; }));
  EXPECT_EQ(dovecot_->count("alice", "Sent").value_or(0), 1u);
  EXPECT_EQ(delivered(), 1u);
}

// Sending builds the message at once and holds it for the undo window; taken back within it,
// nothing leaves and the draft is there to edit again.
TEST_F(EngineSendPeer, SendWaitsForTheUndoWindowAndCancelTakesItBack) {
  auto clock = std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  auto engine = start(clock);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }));

  model::Compose draft;
  draft.account_id = account_.id;
  draft.to = "Bob <bob@example.com>";
  draft.subject = "Kept";
  draft.body = "Changed my mind.";
  int64_t kept = engine->send(draft, std::nullopt, std::nullopt).value();
  draft.subject = "Gone";
  int64_t gone = engine->send(draft, std::nullopt, clock->unix_now() + 3600).value();
  EXPECT_EQ(scalar("SELECT count(*) FROM reminder"), 1);

  auto back = engine->cancel_send(kept);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->subject, "Kept");
  EXPECT_EQ(scalar("SELECT count(*) FROM draft WHERE state = 'editing'"), 1);

  ASSERT_TRUE(eventually([&] { return clock->next_due() == 10s; }));
  EXPECT_EQ(delivered(), 0u);
  clock->advance(10s);
  // A worker that read the time before the jump may park its wait for the send after it; such a
  // wait, due within the window, is moved on too.
  ASSERT_TRUE(eventually([&] {
    if (auto due = clock->next_due(); due && *due > 0s && *due <= 10s) clock->advance(*due);
    return all<event::Sent>().size() == 1;
  }));
  EXPECT_EQ(all<event::Sent>().front().subject, "Gone");
  EXPECT_EQ(delivered(), 1u);
  ASSERT_TRUE(eventually([&] { return dovecot_->count("alice", "Sent").value_or(0) == 1; }));
  EXPECT_EQ(engine->cancel_send(gone).value(), std::nullopt);
}

TEST_F(EngineSendPeer, SendRefusesADraftWithoutAccountOrRecipients) {
  auto engine = start();
  ASSERT_TRUE(engine);
  model::Compose draft;
  draft.subject = "Nobody";
  EXPECT_EQ(engine->send(draft, std::nullopt, std::nullopt).error().text(),
            "Choose an account to send from.");
  draft.account_id = account_.id;
  EXPECT_EQ(engine->send(draft, std::nullopt, std::nullopt).error().text(),
            "Add at least one recipient.");
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM draft"), 0);
}

TEST_F(EnginePeer, BodyTextALongDownloadLeftOutIsIndexedAfterTheRound) {
  std::vector<std::string> messages;
  const int count = 2000;
  for (int i = 1; i <= count; ++i) messages.push_back(mail(i));
  ASSERT_TRUE(dovecot_->deliver_inbox("alice", messages));
  // A download past its first bodies indexes their words only while nobody else waits for the
  // writer. Someone always does here, so the words of those bodies are left to the idle indexer
  // whatever the machine's pace.
  std::jthread rival([&](const std::stop_token& synced) {
    while (!synced.stop_requested())
      (void)vorel_->store().write([](store::Connection&) -> Result<void> { return {}; });
  });
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }, 60s));
  rival.request_stop();
  rival.join();
  ASSERT_TRUE(eventually(
      [&] {
        return scalar("SELECT count(*) FROM text_pending") == 0 &&
               scalar("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'body'") == count;
      },
      60s));
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'body 1 sender1'"), 1);
  // Lists and searches shown are told once the words are in.
  EXPECT_TRUE(eventually([&] {
    auto order = kinds();
    auto finished = std::find(order.begin(), order.end(), Event(event::SyncFinished{}).index());
    return std::find(finished, order.end(), Event(event::ListsChanged{}).index()) != order.end();
  }));
}

TEST_F(EnginePeer, ListsRefreshAtMostOncePerIntervalDuringASync) {
  std::vector<std::string> messages;
  for (int i = 1; i <= 600; ++i) messages.push_back(mail(i));
  ASSERT_TRUE(dovecot_->deliver_inbox("alice", messages));
  ticking_ = std::make_shared<TickingClock>();
  auto engine = start(ticking_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return !all<event::SyncFinished>().empty(); }, 60s));
  std::lock_guard lock(mutex_);
  // The last refresh, after the sync, is not paced; the ones during it are.
  ASSERT_GE(refreshed_at_.size(), 3u);
  for (size_t i = 1; i + 1 < refreshed_at_.size(); ++i)
    EXPECT_GT(refreshed_at_[i] - refreshed_at_[i - 1], 700ms) << i;
}

}  // namespace
}  // namespace vorel::engine
