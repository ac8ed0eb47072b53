// Sending through the Core object to a real Dovecot and SMTP sink, on virtual time: a message
// leaves only once its undo window has passed, and one taken back within it never leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::bridge {
namespace {

using namespace std::chrono_literals;

class Quiet : public CoreListener {
 public:
  void on_event(const CoreEvent&) override {}
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class BridgeSendPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    sink_ = testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    OpenOptions options{.context = context_,
                        .ai = false,
                        .calendars = false,
                        .blob_collection_delay = std::chrono::seconds(1'000'000)};
    options.engine_events = [this](const engine::Event& e) {
      std::lock_guard lock(mutex_);
      if (auto* sent = std::get_if<engine::event::Sent>(&e)) sent_.push_back(sent->subject);
      rounds_ += std::holds_alternative<engine::event::SyncFinished>(e) ||
                 std::holds_alternative<engine::event::SyncFailed>(e);
      if (auto* failed = std::get_if<engine::event::SyncFailed>(&e))
        ADD_FAILURE() << failed->message;
    };
    core_ = Core::open_in((dir_ / "data").string(), std::make_shared<Quiet>(), std::move(options))
                .value();
    root_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    n.smtp_host = "127.0.0.1";
    n.smtp_port = sink_->plain_port();
    account_ =
        root_->store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));
    auto started = core_->start();
    ASSERT_TRUE(started) << started.error().message();
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool dirty(int64_t draft) {
    return root_->store()
        .read([&](store::Connection& c) {
          return c.query_one<bool>("SELECT dirty FROM draft WHERE id = ?1", draft);
        })
        .value();
  }
  size_t rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  // The subjects of the messages the sink accepted.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(sink_->dir() / "mail")) return out;
    for (const auto& e : std::filesystem::directory_iterator(sink_->dir() / "mail")) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("Subject: ")) out.push_back(line.substr(9, line.find('\r') - 9));
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::unique_ptr<testing::SmtpSink> sink_;
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  std::shared_ptr<Core> core_;
  std::optional<root::Vorel> root_;  // the same folder, for the test's own reads and writes
  model::Account account_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  size_t rounds_ = 0;
};

TEST_F(BridgeSendPeer, AMessageLeavesAfterTheUndoWindowUnlessTakenBack) {
  ASSERT_TRUE(eventually([&] { return rounds() > 0; }));
  ComposeData message;
  message.account_id = account_.id.value;
  message.to = "Bob <bob@example.com>";
  message.subject = "Kept";
  int64_t kept = core_->send(message, std::nullopt, std::nullopt).value();
  message.subject = "Gone";
  ASSERT_TRUE(core_->send(message, std::nullopt, std::nullopt));
  // One set for the end of time only waits.
  message.subject = "Never";
  ASSERT_TRUE(core_->send(message, INT64_MAX, std::nullopt));

  auto back = core_->cancel_send(kept);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->subject, "Kept");

  // The worker waits out the window on the virtual clock; nothing has left meanwhile.
  ASSERT_TRUE(eventually([&] { return clock_->next_due() == 10s; }));
  EXPECT_EQ(delivered(), std::vector<std::string>{});
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return !sent().empty(); }));
  EXPECT_EQ(sent(), std::vector<std::string>{"Gone"});
  EXPECT_EQ(delivered(), std::vector<std::string>{"Gone"});

  // The worker goes on with only the far message waiting: each saved draft wakes it for a round
  // that copies the draft to the server, which it starts only once it has worked out how long
  // to sleep.
  ComposeData draft;
  draft.account_id = account_.id.value;
  for (int poke = 0; poke < 2; ++poke) {
    draft.draft_id = core_->save_draft(draft).value();
    ASSERT_TRUE(eventually([&] { return !dirty(*draft.draft_id); }));
  }
  EXPECT_EQ(delivered(), std::vector<std::string>{"Gone"});
}

}  // namespace
}  // namespace vorel::bridge
