// The replay, outbox and sent-copy steps of a round against a real Dovecot and an SMTP sink on
// loopback: what reaches the server and the sink, what the store records, and which events the
// steps send. Each test runs the steps directly on one IMAP link, as a round would.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/content/actions/actions.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/filing.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/ops.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/filing/replies.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/provider.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/providers/providers.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

namespace fs = std::filesystem;
namespace ops = store::ops;
namespace outbox = store::outbox;
using model::MailboxId;
using model::MessageId;
using model::flag::kAnswered;
using model::flag::kFlagged;
using model::flag::kSeen;
using store::Connection;

// The user whose mailboxes the tests seed and read through Dovecot. SetUp uses the same name for
// the account's login, so both sides look at the same mail.
constexpr std::string_view kUser = "alice";

// Takes the Message-ID without angle brackets and adds them in the header, so callers, the outbox
// row and in_sink can use the bare id. The sink keeps mail from one test to the next, so an id has
// to be unique across the suite for in_sink's counts to hold.
std::string mail(std::string_view message_id, std::string_view subject,
                 std::string_view to = "bob@example.com") {
  return fmt::format(
      "From: Alice <alice@example.com>\r\nTo: {}\r\nSubject: {}\r\n"
      "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <{}>\r\n\r\nHello.\r\n",
      to, subject, message_id);
}

// "… Gone (0.001 + 0.000 secs)." less its timing, which varies from answer to answer.
std::string_view without_timing(std::string_view text) {
  // Searching from the end finds the timing even when the text has an earlier parenthesis: "NO (a)
  // Gone (0.001 + 0.000 secs)." becomes "NO (a) Gone". A text that does not end in " secs)." comes
  // back whole.
  size_t open = text.rfind(" (");
  return open != std::string_view::npos && text.ends_with(" secs).") ? text.substr(0, open) : text;
}

// One SMTP sink serves the whole suite, while Dovecot, the store, the engine and the clock are new
// for each test. Mailboxes and outbox rows therefore start fresh, but the sink's mail directory
// may already hold what earlier tests sent.
class EngineOutboxPeer : public ::testing::Test {
 protected:
  // Runs f in a store write and unwraps the result, so a store error ends the test here instead of
  // reaching the caller. The helpers below also use it for plain reads. A test that expects the
  // store to refuse something calls vorel_->store().write itself and inspects the error.
  template <class F>
  auto write(F&& f) {
    return vorel_->store().write(std::forward<F>(f)).value();
  }

  static void SetUpTestSuite() {
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes. When the sink
    // does not start, the reason is kept in sink_failure_, because the missing peer is reported by
    // SetUp, once for each test.
    sink_ = testing::SmtpSink::start().release();
    if (!sink_) sink_failure_ = testing::SmtpSink::failure();
  }
  static void TearDownTestSuite() {
    delete sink_;
    // Cleared after the delete so that no stale pointer passes the null check in SetUp.
    sink_ = nullptr;
  }

  // The order matters: the peers must be running before their ports go into the account, the
  // account must exist before its secret_ref can name a password, and the password must be stored
  // before connect opens the session.
  void SetUp() override {
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    if (!sink_) VOREL_PEER_MISSING(sink_failure_);
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = std::string(kUser);
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    n.smtp_host = "127.0.0.1";
    n.smtp_port = sink_->plain_port();
    account_ = write([&](Connection& c) { return store::accounts::insert_account(c, n); });
    // The account was inserted without naming a security mode, yet it points at the sink's plain
    // port. If the default were TLS, later sends would fail for a reason unrelated to what they
    // test, so the setup stops here.
    ASSERT_EQ(account_.smtp_security, model::Security::None);  // loopback default
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));

    Options options;
    options.context = context_;
    engine_ = std::make_shared<Engine>(
        *vorel_,
        [this](const Event& e) {
          // take_events empties events_ under the same lock, so the engine may call this from io_
          // or from a thread of pool_.
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        io_.get_executor(), pool_, options);

    // Connecting here, outside any round, gives the tests a link they can pass to single steps. A
    // failed login shows its own error text rather than a later null link.
    auto linked = run(Steps(*engine_).connect(account_));
    ASSERT_TRUE(linked) << linked.error().text();
    link_ = std::move(*linked);
  }
  void TearDown() override {
    // The session's socket belongs to io_, which goes after it.
    link_.reset();
  }

  // Drives io_ on the calling thread until the task has its result, so a test can use a coroutine
  // step like an ordinary call and check the store right after it.
  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_sync(io_, std::move(task));
  }

  // `bodies`: the bodies too, as the engine's rounds fetch them.
  ::testing::AssertionResult sync_all(bool bodies = false) {
    sync::ProgressFn ignore = [](sync::SyncEvent) {};
    std::optional<sync::Scope> all;
    // The cast is valid because SetUp's account is a plain IMAP one, so connect yields an
    // imap::Provider. It dereferences link_, so a test that moves link_ away has to sync before
    // doing so.
    auto& provider = static_cast<imap::Provider&>(*link_);
    auto synced = run(imap::sync_session(*vorel_, pool_, provider.session(), account_, all,
                                         provider.condstore(), bodies, ignore));
    if (synced) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << synced.error().text();
  }
  // A message's text as the engine takes it: stored, else downloaded from Dovecot.
  calendar::respond::MessageSource from_server() {
    // The callback captures the fixture and reads vorel_ and pool_ when it is called, so it must
    // not outlive the test.
    return [this](MessageId id) { return providers::message_source(*vorel_, pool_, id, context_); };
  }
  // Finds the store's id for a mailbox by its name on the server. The store learns of mailboxes
  // from a sync, so sync_all comes before this.
  MailboxId mailbox(std::string_view remote_id) {
    return write([&](Connection& c) {
      return c.query_one<MailboxId>(
          "SELECT id FROM mailbox WHERE account_id = ?1 AND remote_id = ?2", account_.id,
          remote_id);
    });
  }
  // Needs both mailbox and UID, since IMAP numbers messages separately in each mailbox and the
  // same UID can occur in two of them.
  MessageId message_at(MailboxId mailbox, uint32_t uid) {
    return write([&](Connection& c) {
      return c.query_one<MessageId>(
          "SELECT message_id FROM message_mailbox WHERE mailbox_id = ?1 AND uid = ?2", mailbox,
          uid);
    });
  }
  model::Flags flags_of(MessageId id) {
    return write([&](Connection& c) {
      return c.query_one<model::Flags>("SELECT flags FROM message WHERE id = ?1", id);
    });
  }
  // Applies the change locally and queues it, as an action does.
  ops::OpId queue_op(const ops::OpKind& kind, MessageId id) {
    // The store call takes a list of messages and may return several operations; a single message
    // must give exactly one. If not, the expectation fails and 0 is returned so the test can go on
    // without reading an empty list.
    std::vector<MessageId> ids{id};
    auto queued = write([&](Connection& c) { return ops::queue(c, account_.id, kind, ids); });
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? 0 : queued.front();
  }
  // The operation's state and attempts.
  std::tuple<std::string, uint32_t> op_state(ops::OpId id) {
    // Puts the state before the attempts, the reverse of how the store's pair holds them. An
    // unknown id records a failure and returns an empty state with 0 attempts, which matches none
    // of the expected values in these tests.
    auto found = write([&](Connection& c) { return ops::op(c, id); });
    EXPECT_TRUE(found.has_value());
    if (!found) return {};
    return {found->second, found->first.attempts};
  }

  struct Queued {
    std::string message_id;
    std::string to = "bob@example.com";
    std::optional<int64_t> draft;
    std::optional<MessageId> replying_to;
    uint32_t attempts = 0;
  };
  // Stores the message as a blob and queues it, due now; its outbox id.
  int64_t queue_mail(const Queued& q) {
    std::string blob = vorel_->blobs().put(mail(q.message_id, "Re: " + q.message_id, q.to)).value();
    return write([&](Connection& c) -> Result<int64_t> {
      std::vector<std::string> to{q.to};
      VOREL_ASSIGN(int64_t id, outbox::queue_outbox(c, account_.id, q.draft, blob, q.message_id,
                                                    "alice@example.com", to, q.replying_to, 0,
                                                    clock_->unix_now()));
      // Queueing takes no attempt count, so it is set afterwards in the same write; the row is
      // never visible with the wrong number.
      VOREL_TRY(c.execute("UPDATE outbox SET attempts = ?2 WHERE id = ?1", id, q.attempts));
      return id;
    });
  }
  using Row = std::tuple<std::string, int64_t, int64_t>;
  // The row's state, attempts and send_after.
  Row outbox_row(int64_t id) {
    // send_after is an absolute time in Unix seconds. As the clock is virtual, tests can compare
    // it exactly, such as now + 30 after a first failure.
    return write([&](Connection& c) {
      return c.query_one<Row>("SELECT state, attempts, send_after FROM outbox WHERE id = ?1", id);
    });
  }
  // How many messages the sink accepted with this Message-ID.
  static size_t in_sink(std::string_view message_id) {
    // Reads the .eml files and passes over the others in the directory, such as the .json
    // envelopes. It looks for the whole header with its brackets, so an id that merely ends in
    // another one, or a subject that contains it, is not counted.
    size_t n = 0;
    std::string header = fmt::format("Message-ID: <{}>", message_id);
    for (const auto& e : fs::directory_iterator(sink_->dir() / "mail")) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (text.str().find(header) != std::string::npos) ++n;
    }
    return n;
  }
  // A message marked sent with its copy for Sent still to file, as a send records it; its id.
  int64_t sent_with_copy(const std::string& message_id) {
    // Uses the store's own calls for recording a send but never talks to SMTP, so the message does
    // not appear in the sink. Marking it sent and noting the copy happen in one write, leaving no
    // state where one is recorded without the other.
    int64_t id = queue_mail({message_id});
    write([&](Connection& c) -> Result<void> {
      VOREL_ASSIGN(auto due, outbox::due_outbox(c, account_.id, clock_->unix_now()));
      for (const auto& item : due) {
        // The due list covers the whole account, so other queued mail may be in it and must keep
        // its state.
        if (item.id != id) continue;
        VOREL_TRY(outbox::outbox_sent(c, item));
        VOREL_TRY(outbox::add_sent_copy(c, id));
      }
      return {};
    });
    return id;
  }
  std::vector<outbox::SentCopy> copies() {
    return write([&](Connection& c) { return outbox::sent_copies(c, account_.id); });
  }
  int64_t scalar_of(std::string_view sql) {
    return write([&](Connection& c) { return c.query_one<int64_t>(sql); });
  }
  std::vector<Event> take_events() {
    // Takes the events and leaves the list empty, so each call returns what came since the last
    // one. Comparing the result with an empty list therefore shows that the step just run was
    // silent.
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Owned by the suite, from SetUpTestSuite to TearDownTestSuite. It is null when the sink could
  // not start, and SetUp then stops each test before anything dereferences it.
  static testing::SmtpSink* sink_;
  static std::string sink_failure_;

  // Members are destroyed in reverse order, so the engine, the link and the store go before the
  // pool and the io_context they run on, and the store goes before the folder it lives in. Keep
  // this order when adding members.
  asio::io_context io_;
  asio::thread_pool pool_{2};
  testing::TempDir dir_;
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::optional<root::Vorel> vorel_;
  // Declared before context_, whose initializer uses it. Time stands still unless a test advances
  // it, so rows queued at the current time are due at once and later ones stay in the future.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  model::Account account_;
  std::unique_ptr<sync::Provider> link_;
  std::shared_ptr<Engine> engine_;
  // Guards events_, which the engine's callback fills and take_events empties.
  std::mutex mutex_;
  std::vector<Event> events_;
};

testing::SmtpSink* EngineOutboxPeer::sink_ = nullptr;
std::string EngineOutboxPeer::sink_failure_;

TEST_F(EngineOutboxPeer, ReplayCarriesAnOperationToTheServerAndMarksItDone) {
  ASSERT_TRUE(dovecot_->save(kUser, "INBOX", mail("in1@example.com", "Hi")));
  ASSERT_TRUE(sync_all());
  MailboxId inbox = mailbox("INBOX");
  uint32_t uid = dovecot_->uids(kUser, "INBOX").value().at(0);
  // The flag is set in the local store now, and the server knows nothing of it until replay_ops
  // runs below.
  ops::OpId op = queue_op(ops::OpKind::Flags{kFlagged, 0}, message_at(inbox, uid));

  RoundState state;
  auto replayed = run(Steps(*engine_).replay_ops(account_, *link_, state));
  ASSERT_TRUE(replayed) << replayed.error().text();
  // The attempts count failures, so an operation that succeeds the first time ends at 0.
  EXPECT_EQ(op_state(op), (std::tuple<std::string, uint32_t>{"done", 0}));
  EXPECT_EQ(dovecot_->flags(kUser, "INBOX", uid).value(), "\\Flagged");
  // The step notes the mailbox it changed in the round's state, which is how later steps of the
  // round learn what to sync.
  EXPECT_EQ(state.sync_set, std::set<MailboxId>{inbox});
  // The change was already visible locally when it was queued, so carrying it to the server has
  // nothing to announce.
  EXPECT_EQ(take_events(), std::vector<Event>{});
}

// Four refusals end four rounds and are retried; the fifth undoes the change locally, tells the
// user, and lets the round go on with the next operation.
TEST_F(EngineOutboxPeer, ARefusedOperationIsRetriedFourTimesThenReverted) {
  ASSERT_TRUE(dovecot_->create_mailbox(kUser, "Gone"));
  ASSERT_TRUE(dovecot_->save(kUser, "Gone", mail("gone@example.com", "Gone")));
  ASSERT_TRUE(dovecot_->save(kUser, "INBOX", mail("in1@example.com", "Hi")));
  ASSERT_TRUE(sync_all());
  // Looked up while the mailbox still exists on both sides; after the delete below, Dovecot could
  // no longer give the UID.
  MessageId doomed = message_at(mailbox("Gone"), dovecot_->uids(kUser, "Gone").value().at(0));
  ops::OpId refused = queue_op(ops::OpKind::Flags{kFlagged, 0}, doomed);
  // Confirms that queueing applied the flag locally. Without this, the check at the end that the
  // flag is gone would prove nothing about reverting it.
  ASSERT_EQ(flags_of(doomed) & kFlagged, kFlagged);
  // Another client deletes the mailbox: every SELECT of it is refused.
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", std::string(kUser), "Gone"}));

  std::string error;
  // Each pass stands for one round with a state of its own. The step returns the server's refusal
  // as its error, and the stored attempts rise from 1 to 4 while the operation stays pending and
  // the user hears nothing.
  for (uint32_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    RoundState state;
    auto replayed = run(Steps(*engine_).replay_ops(account_, *link_, state));
    ASSERT_FALSE(replayed);
    error = replayed.error().text();
    EXPECT_TRUE(error.starts_with("IMAP: SELECT failed: NO")) << error;
    EXPECT_EQ(op_state(refused), (std::tuple<std::string, uint32_t>{"pending", round}));
    EXPECT_EQ(take_events(), std::vector<Event>{});
  }
  // After four refusals the local change still stands, since the operation may yet succeed.
  EXPECT_EQ(flags_of(doomed) & kFlagged, kFlagged);

  MailboxId inbox = mailbox("INBOX");
  uint32_t uid = dovecot_->uids(kUser, "INBOX").value().at(0);
  // Queued behind the refused operation. Its result on the server shows that the fifth refusal no
  // longer holds up what follows it.
  ops::OpId next = queue_op(ops::OpKind::Flags{kSeen, 0}, message_at(inbox, uid));
  RoundState state;
  auto replayed = run(Steps(*engine_).replay_ops(account_, *link_, state));
  ASSERT_TRUE(replayed) << replayed.error().text();
  // The count goes from 4 to 5 and the state to "failed", yet the step as a whole succeeds. That
  // is the difference from the four rounds above.
  EXPECT_EQ(op_state(refused), (std::tuple<std::string, uint32_t>{"failed", 5}));
  EXPECT_EQ(flags_of(doomed) & kFlagged, 0u);
  // Dovecot ends each answer with how long it took, so the fifth refusal's text is the earlier
  // ones' up to that timing.
  auto events = take_events();
  // The failure comes first, then the notice that lists changed because the flag was taken back.
  // The operation that succeeds afterwards adds no event, so there are exactly two.
  ASSERT_EQ(events.size(), 2u);
  auto* failed = std::get_if<event::ActionFailed>(&events[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(without_timing(failed->message), without_timing(error));
  EXPECT_TRUE(failed->message.starts_with("IMAP: SELECT failed: NO Mailbox doesn't exist: Gone"))
      << failed->message;
  EXPECT_EQ(events[1], Event{event::ListsChanged{}});
  EXPECT_EQ(op_state(next), (std::tuple<std::string, uint32_t>{"done", 0}));
  EXPECT_EQ(dovecot_->flags(kUser, "INBOX", uid).value(), "\\Seen");
}

TEST_F(EngineOutboxPeer, ADueReplyGoesOutAndMarksTheOriginalAnswered) {
  ASSERT_TRUE(dovecot_->save(kUser, "INBOX", mail("question@example.com", "Question")));
  ASSERT_TRUE(sync_all());
  uint32_t uid = dovecot_->uids(kUser, "INBOX").value().at(0);
  MessageId original = message_at(mailbox("INBOX"), uid);
  int64_t draft = write([&](Connection& c) { return outbox::save_draft(c, {}, 0); });
  // Naming the draft and the message being answered ties three records together: the send below
  // has to settle the outbox row, remove the draft and mark the original.
  int64_t id = queue_mail({"reply@example.com", "bob@example.com", draft, original});
  int64_t later = queue_mail({"later@example.com"});
  write([&](Connection& c) {
    // Sixty seconds ahead of a clock this test never advances, so the row cannot come due. It
    // shows that the step selects by send_after and not merely by state.
    return c.execute("UPDATE outbox SET send_after = send_after + 60 WHERE id = ?1", later);
  });

  RoundState state;
  auto sent = run(Steps(*engine_).send_outbox(account_, *link_, state));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(take_events(), (std::vector<Event>{event::Sent{account_.id, "Re: reply@example.com"}}));
  EXPECT_EQ(in_sink("reply@example.com"), 1u);
  EXPECT_EQ(in_sink("later@example.com"), 0u);
  // The step records in the round's state what it sent, and the row that is not yet due must not
  // be among it.
  ASSERT_EQ(state.sent.size(), 1u);
  EXPECT_EQ(state.sent[0].id, id);
  EXPECT_EQ(std::get<0>(outbox_row(id)), "sent");
  EXPECT_EQ(std::get<0>(outbox_row(later)), "queued");
  // The draft's row is marked deleted and dirty instead of being removed at once. It stays so that
  // the drafts step still knows there is a copy on the server to take away.
  EXPECT_EQ(write([&](Connection& c) {
              return c.query_one<std::tuple<std::string, bool>>(
                  "SELECT state, dirty FROM draft WHERE id = ?1", draft);
            }),
            (std::tuple<std::string, bool>{"deleted", true}));

  // The original is answered here at once; the server hears of it in the next replay.
  EXPECT_EQ(flags_of(original) & kAnswered, kAnswered);
  auto pending = write([&](Connection& c) { return ops::pending_ops(c, account_.id); });
  // send_outbox queues the answered flag as an ordinary operation and does not send it to the
  // server itself. The UID shows that the operation is aimed at the message where it lies in
  // INBOX.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, ops::OpKind(ops::OpKind::Flags{kAnswered, 0}));
  EXPECT_EQ(pending[0].messages, (std::vector<ops::OpMessage>{{original, uid}}));
}

TEST_F(EngineOutboxPeer, AFailedSendDoesNotStopTheNextAndTheFifthIsFinal) {
  int64_t draft = write([&](Connection& c) { return outbox::save_draft(c, {}, 0); });
  int64_t first = queue_mail({"first@example.com", "nobody@example.com"});
  // Four attempts are already on record, so the refusal in this run is the fifth and last. It has
  // a draft so that its return to editing can be checked.
  int64_t fifth = queue_mail({"fifth@example.com", "nobody@example.com", draft, {}, 4});
  int64_t good = queue_mail({"good@example.com"});

  RoundState state;
  auto sent = run(Steps(*engine_).send_outbox(account_, *link_, state));
  // Refused messages are reported through events and their rows, not through the step's result,
  // which stays a success.
  ASSERT_TRUE(sent) << sent.error().text();
  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  // Events follow the order of the queue: the first failure, the final one, then the message that
  // went out.
  auto* retried = std::get_if<event::SendFailed>(&events[0]);
  auto* given_up = std::get_if<event::SendFailed>(&events[1]);
  ASSERT_TRUE(retried && given_up);
  EXPECT_TRUE(retried->message.starts_with("SMTP: ")) << retried->message;
  // A failure that will be retried must not claim that the message was given up; that sentence
  // belongs to the final one below.
  EXPECT_EQ(retried->message.find("not sent"), std::string::npos) << retried->message;
  EXPECT_TRUE(given_up->message.starts_with("SMTP: ")) << given_up->message;
  EXPECT_TRUE(given_up->message.ends_with(". The message was not sent; it is back in Drafts."))
      << given_up->message;
  EXPECT_EQ(events[2], Event(event::Sent{account_.id, "Re: good@example.com"}));

  int64_t now = clock_->unix_now();
  // The first failure raises the attempts from 0 to 1 and moves send_after 30 seconds ahead, so
  // the row waits before its second try.
  EXPECT_EQ(outbox_row(first), (Row{"queued", 1, now + 30}));
  // The attempts go from 4 to 5 and the state becomes final. No new try is planned, so send_after
  // keeps the time at which the row was queued.
  EXPECT_EQ(outbox_row(fifth), (Row{"failed", 5, now}));
  EXPECT_EQ(std::get<0>(outbox_row(good)), "sent");
  // The draft can be edited again, which is what the final failure's message tells the user.
  EXPECT_EQ(write([&](Connection& c) {
              return c.query_one<std::string>("SELECT state FROM draft WHERE id = ?1", draft);
            }),
            "editing");
  EXPECT_EQ(in_sink("first@example.com") + in_sink("fifth@example.com"), 0u);
  EXPECT_EQ(in_sink("good@example.com"), 1u);
}

// Mail that went out but could not be recorded stays "sending": not due again, not cancellable,
// so the next round cannot send it a second time.
TEST_F(EngineOutboxPeer, ASendThatCannotBeRecordedIsNotSentAgain) {
  int64_t id = queue_mail({"once@example.com"});
  // The trigger refuses the change to "sent" alone, so the earlier change to "sending" goes
  // through and the mail reaches the sink. The store then fails at the one moment this test is
  // about.
  write([&](Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER no_sent BEFORE UPDATE OF state ON outbox WHEN NEW.state = 'sent' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  });

  RoundState state;
  auto sent = run(Steps(*engine_).send_outbox(account_, *link_, state));
  // Unlike a refusal by the SMTP server, a store that cannot record the send is an error of the
  // step itself.
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().text().find("disk is full"), std::string::npos) << sent.error().text();
  EXPECT_EQ(in_sink("once@example.com"), 1u);
  EXPECT_EQ(std::get<0>(outbox_row(id)), "sending");
  EXPECT_EQ(take_events(), std::vector<Event>{});
  // The round's state must not list a message whose sending was not recorded.
  EXPECT_TRUE(state.sent.empty());

  // Goes to the store directly because the refusal is expected, and the write helper would end the
  // test on it. Taking the message back now would be wrong, as the sink already has it.
  auto cancelled = vorel_->store().write([&](Connection& c) { return outbox::cancel_send(c, id); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "The message is already being sent.");

  // An hour is far more than the 30 seconds a first retry waits. If the row counted as due at all,
  // this run would send it again.
  clock_->advance(std::chrono::hours(1));
  RoundState again;
  ASSERT_TRUE(run(Steps(*engine_).send_outbox(account_, *link_, again)));
  EXPECT_EQ(in_sink("once@example.com"), 1u);
  EXPECT_EQ(std::get<0>(outbox_row(id)), "sending");
}

// The context's CA file is what the round's IMAP session and SMTP send trust, in place of the
// system's: the servers' own CAs let both through, an unrelated CA stops each.
TEST_F(EngineOutboxPeer, TheContextsCaFileIsWhatTheRoundsConnectionsTrust) {
  const fs::path trusted = dir_ / "trusted.pem";
  {
    // The context takes a single CA path, so both peers' certificates are joined in one PEM file.
    // The inner block closes the stream, which puts the contents on disk before a connection reads
    // them.
    std::ofstream out(trusted, std::ios::binary);
    for (const std::string& pem : {dovecot_->ca_file(), sink_->cert_file()})
      out << std::ifstream(pem, std::ios::binary).rdbuf();
    ASSERT_TRUE(out);
  }
  // connects is the expected outcome of the IMAP session and sends that of the SMTP delivery. The
  // two TLS switches are separate so that a refused certificate can be traced to one protocol
  // while the other stays plain.
  struct Case {
    const char* name;
    bool imap_tls;
    bool smtp_tls;
    std::string ca_file;
    bool connects;
    bool sends;
  };
  const Case cases[] = {
      {"both over TLS, their CAs trusted", true, true, trusted.string(), true, true},
      {"IMAP over TLS, an unrelated CA", true, false, dovecot_->other_ca_file(), false, false},
      {"SMTP over TLS, an unrelated CA", false, true, dovecot_->other_ca_file(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine was given this same context object, so changing the path here affects its next
    // connections without building a new engine.
    context_->ca_file = c.ca_file;
    // Both certificates name "localhost" only.
    model::Account tls = account_;
    if (c.imap_tls) {
      tls.imap_host = "localhost";
      tls.imap_port = dovecot_->imaps_port();
      tls.imap_security = model::Security::Tls;
    }
    if (c.smtp_tls) {
      tls.smtp_host = "localhost";
      tls.smtp_port = sink_->tls_port();
      tls.smtp_security = model::Security::Tls;
    }
    auto linked = run(Steps(*engine_).connect(tls));
    ASSERT_EQ(linked.has_value(), c.connects) << (linked ? "" : linked.error().text());
    // With no session there is nothing to send through. The error text is checked so that a
    // refused port or a failed login does not pass for a certificate failure.
    if (!linked) {
      EXPECT_NE(linked.error().text().find("certificate verify failed"), std::string::npos)
          << linked.error().text();
      continue;
    }
    // Gives each combination its own id: 1 + 2 = 3 for the first case and 1 + 0 = 1 for the third.
    // The second would get 2 but has already stopped at the refused session.
    const std::string message_id = fmt::format("tls-{}@example.com", c.smtp_tls + 2 * c.imap_tls);
    int64_t id = queue_mail({message_id});
    RoundState state;
    // True in both outcomes, because a failed delivery is not an error of the step. The sink and
    // the row below tell them apart.
    ASSERT_TRUE(run(Steps(*engine_).send_outbox(tls, **linked, state)));
    EXPECT_EQ(in_sink(message_id), c.sends ? 1u : 0u);
    // A first failure leaves the row queued for another try, so "queued" here means that the
    // untrusted certificate stopped the delivery.
    EXPECT_EQ(std::get<0>(outbox_row(id)), c.sends ? "sent" : "queued");
    linked->reset();
  }
}

TEST_F(EngineOutboxPeer, ASentCopyIsFiledOnceInSent) {
  ASSERT_TRUE(sync_all());
  int64_t id = sent_with_copy("copy@example.com");
  RoundState state;
  // Filing works from the copies noted in the round's state, so the test loads them from the store
  // itself, as no round does it here.
  state.copies = copies();
  ASSERT_EQ(state.copies.size(), 1u);
  EXPECT_EQ(state.copies[0].outbox_id, id);

  auto filed = run(Steps(*engine_).file_sent_copies(account_, *link_, state));
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), 1u);
  uint32_t uid = dovecot_->uids(kUser, "Sent").value().at(0);
  // The user wrote this message, so its copy must not show up as unread.
  EXPECT_EQ(dovecot_->flags(kUser, "Sent", uid).value(), "\\Seen");
  EXPECT_EQ(take_events(), std::vector<Event>{event::ListsChanged{}});
  // No sync_all runs between the filing and this check, so the step itself has to leave the copy
  // known locally as lying in Sent.
  EXPECT_EQ(
      write([&](Connection& c) { return outbox::in_sent(c, account_.id, "copy@example.com"); }),
      true);
  EXPECT_TRUE(copies().empty());

  // Had the copy stayed noted (a crash right after the APPEND), the sync has stored it since, so
  // filing again appends nothing and forgets it.
  filed = run(Steps(*engine_).file_sent_copies(account_, *link_, state));
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), 1u);
  EXPECT_EQ(take_events(), std::vector<Event>{});
}

// The copy for Sent is noted in the store with the send itself, so a round that ends before
// filing it, or an engine that stops, leaves it to the next round, which files it once.
TEST_F(EngineOutboxPeer, ASentCopySurvivesARoundThatEndsBeforeFilingIt) {
  ASSERT_TRUE(sync_all());
  struct Case {
    const char* name;
    bool engine_stops;  // else the round's sync fails after the send
  };
  const Case cases[] = {{"the sync fails", false}, {"the engine stops", true}};
  // round takes the owning pointer by reference, so the test keeps the link in a local and hands
  // it back at the end. Until then link_ is null, and the steps here must use the local.
  std::unique_ptr<sync::Provider> link(std::move(link_));
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    const std::string message_id =
        std::string(scenario.engine_stops ? "stop" : "fail") + "@example.com";
    queue_mail({message_id});
    // Counted anew for each case because the copies add up: the first case goes from 0 to 1, the
    // second from 1 to 2.
    const size_t before = dovecot_->count(kUser, "Sent").value();
    if (scenario.engine_stops) {
      // Runs the sending step alone and then drops both the state and the engine. What the next
      // round knows about the copy can therefore come only from the store.
      RoundState state;
      ASSERT_TRUE(run(Steps(*engine_).send_outbox(account_, *link, state)));
      ASSERT_EQ(state.sent.size(), 1u);
      engine_ = std::make_shared<Engine>(
          *vorel_, [](const Event&) {}, io_.get_executor(), pool_, Options{.context = context_});
    } else {
      // Refuses updates of mailbox rows, which the round makes after it has sent its mail. The
      // round thus fails between sending and filing.
      write([&](Connection& c) {
        return c.execute_batch(
            "CREATE TRIGGER no_list BEFORE UPDATE ON mailbox "
            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
      });
      Wake wake;  // full: the mailbox list is written, and refused
      auto ended = run(Steps(*engine_).round(account_, wake, link, clock_->unix_now()));
      ASSERT_FALSE(ended);
      EXPECT_NE(ended.error().text().find("disk is full"), std::string::npos)
          << ended.error().text();
      // The store has to accept mailbox updates again before the rounds below can finish.
      write([&](Connection& c) { return c.execute_batch("DROP TRIGGER no_list"); });
    }
    // Both cases must arrive at the same point: the mail went out once, Sent has not grown, and
    // one copy is still noted.
    EXPECT_EQ(in_sink(message_id), 1u);
    EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), before);
    ASSERT_EQ(copies().size(), 1u);

    // The first round files the copy. The second finds nothing left to do, and the unchanged count
    // shows that it does not file it again.
    for (int round = 1; round <= 2; ++round) {
      Wake wake;
      wake.full = false;
      auto done = run(Steps(*engine_).round(account_, wake, link, clock_->unix_now()));
      ASSERT_TRUE(done) << round << ": " << done.error().text();
      EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), before + 1) << round;
      EXPECT_TRUE(copies().empty()) << round;
    }
    EXPECT_TRUE(write([&](Connection& c) { return outbox::in_sent(c, account_.id, message_id); }));
    // The follow-up rounds also run the sending step, so this shows that they did not deliver the
    // message a second time.
    EXPECT_EQ(in_sink(message_id), 1u);
  }
  link_ = std::move(link);
}

// A copy that cannot be filed ends the round four times; the fifth try gives it up, and the
// round files the others.
TEST_F(EngineOutboxPeer, ACopyThatCannotBeFiledIsGivenUpAtTheFifthTry) {
  ASSERT_TRUE(sync_all());
  int64_t lost = sent_with_copy("lost@example.com");
  // Points the row at a blob that was never stored, so reading the copy's text fails each time
  // while the server itself works.
  write([&](Connection& c) {
    return c.execute("UPDATE outbox SET blob = ?2 WHERE id = ?1", lost, std::string(64, 'a'));
  });
  // Noted after the broken copy, so it has to wait until that one is out of the way.
  sent_with_copy("kept@example.com");
  for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    RoundState state;
    // Read again on each try, since the attempt count is kept in the store and a stale list would
    // hide its growth.
    state.copies = copies();
    auto filed = run(Steps(*engine_).file_sent_copies(account_, *link_, state));
    if (attempt < 5) {
      ASSERT_FALSE(filed);
      EXPECT_EQ(filed.error().kind(), Error::Kind::Io);
      // The broken copy is first in the list and its count matches the loop: 1 after the first
      // try, 4 after the fourth. Sent stays empty, since the good copy behind it is not reached.
      EXPECT_EQ(copies().front().attempts, attempt);
      EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), 0u);
      continue;
    }
    ASSERT_TRUE(filed) << filed.error().text();
  }
  // The list is empty for two different reasons: the broken copy was given up and the good one was
  // filed. The count of 1 in Sent below separates the two.
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(dovecot_->count(kUser, "Sent").value(), 1u);
  EXPECT_TRUE(
      write([&](Connection& c) { return outbox::in_sent(c, account_.id, "kept@example.com"); }));
}

// The Drafts folder holds one copy of each draft, always of its last saved text.
TEST_F(EngineOutboxPeer, DraftsFollowTheirLocalTextOnTheServer) {
  ASSERT_TRUE(sync_all());
  model::Compose draft;
  draft.account_id = account_.id;
  draft.to = "bob@example.com";
  draft.subject = "Plans, first";
  draft.body = "Lunch?";
  // Keeping the returned id makes the later saves edit this same draft. Without it they would
  // create new rows, each with a copy of its own.
  draft.draft_id = engine_->save_draft(draft).value();
  // The Message-ID under which the draft's copy lies on the server, or null when there is none. It
  // is stored without angle brackets, which the check below adds.
  auto server_id = [&] {
    return write([&](Connection& c) {
      return c.query_one<std::optional<std::string>>(
          "SELECT server_message_id FROM draft WHERE id = ?1", *draft.draft_id);
    });
  };
  // A failed fetch gives an empty string, so the checks that expect a header fail with it. A check
  // that expects a header to be absent needs such a positive check beside it.
  auto headers = [&] {
    return dovecot_->doveadm({"fetch", "-u", std::string(kUser), "hdr", "mailbox", "Drafts"})
        .value_or("");
  };

  ASSERT_TRUE(run(Steps(*engine_).sync_drafts(account_, *link_)));
  ASSERT_EQ(dovecot_->count(kUser, "Drafts").value(), 1u);
  uint32_t first = dovecot_->uids(kUser, "Drafts").value().at(0);
  EXPECT_EQ(dovecot_->flags(kUser, "Drafts", first).value(), "\\Seen \\Draft");
  ASSERT_TRUE(server_id());
  EXPECT_NE(headers().find("<" + *server_id() + ">"), std::string::npos);
  // The step clears the dirty mark once the copy is stored, so the next round does not upload an
  // unchanged draft again.
  EXPECT_EQ(scalar_of("SELECT count(*) FROM draft WHERE dirty = 1"), 0);

  // Edited twice between rounds: the old copy goes, one copy of the last text stays. Another
  // draft someone marked deleted in the folder is left alone.
  ASSERT_TRUE(dovecot_->save(kUser, "Drafts", mail("theirs@example.com", "Theirs")));
  uint32_t theirs = dovecot_->uids(kUser, "Drafts").value().back();
  // A plain EXPUNGE would remove every message marked \Deleted in the folder, this one included.
  // It survives only if the step removes its own old copy by UID.
  ASSERT_TRUE(dovecot_->add_flags(kUser, "Drafts", theirs, "\\Deleted"));
  draft.subject = "Plans, second";
  ASSERT_TRUE(engine_->save_draft(draft));
  draft.subject = "Plans, third";
  ASSERT_TRUE(engine_->save_draft(draft));
  ASSERT_TRUE(run(Steps(*engine_).sync_drafts(account_, *link_)));
  // The two are the draft's latest copy and the foreign one. A count of 3 would mean that the old
  // copy stayed or that both edits were uploaded.
  EXPECT_EQ(dovecot_->count(kUser, "Drafts").value(), 2u);
  EXPECT_EQ(headers().find("Plans, first"), std::string::npos);
  EXPECT_NE(headers().find("Plans, third"), std::string::npos);

  // Discarded: the copy goes, and so does the row; nothing new is stored.
  ASSERT_TRUE(engine_->discard_draft(*draft.draft_id));
  ASSERT_TRUE(run(Steps(*engine_).sync_drafts(account_, *link_)));
  EXPECT_EQ(dovecot_->uids(kUser, "Drafts").value(), std::vector<uint32_t>{theirs});
  // The row outlives the discard until the server's copy is gone, because it holds the id by which
  // that copy is found.
  EXPECT_EQ(scalar_of("SELECT count(*) FROM draft"), 0);
}

TEST_F(EngineOutboxPeer, WithoutADraftsFolderDraftsStayLocal) {
  ASSERT_TRUE(sync_all());
  // Takes the role from every mailbox in the local store. The folder still exists in Dovecot, so
  // the count of 0 below shows that the step goes by role and does not guess by name.
  write([&](Connection& c) { return c.execute("UPDATE mailbox SET role = NULL"); });
  model::Compose draft;
  draft.account_id = account_.id;
  draft.subject = "Local";
  int64_t id = engine_->save_draft(draft).value();
  // Pretends that the draft once had a copy on a server, so the test can see that this reference
  // is cleared.
  ASSERT_TRUE(write([&](Connection& c) -> Result<int> {
    return c.execute("UPDATE draft SET server_message_id = 'old@x' WHERE id = ?1", id);
  }));
  ASSERT_TRUE(run(Steps(*engine_).sync_drafts(account_, *link_)));
  EXPECT_EQ(dovecot_->count(kUser, "Drafts").value(), 0u);
  // The draft must end up clean although nothing was uploaded, or each later round would take it
  // up again. The stale server id goes too, since no folder holds such a copy.
  EXPECT_EQ(scalar_of("SELECT count(*) FROM draft WHERE dirty = 0 AND server_message_id IS NULL"),
            1);
}

// The calendar side files answers to invitations; the round announces what it did and wakes
// the worker for the operations it queued. A failing filing is logged and passed over.
TEST_F(EngineOutboxPeer, FiledResponsesAreAnnouncedAndFailuresPassedOver) {
  // The answer has three outcomes: something filed, nothing to file, and an error. The last two
  // both lead to no events, since a failure is not shown to the user.
  struct Case {
    Result<std::optional<calendar::filing::Filed>> answer;
    std::vector<Event> events;
  };
  calendar::filing::Filed filed{"Filed 2 answers to invitations.", 42};
  std::vector<Case> cases = {
      {filed, {event::ListsChanged{}, event::ResponsesFiled{filed.text, filed.token}}},
      {std::nullopt, {}},
      {std::unexpected(Error::other("no calendar")), {}},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so the comparison after the step also proves that the callback
    // ran, even in the cases that produce no event.
    std::optional<model::AccountId> asked;
    Options options;
    options.context = context_;
    options.file_responses = [&](root::Vorel, model::AccountId account, int64_t now) {
      asked = account;
      EXPECT_EQ(now, clock_->unix_now());
      return c.answer;
    };
    // The callback is part of the options an engine is built with, so each case needs an engine of
    // its own. It reports into the fixture's list, which take_events reads as usual.
    auto engine = std::make_shared<Engine>(
        *vorel_,
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        io_.get_executor(), pool_, options);
    run(Steps(*engine).file_responses(account_));
    EXPECT_EQ(asked, account_.id);
    EXPECT_EQ(take_events(), c.events);
  }
}

// An invitation by mail through its life: answered by an iMIP reply that reaches the organizer
// alone, reset by an update that moves it, cancelled by its organizer and by nobody else.
std::string meeting_mail(std::string_view from, std::string_view method, int64_t sequence,
                         std::string_view start, std::string_view end, int n) {
  // The UID is the same in every mail, so they all speak of one meeting, and a higher sequence
  // marks a later version of it. n goes into the Message-ID and the hour, so 3 gives meeting-3 at
  // 13:00. It must be a single digit from 0 to 9, or the Date header becomes invalid.
  return fmt::format(
      "From: {0}\r\nTo: alice@example.com\r\nSubject: Design review\r\n"
      "Date: Mon, 7 Dec 2026 1{5}:00:00 +0000\r\nMessage-ID: <meeting-{5}@example.net>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nDesign review\r\n"
      "--b\r\nContent-Type: text/calendar; method={1}; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Peer//EN\r\nMETHOD:{1}\r\n"
      "BEGIN:VEVENT\r\nUID:design-review@example.net\r\nSEQUENCE:{2}\r\n"
      "DTSTAMP:20261207T100000Z\r\nDTSTART:{3}\r\nDTEND:{4}\r\nSUMMARY:Design review\r\n"
      "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Olga Organizer;PARTSTAT=ACCEPTED:mailto:olga@example.net\r\n"
      "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:alice@example.com\r\n"
      "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n--b--\r\n",
      from, method, sequence, start, end, n);
}

// The METHOD and each ATTENDEE with its PARTSTAT, as python3-icalendar reads the calendar part
// of the mail file.
std::string read_by_python_icalendar(const fs::path& eml) {
  const fs::path script = eml.parent_path() / "read_reply.py";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // Python starts. In the script, icalendar gives a list for several attendees and a single value
  // for one, so a single one is wrapped before the loop.
  std::ofstream(script) << "import email, sys, icalendar\n"
                           "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                           "for part in msg.walk():\n"
                           "    if part.get_content_type() != 'text/calendar': continue\n"
                           "    cal = icalendar.Calendar.from_ical(part.get_payload(decode=True))\n"
                           "    print(cal['METHOD'])\n"
                           "    for ev in cal.walk('VEVENT'):\n"
                           "        att = ev.get('ATTENDEE')\n"
                           "        for a in (att if isinstance(att, list) else [att]):\n"
                           "            print(str(a), a.params.get('PARTSTAT'))\n";
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " + script.string() + " " + eml.string()).c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for Python and returns its exit status. On failure the returned text starts with
  // a prefix that cannot match an expected reply, so the comparison in the test fails and shows
  // what was printed.
  const int status = ::pclose(p);
  return status == 0 ? out : "python3 failed: " + out;
}

// Each mail is synced as a round syncs it, bodies and all: the sync that brings a message in
// records its invitations.
TEST_F(EngineOutboxPeer, AnInvitationAnsweredUpdatedAndCancelled) {
  const auto utc = *calendar::tz::zone("UTC");
  // Syncs with bodies, since the invitation is read from the calendar part. The message just saved
  // has the highest UID in INBOX, which is why the last one is taken.
  auto deliver_and_sync = [&](const std::string& raw) -> MessageId {
    EXPECT_TRUE(dovecot_->save(kUser, "INBOX", raw));
    EXPECT_TRUE(sync_all(true));
    return message_at(mailbox("INBOX"), dovecot_->uids(kUser, "INBOX").value().back());
  };
  // The state is kept with the conversation, so the message's thread is looked up first. at()
  // throws when the thread shows no invitation, which ends the test instead of returning a made-up
  // state.
  auto state_of = [&](MessageId id) {
    return write([&](Connection& c) -> Result<store::invitations::InvitationState> {
      VOREL_ASSIGN(auto thread,
                   c.query_one<model::ThreadId>("SELECT thread_id FROM message WHERE id = ?1", id));
      std::vector<model::ThreadId> threads{thread};
      VOREL_ASSIGN(auto shown, store::invitations::shown(c, threads, clock_->unix_now(), utc));
      return shown.at(thread).state;
    });
  };
  using S = store::invitations::InvitationState;

  const MessageId invite =
      deliver_and_sync(meeting_mail("Olga Organizer <olga@example.net>", "REQUEST", 0,
                                    "20400105T090000Z", "20400105T100000Z", 0));
  EXPECT_EQ(state_of(invite), S::Unanswered);

  calendar::respond::Request accept{invite, std::nullopt, calendar::rsvp::Answer::Accept, "", true};
  auto answered = run(calendar::respond::answer_by_mail(*vorel_, pool_, accept, utc,
                                                        clock_->unix_now(), from_server()));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_TRUE(answered->queued);
  EXPECT_EQ(answered->told, "Accepted. Vorel emailed Olga.");
  // Answering again before it goes sends nothing more.
  ASSERT_TRUE(run(calendar::respond::answer_by_mail(*vorel_, pool_, accept, utc, clock_->unix_now(),
                                                    from_server())));

  RoundState state;
  auto sent = run(Steps(*engine_).send_outbox(account_, *link_, state));
  ASSERT_TRUE(sent) << sent.error().text();
  std::vector<fs::path> mails;
  for (const auto& e : fs::directory_iterator(sink_->dir() / "mail"))
    if (e.path().extension() == ".eml") mails.push_back(e.path());
  std::vector<fs::path> replies;
  // The sink also holds mail from other tests, so the reply is picked by its subject. Exactly one
  // match shows that the second answer above queued nothing more.
  for (const auto& m : mails) {
    std::ifstream in(m, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find("Subject: Accepted: Design review") != std::string::npos)
      replies.push_back(m);
  }
  ASSERT_EQ(replies.size(), 1u);
  // The reply lists Alice alone, although the invitation named three attendees: an iMIP reply
  // speaks only for the person who answers.
  EXPECT_EQ(read_by_python_icalendar(replies[0]), "REPLY\nmailto:alice@example.com ACCEPTED\n");
  // The sink writes the SMTP envelope beside the mail under the same name. It is checked because
  // the envelope, not the To header, decides who receives the message; Bob, also an attendee, must
  // not.
  std::ifstream envelope{fs::path(replies[0]).replace_extension(".json")};
  std::ostringstream envelope_text;
  envelope_text << envelope.rdbuf();
  EXPECT_NE(envelope_text.str().find("\"to\": [\"olga@example.net\"]"), std::string::npos)
      << envelope_text.str();
  EXPECT_EQ(state_of(invite), S::Accepted);

  // The organizer moves the meeting: the answer no longer holds.
  const MessageId moved = deliver_and_sync(
      meeting_mail("olga@example.net", "REQUEST", 1, "20400106T090000Z", "20400106T100000Z", 1));
  // The update has the same UID with sequence 1 in place of 0 and a new day, so Alice's acceptance
  // of the earlier time is dropped.
  EXPECT_EQ(state_of(moved), S::Unanswered);

  // A cancellation from someone else changes nothing; the organizer's cancels.
  const MessageId forged = deliver_and_sync(meeting_mail(
      "Mallory <mallory@example.org>", "CANCEL", 2, "20400106T090000Z", "20400106T100000Z", 2));
  // This mail has the right UID and a higher sequence, 2 after 1, and names Olga as organizer
  // inside. Only its From address gives it away.
  EXPECT_NE(state_of(forged), S::Cancelled);
  EXPECT_EQ(state_of(moved), S::Unanswered);
  const MessageId cancelled = deliver_and_sync(
      meeting_mail("olga@example.net", "CANCEL", 2, "20400106T090000Z", "20400106T100000Z", 3));
  EXPECT_EQ(state_of(cancelled), S::Cancelled);
  // The earlier mail reports the cancellation as well, since the state belongs to the meeting and
  // not to the mail that brought it.
  EXPECT_EQ(state_of(moved), S::Cancelled);
}

// A message synced without its body is answered all the same: its text comes from the server,
// and is stored on the way.
TEST_F(EngineOutboxPeer, AnInvitationWhoseTextIsNotStoredIsFetchedToAnswerIt) {
  const auto utc = *calendar::tz::zone("UTC");
  ASSERT_TRUE(dovecot_->save(kUser, "INBOX",
                             meeting_mail("Olga Organizer <olga@example.net>", "REQUEST", 0,
                                          "20400105T090000Z", "20400105T100000Z", 0)));
  ASSERT_TRUE(sync_all(false));
  const MessageId invite =
      message_at(mailbox("INBOX"), dovecot_->uids(kUser, "INBOX").value().back());
  auto blob_of = [&] {
    return write([&](Connection& c) {
      return c.query_one<std::optional<std::string>>("SELECT blob FROM message WHERE id = ?1",
                                                     invite);
    });
  };
  // Establishes the starting point: without this the later check could pass on a text that the
  // sync had already stored.
  ASSERT_EQ(blob_of(), std::nullopt);

  calendar::respond::Request accept{invite, std::nullopt, calendar::rsvp::Answer::Accept, "", true};
  auto answered = run(calendar::respond::answer_by_mail(*vorel_, pool_, accept, utc,
                                                        clock_->unix_now(), from_server()));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_TRUE(answered->queued);
  EXPECT_EQ(answered->told, "Accepted. Vorel emailed Olga.");
  // The download made for the answer is kept, so the text is available locally from now on.
  EXPECT_NE(blob_of(), std::nullopt);
  auto outbox = [&] {
    return write(
        [&](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM outbox"); });
  };
  EXPECT_EQ(outbox(), 1);

  // A message the server no longer has cannot be answered, and nothing is queued for it.
  ASSERT_TRUE(dovecot_->save(kUser, "INBOX",
                             meeting_mail("Olga Organizer <olga@example.net>", "REQUEST", 0,
                                          "20400107T090000Z", "20400107T100000Z", 1)));
  ASSERT_TRUE(sync_all(false));
  const MessageId gone =
      message_at(mailbox("INBOX"), dovecot_->uids(kUser, "INBOX").value().back());
  // Removed on the server after the sync, so the store still lists the message while a download
  // can no longer find it.
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", std::string(kUser), "mailbox", "INBOX", "uid",
                                 std::to_string(dovecot_->uids(kUser, "INBOX").value().back())}));
  calendar::respond::Request lost{gone, std::nullopt, calendar::rsvp::Answer::Accept, "", true};
  auto refused = run(calendar::respond::answer_by_mail(*vorel_, pool_, lost, utc,
                                                       clock_->unix_now(), from_server()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("not found: message {} is no longer on the server", gone.value));
  // Still the one reply from the first invitation; the refused answer left no row behind.
  EXPECT_EQ(outbox(), 1);
}

// Alice's own meeting and Bob's answer to it, as this program writes both.
std::string own_meeting_mail(std::string_view from, std::string_view method, std::string_view body,
                             std::string_view attendee, int n) {
  return fmt::format(
      "From: {0}\r\nTo: bob@example.org\r\nSubject: Planning\r\n"
      "Date: Mon, 4 Jan 2027 1{4}:00:00 +0000\r\nMessage-ID: <planning-{4}@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n{2}\r\n"
      "--b\r\nContent-Type: text/calendar; method={1}; charset=UTF-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Vorel//Vorel 0.1.0//EN\r\nMETHOD:{1}\r\n"
      "BEGIN:VEVENT\r\nUID:planning@example.com\r\nSEQUENCE:0\r\n"
      "DTSTAMP:20270104T100000Z\r\nDTSTART:20270111T090000Z\r\nDTEND:20270111T100000Z\r\n"
      "SUMMARY:Planning\r\nORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
      "ATTENDEE;CN=Bob Guest;{3}:mailto:bob@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n--b--\r\n",
      from, method, body, attendee, n);
}

// A guest's bare answer to the user's meeting leaves the server's inbox for the archive once; the
// undo brings it back for good.
TEST_F(EngineOutboxPeer, ABareReplyToTheUsersMeetingIsFiledOnceWithUndo) {
  // The user's own request goes into Sent first, so the store knows the meeting before Bob's
  // answer to it arrives.
  ASSERT_TRUE(dovecot_->save(
      kUser, "Sent",
      own_meeting_mail("Alice <alice@example.com>", "REQUEST", "Planning", "RSVP=TRUE", 0)));
  ASSERT_TRUE(sync_all(true));
  // Messages are dated when the server received them: filing is on since well before.
  const int64_t on = 1700000000;
  write([&](Connection& c) { return store::filing::set_file_responses(c, true, on); });
  // The account counts as older than the mail whenever the test runs.
  write([&](Connection& c) { return c.execute("UPDATE account SET created = 0"); });
  ASSERT_TRUE(dovecot_->save(
      kUser, "INBOX",
      own_meeting_mail("Bob Guest <bob@example.org>", "REPLY",
                       "Bob Guest has accepted this invitation.", "PARTSTAT=ACCEPTED", 1)));
  ASSERT_TRUE(sync_all(true));
  // The sync alone must not move the reply; filing is a step of its own, run below.
  ASSERT_EQ(dovecot_->uids(kUser, "INBOX").value().size(), 1u);

  // Uses the real clock, unlike the other tests, because Dovecot dates messages by real time while
  // the virtual clock stands apart from it. The extra minute puts the mail just received safely in
  // the past.
  const int64_t now = std::time(nullptr) + 60;
  auto filed = calendar::filing::file_new(*vorel_, account_.id, now);
  ASSERT_TRUE(filed) << filed.error().text();
  ASSERT_TRUE(*filed);
  EXPECT_EQ((*filed)->text, "Filed a response from Bob");
  RoundState state;
  // file_new queues the move in the store; the server sees it when the operations are replayed
  // here.
  ASSERT_TRUE(run(Steps(*engine_).replay_ops(account_, *link_, state)));
  EXPECT_TRUE(dovecot_->uids(kUser, "INBOX").value().empty());
  EXPECT_EQ(dovecot_->uids(kUser, "Archive").value().size(), 1u);

  // The token returned with the filing names what to undo. The undo queues operations too, so the
  // next replay has to run before the server's inbox changes.
  write([&](Connection& c) { return actions::undo(c, (*filed)->token); });
  RoundState again;
  ASSERT_TRUE(run(Steps(*engine_).replay_ops(account_, *link_, again)));
  // A message moved back gets a new UID in INBOX, and this sync brings it into the store before
  // filing is tried again.
  ASSERT_TRUE(sync_all(true));
  EXPECT_EQ(dovecot_->uids(kUser, "INBOX").value().size(), 1u);
  auto second = calendar::filing::file_new(*vorel_, account_.id, now + 600);
  ASSERT_TRUE(second) << second.error().text();
  // Ten minutes later the same reply still lies in INBOX and still fits, yet nothing is filed: the
  // user's undo is remembered, or the message would be moved away again in each round.
  EXPECT_FALSE(*second);
  RoundState last;
  // Replays once more to show that the second call did not queue a move silently either.
  ASSERT_TRUE(run(Steps(*engine_).replay_ops(account_, *link_, last)));
  EXPECT_EQ(dovecot_->uids(kUser, "INBOX").value().size(), 1u);
  EXPECT_TRUE(dovecot_->uids(kUser, "Archive").value().empty());
}

}  // namespace
}  // namespace vorel::engine
