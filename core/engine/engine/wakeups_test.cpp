// The round steps that wake due snoozes, fire no-reply reminders and announce new mail, run on
// virtual time over a real store without a server: the events they send and what they leave in
// the store.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/content/actions/actions.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/reminders.h"
#include "core/data/store/mail/sections.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "tests/support/context.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

using model::MailboxId;
using model::MessageId;
using model::ThreadId;
using store::Connection;
using Events = std::vector<Event>;

constexpr int64_t kHour = 3600;

// Events as texts with every field, so a failing comparison reads well.
std::vector<std::string> texts(const Events& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    std::ostringstream os;
    std::visit(
        [&os, &e](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, event::ListsChanged>) {
            os << "ListsChanged";
          } else if constexpr (std::is_same_v<T, event::Woke> ||
                               std::is_same_v<T, event::NoReply>) {
            os << (std::is_same_v<T, event::Woke> ? "Woke" : "NoReply") << " account "
               << v.account_id << " thread " << v.thread_id << " \"" << v.subject << '"';
          } else if constexpr (std::is_same_v<T, event::NewMail>) {
            os << "NewMail account " << v.account_id << " thread " << v.thread_id << " from \""
               << v.from << "\" \"" << v.subject << '"' << (v.vip ? " vip" : "");
          } else {
            os << "event " << e.index();
          }
        },
        e);
    out.push_back(os.str());
  }
  return out;
}

// One IMAP account with an inbox, an archive, a Snoozed folder and a Sent folder; an engine on
// a virtual clock whose events land in a list.
class EngineWakeups : public ::testing::Test {
 protected:
  void SetUp() override {
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    engine_ = make_engine(*vorel_);
    account_ = add_account("me@example.com");
    auto boxes = write([&](Connection& c) {
      const store::accounts::RemoteMailbox listed[] = {
          {"INBOX", "INBOX", model::MailboxRole::Inbox},
          {"Archive", "Archive", model::MailboxRole::Archive},
          {"Snoozed", "Snoozed", model::MailboxRole::Snoozed},
          {"Sent", "Sent", model::MailboxRole::Sent}};
      return store::accounts::sync_mailbox_list(c, account_.id, listed);
    });
    for (const auto& m : boxes) box_[*m.role] = m.id;
    now_ = clock_->unix_now();
  }

  std::shared_ptr<Engine> make_engine(root::Vorel vorel) {
    Options options;
    options.context = context_;
    return std::make_shared<Engine>(
        std::move(vorel),
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        io_.get_executor(), pool_, options);
  }

  // Runs f in one write; a failure fails the test and gives a default value.
  template <class F, class T = typename std::invoke_result_t<F&, Connection&>::value_type>
  T write(F f) {
    auto done = vorel_->store().write(f);
    EXPECT_TRUE(done) << done.error().text();
    if constexpr (!std::is_void_v<T>) return std::move(done).value_or(T{});
  }
  void sql(std::string_view statements) {
    write([&](Connection& c) { return c.execute_batch(statements); });
  }

  model::Account add_account(std::string address) {
    store::accounts::NewAccount n;
    n.address = address;
    n.username = address;
    n.imap_host = "127.0.0.1";
    return write([&](Connection& c) { return store::accounts::insert_account(c, n); });
  }

  struct Mail {
    std::string subject = "Hello";
    int64_t date = 0;
    model::Flags flags = 0;
    std::string from_name = "Ann";
    std::string from_addr = "ann@example.com";
    std::optional<std::string> reply_to;  // the Message-ID this one answers
    std::optional<MailboxId> mailbox;     // the inbox when unset
    std::optional<model::AccountId> account;
  };
  // Stores a message the way a sync does; its Message-ID is "<n>@example.com" with n counting
  // from 1.
  MessageId deliver(Mail m) {
    model::NewMessage n;
    n.account_id = m.account.value_or(account_.id);
    n.mailbox_id = m.mailbox.value_or(box_[model::MailboxRole::Inbox]);
    n.remote_id = "r" + std::to_string(++delivered_);
    n.uid = static_cast<uint32_t>(delivered_);
    n.date = m.date;
    n.flags = m.flags;
    n.envelope.subject = m.subject;
    n.envelope.from_name = m.from_name;
    n.envelope.from_addr = m.from_addr;
    n.envelope.message_id = std::to_string(delivered_) + "@example.com";
    if (m.reply_to) n.envelope.in_reply_to = {*m.reply_to};
    return write([&](Connection& c) { return store::messages::insert_message(c, n); }).id;
  }
  ThreadId thread_of(MessageId id) {
    return write([&](Connection& c) {
      return c.query_one<ThreadId>("SELECT thread_id FROM message WHERE id = ?1", id);
    });
  }
  // Moves the thread from the inbox into Snoozed until wake_at, as the user's Snooze does.
  void snooze(ThreadId thread, int64_t wake_at) {
    auto queued = write([&](Connection& c) {
      return actions::perform(c, thread, actions::Action::Snooze{wake_at},
                              actions::Context::Inbox{});
    });
    EXPECT_FALSE(queued.empty());
  }
  // The state of the thread's snooze rows, oldest first.
  std::vector<std::string> snooze_states(ThreadId thread) {
    return write([&](Connection& c) {
      return c.query_all<std::string>("SELECT state FROM snooze WHERE thread_id = ?1 ORDER BY id",
                                      thread);
    });
  }
  // The distinct mailboxes holding some message of the thread.
  std::vector<MailboxId> mailboxes_of(ThreadId thread) {
    return write([&](Connection& c) {
      return c.query_all<MailboxId>(
          "SELECT DISTINCT mm.mailbox_id FROM message_mailbox mm JOIN message m ON m.id = "
          "mm.message_id WHERE m.thread_id = ?1 ORDER BY 1",
          thread);
    });
  }
  int64_t pending_ops() {
    return write([&](Connection& c) {
      return c.query_one<int64_t>("SELECT count(*) FROM op WHERE state = 'pending'");
    });
  }
  model::Flags flags_of(MessageId id) {
    return write([&](Connection& c) {
      return c.query_one<model::Flags>("SELECT flags FROM message WHERE id = ?1", id);
    });
  }

  Result<void> run(asio::awaitable<Result<void>> step) {
    return testing::run_sync(io_, std::move(step));
  }
  Result<void> announce(std::vector<MessageId> ids, int64_t started) {
    RoundState state;
    state.new_mail = std::move(ids);
    return run(Steps(*engine_).announce(account_, state, started));
  }
  // The events sent so far, as texts, and a fresh start.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return texts(std::exchange(events_, {}));
  }

  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<Engine> engine_;
  std::mutex mutex_;
  Events events_;
  model::Account account_;
  std::map<model::MailboxRole, MailboxId> box_;
  int64_t now_ = 0;
  int delivered_ = 0;
};

// --- Snoozes ------------------------------------------------------------------------------------

TEST_F(EngineWakeups, DueSnoozesComeBackOneByOneAndLaterOnesSleepOn) {
  MessageId plan = deliver({.subject = "Plan", .date = now_ - 2 * kHour, .flags = 1});
  MessageId reply = deliver(
      {.subject = "Re: Plan", .date = now_ - kHour, .flags = 1, .reply_to = "1@example.com"});
  MessageId budget = deliver({.subject = "Budget", .date = now_ - kHour, .flags = 1});
  MessageId later = deliver({.subject = "Later", .date = now_ - kHour});
  ThreadId plan_thread = thread_of(plan), budget_thread = thread_of(budget),
           later_thread = thread_of(later);
  ASSERT_EQ(thread_of(reply), plan_thread);
  snooze(plan_thread, now_ + 60);
  snooze(budget_thread, now_ + kHour);  // due exactly when the round runs
  snooze(later_thread, now_ + kHour + 1);
  // Another account's due snooze is that account's worker's business.
  model::Account other = add_account("other@example.com");
  auto other_boxes = write([&](Connection& c) {
    const store::accounts::RemoteMailbox listed[] = {{"INBOX", "INBOX", model::MailboxRole::Inbox}};
    return store::accounts::sync_mailbox_list(c, other.id, listed);
  });
  ThreadId other_thread = thread_of(
      deliver({.date = now_ - kHour, .mailbox = other_boxes.front().id, .account = other.id}));
  snooze(other_thread, now_);
  clock_->advance(std::chrono::seconds(kHour));
  const int64_t queued_before = pending_ops();

  ASSERT_TRUE(run(Steps(*engine_).wake_snoozes(account_)));

  EXPECT_EQ(
      take_events(),
      texts(Events{event::Woke{account_.id, plan_thread, "Re: Plan"}, event::ListsChanged{},
                   event::Woke{account_.id, budget_thread, "Budget"}, event::ListsChanged{}}));
  const MailboxId inbox = box_[model::MailboxRole::Inbox];
  const MailboxId snoozed = box_[model::MailboxRole::Snoozed];
  EXPECT_EQ(snooze_states(plan_thread), std::vector<std::string>{"woken"});
  EXPECT_EQ(snooze_states(budget_thread), std::vector<std::string>{"woken"});
  EXPECT_EQ(snooze_states(later_thread), std::vector<std::string>{"sleeping"});
  EXPECT_EQ(snooze_states(other_thread), std::vector<std::string>{"sleeping"});
  EXPECT_EQ(mailboxes_of(plan_thread), std::vector<MailboxId>{inbox});
  EXPECT_EQ(mailboxes_of(budget_thread), std::vector<MailboxId>{inbox});
  EXPECT_EQ(mailboxes_of(later_thread), std::vector<MailboxId>{snoozed});
  // The newest message turns unread; the older one keeps its state.
  EXPECT_EQ(flags_of(reply), 0u);
  EXPECT_EQ(flags_of(plan), 1u);
  // The wake-ups' server changes wait in the queue for this round's replay.
  EXPECT_GT(pending_ops(), queued_before);

  // Nothing is due any more: a second run sends nothing.
  ASSERT_TRUE(run(Steps(*engine_).wake_snoozes(account_)));
  EXPECT_EQ(take_events(), texts(Events{}));
}

TEST_F(EngineWakeups, ASnoozeWhoseThreadLeftSnoozedIsOnlyMarkedWoken) {
  ThreadId thread = thread_of(deliver({.date = now_ - kHour}));
  snooze(thread, now_ - 1);
  // The user filed it away by hand before it was due.
  write([&](Connection& c) {
    return actions::perform(c, thread, actions::Action::MoveTo{box_[model::MailboxRole::Archive]},
                            actions::Context::Mailbox{box_[model::MailboxRole::Snoozed]});
  });

  ASSERT_TRUE(run(Steps(*engine_).wake_snoozes(account_)));

  EXPECT_EQ(take_events(), texts(Events{event::ListsChanged{}}));
  EXPECT_EQ(snooze_states(thread), std::vector<std::string>{"woken"});
  EXPECT_EQ(mailboxes_of(thread), std::vector<MailboxId>{box_[model::MailboxRole::Archive]});
}

TEST_F(EngineWakeups, AWokenThreadWithoutASubjectWakesWithAnEmptyOne) {
  ThreadId thread = thread_of(deliver({.subject = "", .date = now_ - kHour}));
  snooze(thread, now_);

  ASSERT_TRUE(run(Steps(*engine_).wake_snoozes(account_)));

  EXPECT_EQ(take_events(),
            texts(Events{event::Woke{account_.id, thread, ""}, event::ListsChanged{}}));
}

TEST_F(EngineWakeups, AFailedSnoozeWriteEndsTheStepAndKeepsWhatCameBefore) {
  ThreadId first = thread_of(deliver({.subject = "First", .date = now_ - kHour}));
  ThreadId second = thread_of(deliver({.subject = "Second", .date = now_ - kHour}));
  ThreadId third = thread_of(deliver({.subject = "Third", .date = now_ - kHour}));
  snooze(first, now_ - 30);
  snooze(second, now_ - 20);
  snooze(third, now_ - 10);
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON snooze WHEN OLD.thread_id = " + second.to_string() +
      " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

  auto done = run(Steps(*engine_).wake_snoozes(account_));

  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("disk says no"), std::string::npos) << done.error().text();
  EXPECT_EQ(take_events(),
            texts(Events{event::Woke{account_.id, first, "First"}, event::ListsChanged{}}));
  EXPECT_EQ(snooze_states(first), std::vector<std::string>{"woken"});
  // The failed write is undone whole: the thread still sleeps in Snoozed.
  EXPECT_EQ(snooze_states(second), std::vector<std::string>{"sleeping"});
  EXPECT_EQ(mailboxes_of(second), std::vector<MailboxId>{box_[model::MailboxRole::Snoozed]});
  EXPECT_EQ(snooze_states(third), std::vector<std::string>{"sleeping"});
}

TEST_F(EngineWakeups, UnreadableSnoozesEndTheStepWithoutEvents) {
  sql("DROP TABLE snooze");
  EXPECT_FALSE(run(Steps(*engine_).wake_snoozes(account_)));
  EXPECT_EQ(take_events(), texts(Events{}));
}

// --- Reminders ----------------------------------------------------------------------------------

// Three messages the user sent, each wanting an answer; the second got one.
TEST_F(EngineWakeups, DueRemindersFireInOrderWithOneListRefresh) {
  const MailboxId sent = box_[model::MailboxRole::Sent];
  const int64_t sent_at = now_ - 2 * 86400;
  struct Sent {
    const char* subject;
    int64_t remind_at;
  };
  const Sent cases[] = {{"Offer", now_ - 300},
                        {"Invoice", now_ - 200},
                        {"Lunch?", now_ - 100},
                        {"Visit", now_},
                        {"Tomorrow", now_ + 1}};
  std::vector<ThreadId> threads;
  for (const auto& c : cases) {
    MessageId id = deliver({.subject = c.subject,
                            .date = sent_at,
                            .flags = 1,
                            .from_addr = account_.address,
                            .mailbox = sent});
    threads.push_back(thread_of(id));
    std::string message_id = "<" + std::to_string(delivered_) + "@example.com>";
    write([&](Connection& conn) {
      return store::reminders::add_reminder(conn, account_.id, message_id, sent_at, c.remind_at);
    });
  }
  // "Invoice" was answered, so its reminder goes quietly.
  deliver({.subject = "Re: Invoice", .date = now_ - 3600, .reply_to = "2@example.com"});

  ASSERT_TRUE(run(Steps(*engine_).fire_reminders(account_)));

  EXPECT_EQ(take_events(),
            texts(Events{event::NoReply{account_.id, threads[0], "Offer"},
                         event::NoReply{account_.id, threads[2], "Lunch?"},
                         event::NoReply{account_.id, threads[3], "Visit"}, event::ListsChanged{}}));
  auto rows = write([&](Connection& c) {
    return c.query_all<std::tuple<std::string, int64_t>>(
        "SELECT message_id, fired FROM reminder ORDER BY id");
  });
  EXPECT_EQ(
      rows,
      (std::vector<std::tuple<std::string, int64_t>>{
          {"1@example.com", 1}, {"3@example.com", 1}, {"4@example.com", 1}, {"5@example.com", 0}}));

  // Nothing is due now; the answered one alone fires nothing either.
  ASSERT_TRUE(run(Steps(*engine_).fire_reminders(account_)));
  EXPECT_EQ(take_events(), texts(Events{}));
}

TEST_F(EngineWakeups, RemindersThatFireNothingSendNothing) {
  // One due but answered, one whose sent copy is not stored yet.
  deliver({.subject = "Offer",
           .date = now_ - 86400,
           .from_addr = account_.address,
           .mailbox = box_[model::MailboxRole::Sent]});
  deliver({.subject = "Re: Offer", .date = now_ - 60, .reply_to = "1@example.com"});
  write([&](Connection& c) -> Result<void> {
    VOREL_TRY(
        store::reminders::add_reminder(c, account_.id, "1@example.com", now_ - 86400, now_ - 10));
    return store::reminders::add_reminder(c, account_.id, "unknown@example.com", now_ - 86400,
                                          now_ - 10);
  });

  ASSERT_TRUE(run(Steps(*engine_).fire_reminders(account_)));

  EXPECT_EQ(take_events(), texts(Events{}));
  auto left = write([&](Connection& c) {
    return c.query_all<std::string>("SELECT message_id FROM reminder WHERE fired = 0");
  });
  EXPECT_EQ(left, std::vector<std::string>{"unknown@example.com"});
}

TEST_F(EngineWakeups, AFailedReminderWriteEndsTheStepWithoutEvents) {
  sql("DROP TABLE reminder");
  EXPECT_FALSE(run(Steps(*engine_).fire_reminders(account_)));
  EXPECT_EQ(take_events(), texts(Events{}));
}

// --- Announcements ------------------------------------------------------------------------------

TEST_F(EngineWakeups, OnlyRecentUnreadInboxMailIsAnnounced) {
  const int64_t started = now_ - 600;
  write([](Connection& c) { return store::sections::set_vip(c, "boss@example.com", true); });
  struct Case {
    const char* name;
    Mail mail;
    std::optional<std::pair<std::string, bool>> announced;  // from, vip
  };
  const Case cases[] = {
      {"unread after the start", {.date = started + 30}, {{"Ann", false}}},
      {"at the window's start", {.date = started - 900}, {{"Ann", false}}},
      {"a second before the window", {.date = started - 901}, std::nullopt},
      {"read on another device", {.date = started, .flags = model::flag::kSeen}, std::nullopt},
      {"flagged and unread", {.date = started, .flags = model::flag::kFlagged}, {{"Ann", false}}},
      {"in another folder",
       {.date = started, .mailbox = box_[model::MailboxRole::Archive]},
       std::nullopt},
      {"no display name", {.date = started, .from_name = ""}, {{"ann@example.com", false}}},
      {"a VIP",
       {.date = started, .from_name = "Boss", .from_addr = "boss@example.com"},
       {{"Boss", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mail mail = c.mail;
    mail.subject = c.name;
    MessageId id = deliver(mail);

    ASSERT_TRUE(announce({id}, started));

    Events want;
    if (c.announced)
      want.push_back(event::NewMail{account_.id, thread_of(id), c.announced->first, c.name,
                                    c.announced->second});
    EXPECT_EQ(take_events(), texts(want));
  }
}

TEST_F(EngineWakeups, OnlyTheFirstFiveNewMessagesAreLookedAt) {
  const int64_t started = now_;
  std::vector<MessageId> found;
  for (int i = 0; i < 200; ++i) found.push_back(deliver({.date = started - 60 + i}));
  // The sync reports them in its own order, not by date.
  std::reverse(found.begin(), found.end());
  write([&](Connection& c) -> Result<void> {
    VOREL_TRY(store::messages::set_flags(c, found[2], model::flag::kSeen));
    VOREL_TRY(c.execute("UPDATE message SET date = ?1 WHERE id = ?2", started - 1000, found[4]));
    return {};
  });
  found[1] = MessageId{1};  // no such message

  ASSERT_TRUE(announce(found, started));

  Events want;
  for (MessageId id : {found[0], found[3]})
    want.push_back(event::NewMail{account_.id, thread_of(id), "Ann", "Hello", false});
  EXPECT_EQ(take_events(), texts(want));
}

TEST_F(EngineWakeups, AnUnreadableCandidateIsPassedOver) {
  MessageId bad = deliver({.date = now_});
  MessageId good = deliver({.date = now_});
  sql("UPDATE message SET subject = X'00FF' WHERE id = " + bad.to_string());

  ASSERT_TRUE(announce({bad, good}, now_));

  EXPECT_EQ(take_events(),
            texts(Events{event::NewMail{account_.id, thread_of(good), "Ann", "Hello", false}}));
}

TEST_F(EngineWakeups, NoNewMailReadsNothingAndAFailedPrepareEndsTheStep) {
  MessageId id = deliver({.date = now_});
  sql("DROP TABLE vip");
  // A fresh store handle, so no reader prepares against the schema it knew before the drop.
  engine_ = make_engine(root::Vorel::open(dir_ / "data").value());

  EXPECT_TRUE(announce({}, now_));
  EXPECT_FALSE(announce({id}, now_));
  EXPECT_EQ(take_events(), texts(Events{}));
}

}  // namespace
}  // namespace vorel::engine
