#include "core/data/store/accounts/gmail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::gmail {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;

constexpr AccountId kAccount{1};
constexpr MailboxId kInbox{10}, kAllMail{11}, kTrash{12}, kWork{13}, kSpam{14};

// (mailbox, UID) of each link of a message, by mailbox.
using Links = std::vector<std::tuple<int64_t, std::optional<int64_t>>>;
using Labels = std::vector<MailboxId>;

// A Gmail account (1) with INBOX, All Mail, Trash, Work and Spam, and a second account (2).
// Messages 101 to 104 are "gm:1" to "gm:4": 101 in All Mail (UID 41) labelled INBOX and Work,
// 102 in All Mail (42) labelled INBOX, 103 in All Mail (43), 104 in Trash (UID 7).
class StoreGmail : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql(R"(
      INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES
        (1, 'gmail', 'me@gmail.test', 'me', 'r1', 0), (2, 'gmail', 'no@gmail.test', 'no', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES
        (10, 1, 'INBOX', 'Inbox', 'inbox'), (11, 1, '[Gmail]/All Mail', 'All Mail', 'all'),
        (12, 1, '[Gmail]/Trash', 'Trash', 'trash'), (13, 1, 'Work', 'Work', NULL),
        (14, 1, '[Gmail]/Spam', 'Spam', 'spam'), (20, 2, 'INBOX', 'Inbox', 'inbox');
      INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 2);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) VALUES
        (101, 1, 'gm:1', 1, 0, 1), (102, 1, 'gm:2', 1, 0, 0), (103, 1, 'gm:3', 1, 0, 0),
        (104, 1, 'gm:4', 1, 0, 0), (201, 2, 'gm:9', 2, 0, 0);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
        (11, 101, 41), (10, 101, NULL), (13, 101, NULL), (11, 102, 42), (10, 102, NULL),
        (11, 103, 43), (12, 104, 7), (20, 201, NULL);
      INSERT INTO message_fts (rowid, subject, sender, recipients, body) VALUES
        (101, 'a', '', '', ''), (102, 'b', '', '', ''), (103, 'c', '', '', '');
    )");
  }

  Links links(int64_t message) {
    return read([&](Connection& c) {
             return c.query_all<std::tuple<int64_t, std::optional<int64_t>>>(
                 "SELECT mailbox_id, uid FROM message_mailbox WHERE message_id = ?1 ORDER BY 1",
                 message);
           })
        .value();
  }
  bool exists(int64_t message) {
    return read([&](Connection& c) {
             return c.query_one<bool>("SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)",
                                      message);
           })
        .value();
  }
  bool indexed(int64_t message) {
    return read([&](Connection& c) {
             return c.query_one<bool>("SELECT EXISTS (SELECT 1 FROM message_fts WHERE rowid = ?1)",
                                      message);
           })
        .value();
  }
  void queue_op_for(int64_t message) {
    sql("INSERT INTO op (account_id, kind, messages, add_flags, created) VALUES (1, 'flags', '" +
        std::to_string(message) + ":', 1, 0)");
  }
};

TEST_F(StoreGmail, MailGoneFromAllMailIsDeletedUnlessTrashOrSpamHoldsIt) {
  queue_op_for(102);
  // 101 now sits in Trash as UID 8, 102 (with a queued change) in Spam as UID 3; 103 is gone.
  const Held held[] = {{kTrash, {{"gm:1", 8}, {"gm:4", 7}}}, {kSpam, {{"gm:2", 3}}}};
  const MessageId gone[] = {MessageId{101}, MessageId{102}, MessageId{103}};
  auto removed =
      write([&](Connection& c) { return remove_vanished(c, kAccount, kAllMail, gone, held); });
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 3u);

  EXPECT_EQ(links(101), (Links{{12, 8}}));
  // A queued change keeps the labels; only the All Mail link goes.
  EXPECT_EQ(links(102), (Links{{10, std::nullopt}, {14, 3}}));
  EXPECT_FALSE(exists(103));
  EXPECT_FALSE(indexed(103));
  EXPECT_TRUE(links(103).empty());
  EXPECT_TRUE(indexed(101));
}

TEST_F(StoreGmail, OrphanSweepSparesAllMailTrashAndSpamAndWaitsForTheQueue) {
  // 105 has a label link only; 106 only an unconfirmed Spam link; account 2's 201 is not ours.
  sql(R"(
    INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) VALUES
      (105, 1, 'gm:5', 1, 0, 0), (106, 1, 'gm:6', 1, 0, 0);
    INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (13, 105, NULL), (14, 106, NULL);
  )");
  queue_op_for(101);
  auto sweep = [&] { return write([&](Connection& c) { return sweep_orphans(c, kAccount); }); };
  EXPECT_EQ(sweep().value(), 0u);
  EXPECT_TRUE(exists(105));

  sql("DELETE FROM op");
  EXPECT_EQ(sweep().value(), 1u);
  EXPECT_FALSE(exists(105));
  for (int64_t kept : {101, 102, 103, 104, 106, 201}) EXPECT_TRUE(exists(kept)) << kept;
}

TEST_F(StoreGmail, NewMailIsStoredWithLabelsAndKnownMailIsRelinked) {
  auto gmail = [](std::string remote_id, uint32_t uid, std::string thread,
                  std::vector<MailboxId> labels) {
    NewGmail n;
    n.message.account_id = kAccount;
    n.message.mailbox_id = kAllMail;
    n.message.remote_id = std::move(remote_id);
    n.message.uid = uid;
    n.message.date = 1'700'000'000;
    n.message.provider_thread = std::move(thread);
    n.labels = std::move(labels);
    return n;
  };
  // Two new messages of one Gmail thread without shared headers, and 104 back from Trash.
  const NewGmail batch[] = {gmail("gm:50", 60, "gm:900", {kInbox, kWork, kInbox}),
                            gmail("gm:51", 61, "gm:900", {}),
                            gmail("gm:4", 62, "gm:901", {kInbox})};
  auto created = write([&](Connection& c) { return store_new(c, kAllMail, batch); });
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_EQ(created->size(), 2u);

  EXPECT_EQ(links(created->at(0).value), (Links{{10, std::nullopt}, {11, 60}, {13, std::nullopt}}));
  EXPECT_EQ(links(created->at(1).value), (Links{{11, 61}}));
  EXPECT_EQ(links(104), (Links{{10, std::nullopt}, {11, 62}}));
  auto threads = read([&](Connection& c) {
                   return c.query_one<int64_t>(
                       "SELECT count(DISTINCT thread_id) FROM message WHERE remote_id IN "
                       "('gm:50', 'gm:51')");
                 }).value();
  EXPECT_EQ(threads, 1);
}

TEST_F(StoreGmail, LabelUpdatesSkipMessagesWithQueuedOperations) {
  queue_op_for(102);
  const LabelUpdate updates[] = {{MessageId{101}, model::flag::kFlagged, Labels{kWork}},
                                 {MessageId{102}, model::flag::kSeen, Labels{}},
                                 {MessageId{103}, 0, Labels{kInbox}}};
  ASSERT_TRUE(write([&](Connection& c) { return update_labels(c, kAccount, kAllMail, updates); }));
  EXPECT_EQ(links(101), (Links{{11, 41}, {13, std::nullopt}}));
  EXPECT_EQ(links(102), (Links{{10, std::nullopt}, {11, 42}}));
  EXPECT_EQ(links(103), (Links{{10, std::nullopt}, {11, 43}}));
  auto flags =
      read([&](Connection& c) {
        return c.query_all<int64_t>("SELECT flags FROM message WHERE id IN (101, 102) ORDER BY id");
      }).value();
  EXPECT_EQ(flags, (std::vector<int64_t>{model::flag::kFlagged, 0}));
}

TEST_F(StoreGmail, WhatTheServerDidNotSendStaysAsStored) {
  // 101 is seen, in INBOX and Work; 102 unflagged, in INBOX. An answer without FLAGS keeps the
  // flags, one without X-GM-LABELS the label links.
  const LabelUpdate updates[] = {{MessageId{101}, std::nullopt, Labels{kWork}},
                                 {MessageId{102}, model::flag::kFlagged, std::nullopt}};
  ASSERT_TRUE(write([&](Connection& c) { return update_labels(c, kAccount, kAllMail, updates); }));
  EXPECT_EQ(links(101), (Links{{11, 41}, {13, std::nullopt}}));
  EXPECT_EQ(links(102), (Links{{10, std::nullopt}, {11, 42}}));

  // The same for mail found again as new: 103 back in All Mail under another UID.
  NewGmail again;
  again.message.account_id = kAccount;
  again.message.mailbox_id = kAllMail;
  again.message.remote_id = "gm:3";
  again.message.uid = 63;
  again.message.flags_known = false;
  sql("UPDATE message SET flags = 2 WHERE id = 103; "
      "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (13, 103, NULL)");
  ASSERT_TRUE(write([&](Connection& c) { return store_new(c, kAllMail, {&again, 1}); }));
  EXPECT_EQ(links(103), (Links{{11, 63}, {13, std::nullopt}}));

  auto flags = read([&](Connection& c) {
                 return c.query_all<int64_t>(
                     "SELECT flags FROM message WHERE id IN (101, 102, 103) ORDER BY id");
               }).value();
  EXPECT_EQ(flags, (std::vector<int64_t>{model::flag::kSeen, model::flag::kFlagged,
                                         model::flag::kFlagged}));
}

TEST_F(StoreGmail, HeldFoldersFollowTheServer) {
  // 105 sits in Trash (UID 9) and is now in Spam; 106 in Spam is gone from it but labelled.
  sql(R"(
    INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) VALUES
      (105, 1, 'gm:5', 1, 0, 0), (106, 1, 'gm:6', 1, 0, 0);
    INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
      (12, 105, 9), (14, 106, 2), (13, 106, NULL);
  )");
  auto in_use = [&](std::vector<MailboxId> folders) {
    return read([&](Connection& c) { return holds_mail(c, folders); }).value();
  };
  EXPECT_TRUE(in_use({kTrash, kSpam}));
  EXPECT_FALSE(in_use({kWork, kInbox}));  // links without UID do not count

  // Trash renumbered 104 to 17; 105 went to Spam as UID 4; 106 left Spam.
  const Held held[] = {{kTrash, {{"gm:4", 17}}}, {kSpam, {{"gm:5", 4}}}};
  auto unlinked = write([&](Connection& c) { return settle_held(c, held); });
  ASSERT_TRUE(unlinked) << unlinked.error().text();
  EXPECT_EQ(*unlinked, 2u);
  EXPECT_EQ(links(104), (Links{{12, 17}}));
  EXPECT_EQ(links(105), (Links{{14, 4}}));
  EXPECT_EQ(links(106), (Links{{13, std::nullopt}}));

  // Emptied on the server: the last link goes, and the message with it.
  const Held empty[] = {{kTrash, {}}, {kSpam, {}}};
  ASSERT_TRUE(write([&](Connection& c) { return settle_held(c, empty); }));
  EXPECT_FALSE(exists(104));
  EXPECT_FALSE(exists(105));
  EXPECT_FALSE(in_use({kTrash, kSpam}));
}

}  // namespace
}  // namespace vorel::store::gmail
