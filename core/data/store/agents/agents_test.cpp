// Tests of the agents store against a real store seeded with plain SQL: first contact, the
// user's decision and its grants, the pause switch and the audit log.
#include "core/data/store/agents/agents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::agents {
namespace {

using model::AccountId;

// Two accounts, 1 and 2.
class AgentsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'me@b.org', 'me', 'r2', 0);");
  }
  int64_t seen(const char* name, int64_t now) {
    return write([&](Connection& c) { return agent_seen(c, name, now); }).value().first;
  }
  Result<void> decide(int64_t agent, bool approve, std::vector<Grant> grants) {
    return write([&](Connection& c) { return decide_agent(c, agent, approve, grants); });
  }
  // (account, class) of every grant row of the agent.
  std::vector<std::tuple<int64_t, std::string>> grant_rows(int64_t agent) {
    return write([&](Connection& c) {
             return c.query_all<std::tuple<int64_t, std::string>>(
                 "SELECT account_id, class FROM agent_grant WHERE agent_id = ?1 ORDER BY 1, 2",
                 agent);
           })
        .value();
  }
  bool grant(int64_t agent, int64_t account, Grant g) {
    return write([&](Connection& c) { return has_grant(c, agent, AccountId{account}, g); }).value();
  }
};

TEST(AgentTexts, StatesAndGrantsRoundTrip) {
  for (auto s : {AgentState::Pending, AgentState::Approved, AgentState::Denied})
    EXPECT_EQ(parse_agent_state(agent_state_text(s)), s);
  for (auto g : {Grant::Read, Grant::Organize, Grant::Draft})
    EXPECT_EQ(parse_grant(grant_text(g)), g);
  EXPECT_EQ(grant_text(Grant::Organize), "organize");
  EXPECT_EQ(agent_state_text(AgentState::Approved), "approved");
  for (const char* bad : {"Read", "send", "", "read "}) EXPECT_EQ(parse_grant(bad), std::nullopt);
}

TEST_F(AgentsTest, SeenTwiceKeepsTheIdAndOnlyMovesLastSeen) {
  auto first = write([](Connection& c) { return agent_seen(c, "helper", 100); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->second);
  auto again = write([](Connection& c) { return agent_seen(c, "helper", 250); });
  EXPECT_EQ(*again, std::pair(first->first, false));
  // Names match exactly.
  auto other = write([](Connection& c) { return agent_seen(c, "Helper", 300); });
  EXPECT_NE(other->first, first->first);
  EXPECT_TRUE(other->second);

  auto row = write([&](Connection& c) {
    return c.query_one<std::tuple<std::string, int64_t, int64_t>>(
        "SELECT state, first_seen, last_seen FROM agent WHERE id = ?1", first->first);
  });
  EXPECT_EQ(*row, std::tuple(std::string("pending"), int64_t{100}, int64_t{250}));
}

TEST_F(AgentsTest, StoredStateTextsReadLeniently) {
  int64_t id = seen("helper", 1);
  struct Case {
    const char* stored;
    AgentState want;
  };
  const Case cases[] = {{"approved", AgentState::Approved}, {"denied", AgentState::Denied},
                        {"pending", AgentState::Pending},   {"APPROVED", AgentState::Pending},
                        {"blocked", AgentState::Pending},   {"", AgentState::Pending}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto got = write([&](Connection& conn) -> Result<AgentState> {
      VOREL_TRY(conn.execute("UPDATE agent SET state = ?2 WHERE id = ?1", id, c.stored));
      return agent_state(conn, id);
    });
    EXPECT_EQ(got.value(), c.want);
  }
  auto missing = write([](Connection& c) { return agent_state(c, 999); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::database("query returned no rows"));
}

TEST_F(AgentsTest, DecisionsReplaceAllGrantsInEveryAccount) {
  int64_t id = seen("helper", 1);
  using Rows = std::vector<std::tuple<int64_t, std::string>>;

  ASSERT_TRUE(decide(id, true, {Grant::Read, Grant::Draft}));
  EXPECT_EQ(grant_rows(id), (Rows{{1, "draft"}, {1, "read"}, {2, "draft"}, {2, "read"}}));
  EXPECT_EQ(write([&](Connection& c) { return agent_state(c, id); }).value(), AgentState::Approved);
  EXPECT_TRUE(grant(id, 2, Grant::Draft));
  EXPECT_FALSE(grant(id, 1, Grant::Organize));
  EXPECT_FALSE(grant(id, 3, Grant::Read));

  ASSERT_TRUE(decide(id, true, {Grant::Organize}));
  EXPECT_EQ(grant_rows(id), (Rows{{1, "organize"}, {2, "organize"}}));
  EXPECT_FALSE(grant(id, 1, Grant::Read));  // organize does not include read

  ASSERT_TRUE(decide(id, false, {Grant::Read}));
  EXPECT_EQ(grant_rows(id), Rows{});
  EXPECT_EQ(write([&](Connection& c) { return agent_state(c, id); }).value(), AgentState::Denied);

  ASSERT_TRUE(decide(id, true, {}));
  EXPECT_EQ(grant_rows(id), Rows{});
  EXPECT_EQ(write([&](Connection& c) { return agent_state(c, id); }).value(), AgentState::Approved);

  // An account added after the decision gives the agent nothing there.
  ASSERT_TRUE(decide(id, true, {Grant::Read}));
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
      "(3, 'imap', 'me@c.org', 'me', 'r3', 0);");
  EXPECT_TRUE(grant(id, 1, Grant::Read));
  EXPECT_FALSE(grant(id, 3, Grant::Read));
}

TEST_F(AgentsTest, FailedDecisionLeavesTheEarlierOneWhole) {
  int64_t id = seen("helper", 1);
  ASSERT_TRUE(decide(id, true, {Grant::Read}));

  auto dup = decide(id, true, {Grant::Draft, Grant::Draft});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), Error::Kind::Database);
  // The write rolled back: still approved with read only.
  EXPECT_EQ(grant_rows(id),
            (std::vector<std::tuple<int64_t, std::string>>{{1, "read"}, {2, "read"}}));

  auto unknown = decide(999, true, {Grant::Read});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Database);
  EXPECT_TRUE(decide(999, false, {Grant::Read}));
}

TEST_F(AgentsTest, AgentsListMostRecentFirstWithEachClassOnceAndTheAccountsTheyCover) {
  int64_t old_one = seen("old", 100);
  int64_t new_one = seen("new", 200);
  ASSERT_TRUE(decide(new_one, true, {Grant::Read, Grant::Draft}));
  // An account added after the approval gives the agent nothing there.
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
      "(3, 'imap', 'late@c.org', 'me', 'r3', 0);");
  // A class this program does not know is left out.
  ASSERT_TRUE(write([&](Connection& c) {
    return c.execute("INSERT INTO agent_grant (agent_id, account_id, class) VALUES (?1, 1, 'send')",
                     new_one);
  }));

  auto got = write([](Connection& c) { return agents(c); });
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  auto& first = (*got)[0];
  std::sort(first.grants.begin(), first.grants.end());
  EXPECT_EQ(first, (Agent{new_one,
                          "new",
                          AgentState::Approved,
                          {Grant::Read, Grant::Draft},
                          200,
                          {"me@a.org", "me@b.org"}}));
  EXPECT_EQ((*got)[1], (Agent{old_one, "old", AgentState::Pending, {}, 100}));
}

TEST_F(AgentsTest, PausedOnlyWhenTheSwitchIsExactlyOne) {
  EXPECT_FALSE(write([](Connection& c) { return agents_paused(c); }).value());
  ASSERT_TRUE(write([](Connection& c) { return set_agents_paused(c, true); }));
  EXPECT_TRUE(write([](Connection& c) { return agents_paused(c); }).value());
  ASSERT_TRUE(write([](Connection& c) { return set_agents_paused(c, false); }));
  EXPECT_FALSE(write([](Connection& c) { return agents_paused(c); }).value());

  struct Case {
    const char* stored;  // an SQL expression
    bool paused;
  };
  const Case cases[] = {{"'1'", true},    {"1", true},     {"'0'", false},  {"'true'", false},
                        {"'01'", false},  {"' 1'", false}, {"'1 '", false}, {"''", false},
                        {"X'31'", false}, {"X'FF'", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('agents_paused', " +
        std::string(c.stored) + ")");
    auto got = write([](Connection& conn) { return agents_paused(conn); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.paused);
  }
}

TEST_F(AgentsTest, AuditLogIsNewestFirstAndNamesGoneAgentsWithAQuestionMark) {
  int64_t kept = seen("kept", 1);
  int64_t gone = seen("gone", 1);
  auto audit = [&](std::optional<int64_t> agent, const char* tool, int64_t at) {
    auto done =
        write([&](Connection& c) { return record_audit(c, agent, tool, "s", "allowed", at); });
    ASSERT_TRUE(done) << done.error().text();
  };
  // Times run backwards to show that order is by writing, not by time.
  audit(kept, "list", 30);
  audit(gone, "read", 20);
  audit(std::nullopt, "hello", 10);
  sql("DELETE FROM agent WHERE name = 'gone'");

  auto log = [&](int64_t limit) {
    return write([&](Connection& c) { return audit_log(c, limit); }).value();
  };
  EXPECT_EQ(log(-1), (std::vector<AuditEntry>{{"?", "hello", "s", "allowed", 10},
                                              {"?", "read", "s", "allowed", 20},
                                              {"kept", "list", "s", "allowed", 30}}));
  EXPECT_EQ(log(0), std::vector<AuditEntry>{});
  auto two = log(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].tool, "read");
}

TEST_F(AgentsTest, AuditLogLimitKeepsTheNewestRows) {
  auto filled = write([](Connection& c) -> Result<void> {
    for (int i = 0; i < 205; ++i)
      VOREL_TRY(record_audit(c, std::nullopt, "t" + std::to_string(i), "", "denied", i));
    return {};
  });
  ASSERT_TRUE(filled);
  auto got = write([](Connection& c) { return audit_log(c, 200); }).value();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().tool, "t204");
  EXPECT_EQ(got.back().tool, "t5");
}

// The log keeps the newest rows and none past the age bound; it is trimmed at every
// kAuditTrimEvery-th row written, not at each call.
TEST_F(AgentsTest, AuditLogIsTrimmedByCountAndByAgeOldestFirst) {
  constexpr int64_t now = 2'000'000'000;
  auto count = [&] {
    return write([](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM audit"); })
        .value();
  };
  auto oldest = [&] {
    return write([](Connection& c) { return c.query_one<int64_t>("SELECT min(id) FROM audit"); })
        .value();
  };
  // Writes rows at `at` until the one with id `last`.
  auto record_until = [&](int64_t last, int64_t at) {
    auto done = write([&](Connection& c) -> Result<void> {
      VOREL_ASSIGN(auto newest, c.query_one<int64_t>("SELECT coalesce(max(id), 0) FROM audit"));
      for (int64_t id = newest + 1; id <= last; ++id)
        VOREL_TRY(record_audit(c, std::nullopt, "t", "", "ok", at));
      return {};
    });
    ASSERT_TRUE(done) << done.error().text();
  };
  struct Case {
    const char* name;
    int64_t seeded;  // rows 1..seeded, at seeded_at + id
    int64_t seeded_at;
    int64_t before_trim;  // rows right before the trimming write
    int64_t after_trim;
    int64_t oldest_kept;
  };
  const Case cases[] = {
      {"by count", kAuditKeptRows + 499, now - 100'000, kAuditKeptRows + 999, kAuditKeptRows,
       1'001},
      // Rows 1..10 are older than the bound by a day, 11..20 younger by a day.
      {"by age", 20, 0, 999, 990, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM audit");
    if (c.seeded > 20) {
      sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(c.seeded) + ") INSERT INTO audit (id, tool, summary, outcome, at) " +
          "SELECT i, 't', '', 'ok', " + std::to_string(c.seeded_at) + " + i FROM n");
    } else {
      for (int64_t id = 1; id <= c.seeded; ++id) {
        const int64_t age = kAuditKeptSeconds + (id <= 10 ? 86'400 : -86'400);
        sql("INSERT INTO audit (id, tool, summary, outcome, at) VALUES (" + std::to_string(id) +
            ", 't', '', 'ok', " + std::to_string(now - age) + ")");
      }
    }
    const int64_t trimming = (c.seeded / kAuditTrimEvery + 1) * kAuditTrimEvery;
    record_until(trimming - 1, now);
    EXPECT_EQ(count(), c.before_trim);
    record_until(trimming, now);
    EXPECT_EQ(count(), c.after_trim);
    EXPECT_EQ(oldest(), c.oldest_kept);
    auto newest = write([](Connection& conn) { return audit_log(conn, 1); }).value();
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].at, now);
  }
}

}  // namespace
}  // namespace vorel::store::agents
