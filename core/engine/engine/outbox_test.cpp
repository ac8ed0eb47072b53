// The outbox and sent-copy steps on paths that reach no server: the attempt count and the final
// notice of sends that fail before any connection, a missing message file, and filing steps that
// find nothing to append. The paths that talk to Dovecot and an SMTP sink are in
// tests/peers/mail/engine_outbox_peer_test.cpp.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "core/protocols/imap/provider.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

namespace outbox = store::outbox;
using store::Connection;

constexpr std::string_view kRaw =
    "From: me@example.com\r\nTo: ann@example.com\r\nSubject: Lunch\r\n"
    "Message-ID: <lunch@example.com>\r\n\r\nNoon?\r\n";

class EngineOutbox : public ::testing::Test {
 protected:
  template <class F>
  auto write(F&& f) {
    return vorel_->store().write(std::forward<F>(f)).value();
  }

  void SetUp() override {
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.kind = model::AccountKind::Gmail;
    n.address = "me@example.com";
    n.username = "me@example.com";
    n.imap_host = "imap.gmail.com";
    n.smtp_host = "smtp.gmail.com";
    account_ = write([&](Connection& c) { return store::accounts::insert_account(c, n); });
    link_ = std::make_unique<imap::GmailProvider>(*vorel_, pool_, account_, context_, nullptr,
                                                  imap::Capabilities{});
    Options options;
    options.context = context_;
    engine_ = std::make_shared<Engine>(
        *vorel_,
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        io_.get_executor(), pool_, options);
  }

  // A due message with this many failed attempts behind it; its outbox id.
  int64_t queue(std::optional<int64_t> draft, uint32_t attempts, std::string_view blob = {}) {
    std::string name = blob.empty() ? vorel_->blobs().put(kRaw).value() : std::string(blob);
    return write([&](Connection& c) -> Result<int64_t> {
      std::vector<std::string> to = {"ann@example.com"};
      VOREL_ASSIGN(int64_t id,
                   outbox::queue_outbox(c, account_.id, draft, name, "lunch@example.com",
                                        "me@example.com", to, std::nullopt, 0, now()));
      VOREL_TRY(c.execute("UPDATE outbox SET attempts = ?2 WHERE id = ?1", id, attempts));
      return id;
    });
  }
  using Row = std::tuple<std::string, int64_t, int64_t>;
  // The row's state, attempts and send_after.
  Row row(int64_t id) {
    return write([&](Connection& c) {
      return c.query_one<Row>("SELECT state, attempts, send_after FROM outbox WHERE id = ?1", id);
    });
  }
  std::string draft_state(int64_t id) {
    return write([&](Connection& c) {
      return c.query_one<std::string>("SELECT state FROM draft WHERE id = ?1", id);
    });
  }

  Result<void> send(RoundState& state) {
    return testing::run_sync(io_, Steps(*engine_).send_outbox(account_, *link_, state));
  }
  std::vector<Event> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  int64_t now() const { return clock_->unix_now(); }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  model::Account account_;
  std::unique_ptr<imap::Provider> link_;  // no session: none of these paths may use one
  std::shared_ptr<Engine> engine_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A Gmail account with no stored sign-in cannot get an access token; that refusal is an attempt
// like any other, so it walks through the give-up rule without a server.
TEST_F(EngineOutbox, FailedSendsCountAttemptsAndTheFifthIsFinal) {
  auto refused = oauth::access_token(account_, *context_->tokens, context_->clients,
                                     *context_->secrets, context_->ca_file);
  ASSERT_FALSE(refused);
  const std::string kError = refused.error().text();
  struct Case {
    const char* name;
    uint32_t attempts;
    bool draft;
    std::string notice;
    std::string state;
    int64_t send_after_delta;
    const char* draft_state;
  };
  const Case cases[] = {
      {"first failure", 0, true, kError, "queued", 30, "sending"},
      {"fourth failure", 3, false, kError, "queued", 30, nullptr},
      {"fifth failure with a draft", 4, true,
       kError + ". The message was not sent; it is back in Drafts.", "failed", 0, "editing"},
      {"fifth failure without a draft", 4, false, kError + ". The message was not sent.", "failed",
       0, nullptr},
      // The count wraps as a 32-bit sum: this attempt counts as the first again.
      {"count at its limit", std::numeric_limits<uint32_t>::max(), false, kError, "queued", 30,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<int64_t> draft;
    if (k.draft) draft = write([&](Connection& c) { return outbox::save_draft(c, {}, now()); });
    int64_t id = queue(draft, k.attempts);
    RoundState state;
    ASSERT_TRUE(send(state));
    EXPECT_EQ(take_events(), (std::vector<Event>{event::SendFailed{k.notice}}));
    EXPECT_TRUE(state.sent.empty());
    EXPECT_EQ(row(id), (Row{k.state, int64_t{k.attempts} + 1, now() + k.send_after_delta}));
    if (draft) {
      EXPECT_EQ(draft_state(*draft), k.draft_state);
    }
  }
}

TEST_F(EngineOutbox, AMissingMessageFileEndsTheRoundWithNothingCounted) {
  int64_t lost = queue(std::nullopt, 0, std::string(64, 'a'));
  int64_t next = queue(std::nullopt, 0);
  RoundState state;
  auto sent = send(state);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Io);
  EXPECT_EQ(take_events(), std::vector<Event>{});
  EXPECT_EQ(row(lost), (Row{"queued", 0, now()}));
  EXPECT_EQ(row(next), (Row{"queued", 0, now()}));
}

TEST_F(EngineOutbox, NothingDueOrPendingTouchesNoServer) {
  queue(std::nullopt, 0);
  write([&](Connection& c) { return c.execute("UPDATE outbox SET send_after = send_after + 1"); });
  RoundState state;
  EXPECT_TRUE(send(state));
  EXPECT_TRUE(testing::run_sync(io_, Steps(*engine_).replay_ops(account_, *link_, state)));
  EXPECT_EQ(take_events(), std::vector<Event>{});
  EXPECT_TRUE(state.sync_set.empty());
}

TEST_F(EngineOutbox, FilingSentCopiesWithNothingToAppend) {
  int64_t id = queue(std::nullopt, 0);
  write([&](Connection& c) -> Result<void> {
    VOREL_TRY(c.execute("UPDATE outbox SET state = 'sent' WHERE id = ?1", id));
    return outbox::add_sent_copy(c, id);
  });
  auto copies = [&] {
    return write([&](Connection& c) { return outbox::sent_copies(c, account_.id); });
  };
  RoundState state;
  state.copies = copies();
  ASSERT_EQ(state.copies.size(), 1u);
  // No Sent mailbox: nothing to file into, and the copy waits for one.
  EXPECT_TRUE(testing::run_sync(io_, Steps(*engine_).file_sent_copies(account_, *link_, state)));
  EXPECT_EQ(copies(), state.copies);

  // The server filed its own copy and the sync has linked it: no APPEND, no sync, and the copy
  // is done with.
  write([&](Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
                  "(30, ?1, 'Sent', 'Sent', 'sent')",
                  account_.id));
    VOREL_TRY(
        c.execute("INSERT INTO message (id, account_id, remote_id, thread_id, message_id, "
                  "date) VALUES (1, ?1, 'r1', 1, 'lunch@example.com', 0)",
                  account_.id));
    return c.execute_batch(
        "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES "
        "(30, 1, 1)");
  });
  EXPECT_TRUE(testing::run_sync(io_, Steps(*engine_).file_sent_copies(account_, *link_, state)));
  EXPECT_EQ(take_events(), std::vector<Event>{});
  EXPECT_TRUE(copies().empty());
}

}  // namespace
}  // namespace vorel::engine
