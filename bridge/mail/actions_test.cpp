// Thread actions through the running engine and their undo, and the pickers and lists around
// them: labels, snooze times, sleeping threads, messages set to go out later, VIP senders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/core.h"
#include "tests/support/bridge_core.h"

namespace vorel::bridge {
namespace {

// Account 1 (IMAP): 10 INBOX, 11 Archive, 15 Snoozed; account 2 (Gmail): 20 INBOX, 21 Work and
// 22 Bills (labels). No account has a server, so the engine runs no worker.
//   thread 1: message 1000, unread, in 10;  thread 2: message 2000, unread, in 20 and 21
//   thread 3: message 3000 "Nap", in 15, asleep until kNow + 600
class BridgeActions : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    BridgeCoreFixture::SetUp();
    sql(R"(
      INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES
        (1, 'imap', 'me@one', 'me', 'r1', 0), (2, 'gmail', 'me@two', 'me', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES
        (10, 1, 'INBOX', 'INBOX', 'inbox'), (11, 1, 'Archive', 'Archive', 'archive'),
        (15, 1, 'Snoozed', 'Snoozed', 'snoozed'), (20, 2, 'INBOX', 'INBOX', 'inbox'),
        (21, 2, 'Work', 'Work', NULL), (22, 2, 'bills', 'bills', NULL);
      INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 2), (3, 1);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
        (1000, 1, 'a', 1, 1000, 'Hello', 0), (2000, 2, 'b', 2, 2000, 'Bill', 0),
        (3000, 1, 'c', 3, 3000, 'Nap', 1);
      INSERT INTO message_mailbox (mailbox_id, message_id) VALUES
        (10, 1000), (20, 2000), (21, 2000), (15, 3000);
    )");
    sql("INSERT INTO snooze (account_id, thread_id, wake_at) VALUES (1, 3, " +
        std::to_string(kNow + 600) + ")");
  }

  std::vector<int64_t> mailboxes_of(int64_t message) {
    return all<int64_t>(
        "SELECT mailbox_id FROM message_mailbox WHERE message_id = ?1 ORDER BY mailbox_id",
        message);
  }
  // The events heard since the last call, and whether each came on the calling thread.
  size_t lists_changed_here() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    size_t n = 0;
    for (const auto& h : listener_->take()) {
      EXPECT_EQ(h.event, CoreEvent{CoreEvent::ListsChanged{}});
      EXPECT_EQ(h.thread, name);
      ++n;
    }
    return n;
  }

  const ListContext inbox_{ListContext::Inbox{}};
  const ThreadAction archive_{ThreadAction::Archive{}};
};

TEST_F(BridgeActions, ArchiveAndUndoRoundTripThroughTheEngine) {
  ASSERT_TRUE(core_->start());
  listener_->take();
  auto tokens = core_->perform(archive_, {1}, inbox_).value();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(mailboxes_of(1000), std::vector<int64_t>{11});
  EXPECT_EQ(lists_changed_here(), 1u);
  // The operation was never tried: undo reverts it here and deletes it.
  ASSERT_TRUE(core_->undo(tokens));
  EXPECT_EQ(mailboxes_of(1000), std::vector<int64_t>{10});
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM op"), std::vector<int64_t>{0});
  EXPECT_EQ(lists_changed_here(), 1u);
  // Undoing it again finds nothing, succeeds and still says lists changed.
  ASSERT_TRUE(core_->undo(tokens));
  EXPECT_EQ(lists_changed_here(), 1u);
}

TEST_F(BridgeActions, PerformTakesNothingForNothingAndFailsAsAWhole) {
  ASSERT_TRUE(core_->start());
  listener_->take();
  EXPECT_EQ(core_->perform(archive_, {}, inbox_).value(), std::vector<int64_t>{});
  // Thread 3 is not in the list's mailbox: archiving it from the inbox moves nothing.
  EXPECT_EQ(core_->perform(archive_, {3}, inbox_).value(), std::vector<int64_t>{});
  EXPECT_EQ(lists_changed_here(), 0u);
  struct Case {
    ThreadAction action;
    std::vector<int64_t> threads;
    ListContext context;
    CoreError error;
  };
  const Case cases[] = {
      {archive_,
       {1},
       ListContext{ListContext::Role{"Inbox"}},
       CoreError{CoreError::Failed{"unknown MailboxRole: Inbox"}}},
      {archive_, {1, 99}, inbox_, CoreError{CoreError::NotFound{"not found: thread 99"}}},
      {ThreadAction{ThreadAction::AddLabel{21}},
       {1},
       inbox_,
       CoreError{CoreError::Failed{"Labels are a Gmail feature. Use Move (v) instead."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_->perform(c.action, c.threads, c.context).error(), c.error);
    EXPECT_EQ(mailboxes_of(1000), std::vector<int64_t>{10});  // rolled back, thread 1 included
  }
  // A role the account has no mailbox of takes the thread from its inbox.
  EXPECT_EQ(core_->perform(archive_, {1}, ListContext{ListContext::Role{"spam"}}).value().size(),
            1u);
  EXPECT_EQ(mailboxes_of(1000), std::vector<int64_t>{11});
}

TEST_F(BridgeActions, MarkAllReadMarksTheUnreadOfTheListOncePerAccount) {
  ASSERT_TRUE(core_->start());
  listener_->take();
  EXPECT_EQ(core_->mark_all_read("in:inbox").value().size(), 2u);
  EXPECT_EQ(all<int64_t>("SELECT flags & 1 FROM message WHERE id IN (1000, 2000)"),
            (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(lists_changed_here(), 1u);
  EXPECT_EQ(core_->mark_all_read("in:inbox").value(), std::vector<int64_t>{});
  EXPECT_EQ(lists_changed_here(), 0u);
}

TEST_F(BridgeActions, LabelsOnlyForGmailMarkedWhenTheThreadHasThem) {
  EXPECT_EQ(core_->thread_labels(2).value(),
            (std::vector<LabelChoice>{{22, "bills", false}, {21, "Work", true}}));
  EXPECT_EQ(core_->thread_labels(1).error(),
            CoreError{CoreError::Failed{"Labels are a Gmail feature. Use Move (v) instead."}});
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(core_->thread_labels(99).error().value));
}

TEST_F(BridgeActions, SnoozeTimesReadTheClockInTheCallersOffset) {
  // kNow is 08:00 UTC on a Friday; at UTC+2 it is 10:00.
  auto presets = core_->snooze_presets(7200);
  ASSERT_FALSE(presets.empty());
  EXPECT_EQ(presets[0], (SnoozeChoice{"Later today", kNow + 3 * 3600}));
  EXPECT_EQ(core_->parse_time("in 2 hours", 7200), kNow + 7200);
  EXPECT_EQ(core_->parse_time("tomorrow 9am", 7200), kNow + 23 * 3600);
  EXPECT_EQ(core_->parse_time("no time at all", 0), std::nullopt);
}

TEST_F(BridgeActions, SleepingThreadsAndMessagesSetToGoOutLater) {
  EXPECT_EQ(core_->snoozed().value(), (std::vector<SnoozeInfo>{{3, 1, kNow + 600, "Nap"}}));
  // Still in the 10 s undo window, at its edge, and later.
  for (int64_t in : {5, 10, 15})
    sql("INSERT INTO outbox (account_id, blob, message_id, sender, recipients, send_after, "
        "created) VALUES (1, 'b', 'm', 's', 'r', " +
        std::to_string(kNow + in) + ", 0)");
  auto later = core_->scheduled().value();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].send_at, kNow + 15);
  EXPECT_EQ(later[0].subject, "");
}

TEST_F(BridgeActions, VipsAreTrimmedMatchedWithoutCaseAndKeptAsFirstStored) {
  ASSERT_TRUE(core_->set_vips({" Ann@X.org ", "bob@y"}, true));
  EXPECT_EQ(lists_changed_here(), 1u);
  ASSERT_TRUE(core_->set_vips({"ANN@x.ORG"}, true));
  EXPECT_EQ(core_->vips().value(), (std::vector<std::string>{"Ann@X.org", "bob@y"}));
  for (const char* address : {"ann@x.org", " ANN@X.ORG", "Ann@X.org"})
    EXPECT_TRUE(core_->is_vip(address).value()) << address;
  ASSERT_TRUE(core_->set_vips({"BOB@Y "}, false));
  EXPECT_FALSE(core_->is_vip("bob@y").value());
  // A failing address rolls the whole write back.
  EXPECT_FALSE(core_->set_vips({"carl@z", "  "}, true));
  EXPECT_EQ(core_->vips().value(), std::vector<std::string>{"Ann@X.org"});
}

}  // namespace
}  // namespace vorel::bridge
