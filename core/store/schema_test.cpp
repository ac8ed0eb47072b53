// The schema's constraints and cascades, checked on a fresh database through plain SQL.
#include "core/store/schema.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store {
namespace {

// Hangs one row of nearly every table on account 1, so that a cascade shows as a count falling
// from 1 to 0. Account 2 owns nothing, which keeps those counts exact.
class SchemaTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // Parents are inserted before the rows that refer to them: account, then thread and mailbox,
    // then message and what depends on it, and likewise calendar, event, occurrence. The fixed
    // ids, such as message 1000, calendar 50 and event 60, are used again by the tests.
    sql(R"sql(
      INSERT INTO account (id, kind, address, username, secret_ref, created)
        VALUES (1, 'imap', 'me@x', 'me', 'r1', 0), (2, 'imap', 'me2@x', 'me2', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name) VALUES (10, 1, 'INBOX', 'Inbox');
      INSERT INTO thread (id, account_id) VALUES (100, 1);
      INSERT INTO thread_key (account_id, key, thread_id) VALUES (1, 'm:a@x', 100);
      INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (1000, 1, 'r', 100, 0);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (10, 1000, 7);
      INSERT INTO message_fts (rowid, subject, sender, recipients, body) VALUES (1000, 's', 'f', 't', 'b');
      INSERT INTO op (account_id, kind, messages, created) VALUES (1, 'flags', '1000:7', 0);
      INSERT INTO draft (account_id, updated) VALUES (1, 0);
      INSERT INTO outbox (account_id, blob, message_id, sender, recipients, send_after, created)
        VALUES (1, 'b', 'm', 's', 'r', 0, 0);
      INSERT INTO snooze (account_id, thread_id, wake_at) VALUES (1, 100, 0);
      INSERT INTO reminder (account_id, message_id, sent_at, remind_at) VALUES (1, 'm', 0, 0);
      INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (100, 1000, 'm', 't', 0);
      INSERT INTO ai_triage (message_id, category, needs_reply, model, at) VALUES (1000, 'c', 1, 'm', 0);
      INSERT INTO invitation (message_id, uid, method) VALUES (1000, 'u', 'REQUEST');
      INSERT INTO invitation_answer (account_id, uid, answer) VALUES (1, 'u', 'accepted');
      INSERT INTO settled_reply (account_id, message_id) VALUES (1, 'm');
      INSERT INTO agent (id, name, first_seen, last_seen) VALUES (5, 'agent', 0, 0);
      INSERT INTO agent_grant (agent_id, account_id, class) VALUES (5, 1, 'read');
      INSERT INTO audit (agent_id, tool, summary, outcome, at) VALUES (5, 't', 's', 'o', 0);
      INSERT INTO calendar (id, account_id, source, remote_id, name) VALUES (50, 1, 'caldav', 'c', 'C');
      INSERT INTO event (id, calendar_id, remote_id, uid, data, title, status)
        VALUES (60, 50, 'e', 'u', '{}', 'T', 'confirmed');
      INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, end_utc, busy)
        VALUES (50, 60, 60, 0, 1, 1);
      INSERT INTO series_built (calendar_id, uid, start, zone) VALUES (50, 'u', 0, 'UTC');
      INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, organizer, written)
        VALUES (1, 'u', 50, 'e', 'o', '[]');
    )sql");
  }

  // Hands the result back, so that a test can expect a statement to be refused.
  Result<void> run(std::string_view statements) {
    return write([&](Connection& c) { return c.execute_batch(statements); });
  }
};

TEST_F(SchemaTest, DeletingAnAccountCascadesToWhatItOwns) {
  sql("DELETE FROM account WHERE id = 1");
  // Some of these rows have no account column and go in steps: an event goes with its calendar,
  // and an occurrence with its event. A new table whose rows belong to an account needs a seed row
  // above and its name here; without the seed row its count would be 0 from the start and prove
  // nothing.
  for (auto table : {"mailbox",
                     "thread",
                     "message",
                     "message_mailbox",
                     "op",
                     "draft",
                     "outbox",
                     "snooze",
                     "reminder",
                     "ai_summary",
                     "ai_triage",
                     "invitation",
                     "invitation_answer",
                     "settled_reply",
                     "agent_grant",
                     "calendar",
                     "event",
                     "occurrence",
                     "series_built",
                     "added_copy"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // Not foreign keys: these go only when deleted explicitly.
  EXPECT_EQ(count("thread_key"), 1);
  EXPECT_EQ(count("message_fts"), 1);
  EXPECT_EQ(count("audit"), 1);
  // The agent itself belongs to no account; only its grant for account 1 went.
  EXPECT_EQ(count("agent"), 1);
}

// Deletes single rows from the bottom up and checks after each step what went along and what
// stayed. The steps share one database, so each starts from what the one before left.
TEST_F(SchemaTest, SmallerCascades) {
  sql("DELETE FROM event WHERE id = 60");
  EXPECT_EQ(count("occurrence"), 0);
  // series_built is keyed by calendar and uid, not by event, so it outlives the event.
  EXPECT_EQ(count("series_built"), 1);
  sql("DELETE FROM agent WHERE id = 5");
  EXPECT_EQ(count("agent_grant"), 0);
  // The audit row must stay after its agent is deleted, unlike the grant.
  EXPECT_EQ(count("audit"), 1);
  sql("DELETE FROM message WHERE id = 1000");
  EXPECT_EQ(count("invitation"), 0);
  EXPECT_EQ(count("ai_triage"), 0);
  EXPECT_EQ(count("message_mailbox"), 0);
  // An answer is kept by account and uid, so it outlasts the message that brought the invitation.
  EXPECT_EQ(count("invitation_answer"), 1);
  sql("DELETE FROM thread WHERE id = 100");
  EXPECT_EQ(count("ai_summary"), 0);
}

// An occurrence has either a start and end in UTC or a start and end day. Both pairs together, no
// pair, and half a pair are all refused.
TEST_F(SchemaTest, OccurrencesNeedExactlyOnePairOfTimes) {
  struct Case {
    const char* values;
    bool accepted;
  };
  const Case cases[] = {
      {"0, 1, NULL, NULL", true},     {"NULL, NULL, 0, 1", true},
      {"0, 1, 0, 1", false},          {"NULL, NULL, NULL, NULL", false},
      {"0, NULL, NULL, NULL", false}, {"NULL, NULL, 0, NULL", false},
  };
  for (const auto& c : cases) {
    // Calendar 50 and event 60 exist from the fixture, so a refusal can only come from the times.
    // The first case has the same values as the seeded occurrence and is still accepted, as no
    // unique key covers them.
    auto r = run(std::string("INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, "
                             "end_utc, start_day, end_day, busy) VALUES (50, 60, 60, ") +
                 c.values + ", 1)");
    EXPECT_EQ(r.has_value(), c.accepted) << c.values;
  }
}

// Most cases insert two rows in one statement: when the second collides with the first, the whole
// statement fails and leaves neither, so the cases do not disturb each other.
TEST_F(SchemaTest, UniqueKeys) {
  struct Case {
    const char* sql;
    bool accepted;
  };
  const Case cases[] = {
      {"INSERT INTO vip (address) VALUES ('Ann@X.org'), ('ann@x.org')", false},
      {"INSERT INTO trusted_sender (address) VALUES ('Ann@X.org'), ('ann@x.org')", false},
      {"INSERT INTO forgotten_address (address, at) VALUES ('Ann@X.org', 0), ('ann@x.org', 0)",
       false},
      // Calendars without an account count as account 0.
      {"INSERT INTO calendar (source, remote_id, name) VALUES ('webcal', 'f', 'A'), ('webcal', "
       "'f', 'B')",
       false},
      {"INSERT INTO calendar (account_id, source, remote_id, name) VALUES (1, 'google', 'g', 'A'), "
       "(2, 'google', 'g', 'B')",
       true},
      {"INSERT INTO account (kind, address, username, secret_ref, created) VALUES ('imap', 'z@x', "
       "'z', 'r1', 0)",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql).has_value(), c.accepted) << c.sql;
}

// The index keeps no column text, only what is needed to match, so a hit is known by its rowid
// alone, which is the message id: b finds the seeded body of 1000.
TEST_F(SchemaTest, ContentlessIndexFindsByRowidOnly) {
  auto hits = store_.read([](Connection& c) {
    return c.query_all<int64_t>("SELECT rowid FROM message_fts WHERE message_fts MATCH 'b'");
  });
  EXPECT_EQ(hits.value(), std::vector<int64_t>{1000});
  // A contentless index ordinarily refuses a plain DELETE, so this also checks that it was set up
  // to allow one.
  sql("DELETE FROM message_fts WHERE rowid = 1000");
  EXPECT_EQ(count("message_fts"), 0);
}

}  // namespace
}  // namespace vorel::store
