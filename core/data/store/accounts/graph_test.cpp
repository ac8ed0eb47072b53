// The store steps of Microsoft 365 mail against a migrated database: applying delta pages
// (new, known, removed, held by a queued operation, moved between folders) and the lookups the
// replay makes.
#include "core/data/store/accounts/graph.h"

#include <gtest/gtest.h>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::graph {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;

constexpr AccountId kAccount{1};
constexpr MailboxId kInbox{10}, kArchive{11};

// Runs the store functions on one Graph account with three mailboxes. The tests feed it pages
// built by item() and removal(), then check the returned Delta and the rows left behind.
class GraphStore : public testing::StoreFixture {
 protected:
  // Mailbox 12 carries the placeholder as its remote id, and no mailbox has a delta link yet;
  // Lookups relies on both.
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'graph', 'a@example.com', 'a@example.com', 'a:1', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(10, 1, 'INBOX-ID', 'Inbox', 'inbox'), (11, 1, 'ARCH-ID', 'Archive', 'archive'),"
        "(12, 1, 'snoozed', 'Snoozed', 'snoozed');");
  }

  // The id goes in twice because apply_delta finds the stored row by the item's remote id but
  // inserts from the message's own. If the two differed, a later page would not find the row it
  // had created. All items share one provider thread.
  static DeltaItem item(std::string id, MailboxId mailbox, model::Flags flags = 0) {
    DeltaItem d;
    d.remote_id = id;
    d.message.account_id = kAccount;
    d.message.mailbox_id = mailbox;
    d.message.remote_id = id;
    d.message.date = 1709631000;
    d.message.flags = flags;
    d.message.envelope.subject = "subject of " + id;
    d.message.provider_thread = "ms:conv";
    d.preview = "Preview of " + id;
    return d;
  }
  // The message stays at its defaults, since a removal is handled before anything reads it.
  static DeltaItem removal(std::string id) {
    DeltaItem d;
    d.remote_id = std::move(id);
    d.removed = true;
    return d;
  }

  // Applies one page in one write. A failure is recorded as a test failure and yields an empty
  // Delta, so the calling test goes on.
  Delta apply(MailboxId mailbox, std::vector<DeltaItem> items) {
    auto r = write([&](Connection& c) { return apply_delta(c, kAccount, mailbox, items); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(Delta{});
  }
  // Searches by remote id alone, which is enough with a single account.
  std::optional<MessageId> find(std::string_view remote) {
    return read([&](Connection& c) {
             return c.query_row<MessageId>("SELECT id FROM message WHERE remote_id = ?1", remote);
           })
        .value();
  }
  // Sorted by mailbox id, so expected lists must be in that order.
  std::vector<int64_t> links(MessageId id) {
    return read([&](Connection& c) {
             return c.query_all<int64_t>(
                 "SELECT mailbox_id FROM message_mailbox WHERE message_id = ?1 ORDER BY 1", id);
           })
        .value();
  }
};

TEST_F(GraphStore, NewKnownAndRemoved) {
  // The removal names a message with no row, so it is passed over and `removed` stays 0.
  Delta first = apply(kInbox, {item("A", kInbox), item("B", kInbox), removal("never-stored")});
  EXPECT_EQ(first.new_count, 2u);
  EXPECT_EQ(first.known, 0u);
  EXPECT_EQ(first.removed, 0u);
  const MessageId a = find("A").value();
  EXPECT_EQ(first.new_ids, (std::vector<MessageId>{a, find("B").value()}));
  EXPECT_EQ(read([&](Connection& c) {
              return c.query_one<std::string>("SELECT snippet FROM message WHERE id = ?1", a);
            }).value(),
            "Preview of A");

  // The same message again refreshes its flags; a removal unlinks but keeps the row.
  Delta second = apply(kInbox, {item("A", kInbox, model::flag::kSeen), removal("B")});
  EXPECT_EQ(second.new_count, 0u);
  EXPECT_EQ(second.known, 1u);
  EXPECT_EQ(second.removed, 1u);
  // The lookup succeeds only because the removal kept B's row; its list of links is what became
  // empty.
  const MessageId b = find("B").value();
  EXPECT_EQ(second.removed_ids, (std::vector<MessageId>{b}));
  EXPECT_TRUE(links(b).empty());
  EXPECT_EQ(read([&](Connection& c) {
              return c.query_one<model::Flags>("SELECT flags FROM message WHERE id = ?1", a);
            }).value(),
            model::flag::kSeen);
}

TEST_F(GraphStore, QueuedOperationKeepsLocalState) {
  apply(kInbox, {item("A", kInbox)});
  const MessageId a = find("A").value();
  // The operation adds the flagged bit to A and stays queued, which puts A in the pending set that
  // apply_delta reads.
  ASSERT_TRUE(write([&](Connection& c) {
    const ops::OpMessage m{a, std::nullopt};
    return ops::insert_op(c, kAccount, ops::OpKind::Flags{model::flag::kFlagged, 0}, {&m, 1});
  }));
  // Without the queued operation this page would count one known and one removed and leave A
  // without a link. Both items are skipped instead, so the Delta equals an empty one and the inbox
  // link remains.
  Delta d = apply(kInbox, {item("A", kInbox, model::flag::kSeen), removal("A")});
  EXPECT_EQ(d, Delta{});
  EXPECT_EQ(links(a), (std::vector<int64_t>{kInbox.value}));
}

TEST_F(GraphStore, MoveBetweenFoldersLeavesOneRow) {
  apply(kInbox, {item("A", kInbox)});
  // Graph reports the move as a removal from the inbox and an addition to the archive; the
  // sweep at the end of the sync deletes only messages no folder holds.
  Delta out = apply(kInbox, {removal("A")});
  // A's row outlived the removal, so the addition counts as known and only adds the archive link.
  Delta in = apply(kArchive, {item("A", kArchive)});
  EXPECT_EQ(in.known, 1u);
  // The order matters: the sweep gets the ids unlinked from the inbox after the archive page has
  // run. By then A has a link again, so 0 rows are deleted. Run between the two pages, it would
  // have found A in no folder.
  auto swept = write([&](Connection& c) { return messages::delete_unfiled(c, out.removed_ids); });
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0u);
  EXPECT_EQ(count("message"), 1);
  EXPECT_EQ(links(find("A").value()), (std::vector<int64_t>{kArchive.value}));
}

TEST_F(GraphStore, Lookups) {
  apply(kInbox, {item("A", kInbox), item("B", kInbox)});
  const MessageId a = find("A").value();
  const MessageId b = find("B").value();
  // An id without a row, placed between two real ones to show that the gap closes and the
  // requested order, B before A, is kept.
  const MessageId gone{12345};
  auto ids = read([&](Connection& c) {
    std::vector<MessageId> wanted{b, gone, a};
    return remote_ids(c, wanted);
  });
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"B", "A"}));

  // Inbox has a row with no link stored, while mailbox 99 below has no row at all; both read as
  // none.
  EXPECT_EQ(read([](Connection& c) { return delta_link(c, kInbox); }).value(), std::nullopt);
  ASSERT_TRUE(write([](Connection& c) { return set_delta_link(c, kInbox, "https://d/1"); }));
  EXPECT_EQ(read([](Connection& c) { return delta_link(c, kInbox); }).value(), "https://d/1");
  EXPECT_EQ(read([](Connection& c) { return delta_link(c, MailboxId{99}); }).value(), std::nullopt);

  EXPECT_EQ(read([](Connection& c) { return folder(c, MailboxId{12}); }).value(),
            (Folder{"snoozed", "Snoozed"}));
  // Unlike delta_link, folder treats a missing mailbox as an error, and the text carries the id
  // asked for.
  auto missing = read([](Connection& c) { return folder(c, MailboxId{99}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: mailbox 99");
  EXPECT_TRUE(snoozed_placeholder("SNOOZED"));
  EXPECT_FALSE(snoozed_placeholder("Snoozed2"));
}

}  // namespace
}  // namespace vorel::store::graph
