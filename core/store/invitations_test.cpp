#include "core/store/invitations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/sql_model.h"
#include "core/store/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::invitations {
namespace {

using calendar::invitation::Invitation;
using model::MessageId;

using InvitationRow =
    std::tuple<std::string, std::string, int64_t, std::string, std::string, int64_t, std::string>;

class InvitationsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) VALUES "
        "(10, 1, 'a', 1, 0, 'blob-a'), (11, 1, 'b', 1, 0, NULL);");
  }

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
    return c.execute_batch("INSERT INTO invitation_scan VALUES (10), (11), (12)");
  }));
  auto batch = read([](Connection& c) { return invitation_scan_batch(c, 200); }).value();
  std::ranges::sort(batch, {}, &ScanEntry::message_id);
  EXPECT_EQ(batch, (std::vector<ScanEntry>{
                       {MessageId{10}, "blob-a"}, {MessageId{11}, ""}, {MessageId{12}, ""}}));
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
  EXPECT_EQ(count("invitation"), 1);
  EXPECT_EQ(read([](Connection& c) { return invitation_scan_batch(c, 200); }).value(),
            (std::vector<ScanEntry>{{MessageId{11}, ""}}));
}

}  // namespace
}  // namespace vorel::store::invitations
