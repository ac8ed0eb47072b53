/*
 * Checks how invitation rows are replaced, how the re-scan list is worked off, and which state
 * each thread ends up with. The fixture seeds one account and two messages of thread 1, and each
 * test adds the rows it needs through write transactions. Results are read back through the
 * functions under test or through plain SQL. Batches and thread lists are sorted before they are
 * compared where their order is not promised. The last test passes one set of threads through
 * to_come, unanswered_threads and thread_invitations, so the three can be compared at the same
 * moment, 1000.
 */
#include "core/store/invitations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "core/store/sql_model.h"
#include "core/store/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::invitations {
namespace {

using model::Invitation;
using model::MessageId;

using InvitationRow =
    std::tuple<std::string, std::string, int64_t, std::string, std::string, int64_t, std::string>;

class InvitationsTest : public testing::StoreFixture {
 protected:
  // Message 10 has a body and message 11 a NULL one, which gives the scan test both cases. The
  // address is the one that the organizer of a request is compared with later.
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) VALUES "
        "(10, 1, 'a', 1, 0, 'blob-a'), (11, 1, 'b', 1, 0, NULL);");
  }

  // Ordering by rowid returns the rows as they were inserted, so an expected list checks both
  // which invitations were kept and their order.
  std::vector<InvitationRow> rows(MessageId id) {
    return read([&](Connection& c) {
             return c.query_all<InvitationRow>(
                 "SELECT uid, recurrence_id, sequence, method, organizer, ends, timing FROM "
                 "invitation WHERE message_id = ?1 ORDER BY rowid",
                 id);
           })
        .value();
  }
};

// Three calls on the same message: a list with a duplicate, a shorter list, and an empty one. Each
// must leave nothing of the call before.
TEST_F(InvitationsTest, SetInvitationsReplacesTheMessagesRowsFirstOneWins) {
  const std::vector<Invitation> first = {
      {.uid = "u1",
       .sequence = 2,
       .method = "REQUEST",
       .organizer = "o@x",
       .ends = 99,
       .timing = "{}"},
      {.uid = "u1", .recurrence_id = "20240101T100000Z", .method = "CANCEL"},
      {.uid = "u1", .sequence = 9, .method = "REPLY"},  // same uid and recurrence: ignored
  };
  auto r = write([&](Connection& c) { return set_invitations(c, MessageId{10}, first); });
  ASSERT_TRUE(r) << r.error().text();
  // Two of the three invitations remain: u1 without a recurrence id keeps sequence 2, not the 9 of
  // the ignored reply, and the occurrence of u1 is a row of its own.
  EXPECT_EQ(rows(MessageId{10}),
            (std::vector<InvitationRow>{{"u1", "", 2, "REQUEST", "o@x", 99, "{}"},
                                        {"u1", "20240101T100000Z", 0, "CANCEL", "", 0, ""}}));

  const std::vector<Invitation> second = {{.uid = "u2", .method = "REQUEST"}};
  ASSERT_TRUE(write([&](Connection& c) { return set_invitations(c, MessageId{10}, second); }));
  EXPECT_EQ(rows(MessageId{10}), (std::vector<InvitationRow>{{"u2", "", 0, "REQUEST", "", 0, ""}}));

  ASSERT_TRUE(write([&](Connection& c) { return set_invitations(c, MessageId{10}, {}); }));
  EXPECT_TRUE(rows(MessageId{10}).empty());
}

TEST_F(InvitationsTest, ScanBatchAndFinish) {
  ASSERT_TRUE(write([](Connection& c) {
    // There is no message 12, so this entry stands for a message deleted while it waited for the
    // re-scan.
    return c.execute_batch("INSERT INTO invitation_scan VALUES (10), (11), (12)");
  }));
  auto batch = read([](Connection& c) { return invitation_scan_batch(c, 200); }).value();
  std::ranges::sort(batch, {}, &ScanEntry::message_id);
  EXPECT_EQ(batch, (std::vector<ScanEntry>{
                       {MessageId{10}, "blob-a"}, {MessageId{11}, ""}, {MessageId{12}, ""}}));
  // Three entries wait, so a limit of 2 must cut the batch. Only the size is checked, as which two
  // come back is open.
  EXPECT_EQ(read([](Connection& c) { return invitation_scan_batch(c, 2); })->size(), 2u);

  const std::vector<Invitation> found = {{.uid = "u", .method = "REQUEST"}};
  // The message that still exists gets its rows; the gone one only leaves the list.
  auto r = write([&](Connection& c) -> Result<void> {
    VOREL_TRY(finish_invitation_scan(c, MessageId{10}, found));
    VOREL_TRY(finish_invitation_scan(c, MessageId{12}, found));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rows(MessageId{10}).size(), 1u);
  // Both calls passed the same invitation, so a total of one row shows that nothing was stored for
  // message 12.
  EXPECT_EQ(count("invitation"), 1);
  // Message 11 was never finished and must still be listed; 10 and 12 are both off the list.
  EXPECT_EQ(read([](Connection& c) { return invitation_scan_batch(c, 200); }).value(),
            (std::vector<ScanEntry>{{MessageId{11}, ""}}));
}

// Threads 1..5 each hold one invitation; only requests still to come, not organised by the
// receiving account and not answered from it, are waiting for an answer.
TEST_F(InvitationsTest, UnansweredThreadsAreRequestsToComeWithoutAnswer) {
  auto seeded = store_.write([](Connection& c) -> Result<void> {
    // Message 10 comes from the fixture and puts the ended request into thread 1. The organizer of
    // message 30 has spaces and capitals on purpose, to check that it still counts as the
    // account's own address.
    VOREL_TRY(c.execute_batch(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
        "(20, 1, 'c', 2, 0), (30, 1, 'd', 3, 0), (40, 1, 'e', 4, 0), (50, 1, 'f', 5, 0),"
        "(60, 1, 'g', 6, 0);"
        "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES "
        "(10, 'past', 'REQUEST', 'o@x', 100),"
        "(20, 'open', 'REQUEST', 'o@x', 2000),"
        "(30, 'mine', 'REQUEST', ' ME@example.com ', 2000),"
        "(40, 'done', 'REQUEST', 'o@x', 2000),"
        "(50, 'gone', 'CANCEL', 'o@x', 2000),"
        "(60, 'forever', 'REQUEST', 'o@x', 8210266876799);"
        "INSERT INTO invitation_answer (account_id, uid, answer) VALUES (1, 'done', 'accepted');"));
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error().text();
  // A newer cancellation in a waiting thread decides it; an older reply does not.
  auto later = store_.write([](Connection& c) -> Result<void> {
    // Message 5 has a lower id than 60 and holds a reply, so the request keeps deciding thread 6.
    // Thread 7 gets a message but no invitation. In thread 8 the cancellation has the higher
    // message id, 62 against 61, and wins.
    VOREL_TRY(c.execute_batch(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
        "(5, 1, 'old', 6, 0), (70, 1, 'h', 7, 0), (61, 1, 'i', 8, 0), (62, 1, 'j', 8, 0);"
        "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES "
        "(5, 'forever', 'REPLY', 'o@x', 0), (61, 'both', 'REQUEST', 'o@x', 2000),"
        "(62, 'both', 'CANCEL', 'o@x', 2000);"));
    return {};
  });
  ASSERT_TRUE(later) << later.error().text();
  auto come = store_.read([](Connection& c) { return to_come(c, 1000); });
  ASSERT_TRUE(come) << come.error().text();
  std::ranges::sort(*come);
  // Thread 1 is missing because 100 is before 1000, and thread 5 because it holds only a
  // cancellation. Threads 3, 4 and 8 stay, since to_come looks at neither organizer, answer nor
  // later cancellation.
  EXPECT_EQ(*come, (std::vector<model::ThreadId>{{2}, {3}, {4}, {6}, {8}}));
  auto open = store_.read([](Connection& c) { return unanswered_threads(c, 1000, "UTC"); });
  ASSERT_TRUE(open) << open.error().text();
  std::ranges::sort(*open);
  // Of the five threads to come, 3 is the user's own meeting, 4 is answered and 8 is cancelled,
  // which leaves 2 and 6.
  EXPECT_EQ(*open, (std::vector<model::ThreadId>{{2}, {6}}));

  const std::vector<model::ThreadId> threads = {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}};
  auto states =
      store_.read([&](Connection& c) { return thread_invitations(c, threads, 1000, "UTC"); });
  ASSERT_TRUE(states) << states.error().text();
  using S = InvitationState;
  // Thread 7 was asked for but holds no invitation rows, so it must have no entry at all rather
  // than Plain.
  EXPECT_EQ(*states, (std::unordered_map<model::ThreadId, S>{{{1}, S::Plain},
                                                             {{2}, S::Unanswered},
                                                             {{3}, S::Plain},
                                                             {{4}, S::Accepted},
                                                             {{5}, S::Cancelled},
                                                             {{6}, S::Unanswered},
                                                             {{8}, S::Cancelled}}));
}

}  // namespace
}  // namespace vorel::store::invitations
